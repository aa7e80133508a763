// The registry's backup-set databases: the account kind read from the account files decides the
// folder, the schema variant and the checksum table.

#include "backupset_db/RegistryAccountServices.h"

#include <gtest/gtest.h>

#include "backupset_db/DataBaseController.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;

// Returns a table's CREATE statement. An empty string covers a file that cannot be opened, a
// missing table and a NULL statement alike, so a caller that expects a table to be absent must
// show separately that the file can be read.
std::string schemaOf(const std::string& file, const std::string& table) {
  SQLConnection c(file);
  if (!c.openWithOutKey()) return "";
  SQLResultSet rs = c.executeQuery("SELECT sql FROM sqlite_master WHERE name = ?", {table});
  if (!rs.next()) return "";
  return rs.optionalStringForColumnIndex(0).value_or("");
}

// One combination of account files and the result it must lead to. The three Value members are
// input, while kind, folder and checksumTable are what the test expects.
struct KindCase {
  const char* name;
  Value userInfo;        // null: no account-information file
  Value dedupSettings;   // null: no deduplication settings file
  Value loginDetails;    // null: no login details in the console user's home
  long kind;
  const char* folder;
  bool checksumTable;
};

class RegistryDatabases : public ::testing::TestWithParam<KindCase> {
 protected:
  // Creates the parent folders first. The ASSERT macros need a function returning void, and a
  // failure leaves only this helper, not the calling test.
  void write(const std::string& path, const Value& v) {
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  std::string userPath(const char* key) { return platform::text::format(keys.value(key), {"svc"}); }

  // Declared before the registry, so the key table is built first and destroyed last.
  plomartest::TempKeyTable keys;
  UserDS registry;
};

// Writes the account files of one case, lets the registry build the controller from them, and
// checks the kind, the database path and the schema that result.
TEST_P(RegistryDatabases, TheAccountFilesChooseTheDatabaseSchema) {
  const KindCase& c = GetParam();
  const std::string home = keys.makeHome("alice");
  if (!c.userInfo.isNull()) write(userPath("UserInfoPath"), c.userInfo);
  if (!c.dedupSettings.isNull()) write(userPath("DeduplicationSettingFilePath"), c.dedupSettings);
  if (!c.loginDetails.isNull()) {
    // This path depends on both the console user's home and the account, unlike the per-account
    // paths from userPath.
    write(platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"}), c.loginDetails);
  }
  // The factories must be in place before the first request for a controller. The services given
  // to that controller refer back to this same registry, which closes the loop from files to
  // schema.
  registry.updateFactories([&](UserDSFactories& f) {
    f.consoleUser = [] { return std::string("alice"); };
    f.dataBaseController = [this](const std::string& user, const std::string& profile) {
      return std::make_shared<DataBaseController>(user, profile, std::make_shared<RegistryAccountServices>(registry));
    };
  });

  auto controller = std::dynamic_pointer_cast<DataBaseController>(registry.dbControllerForUser("svc", "alice"));
  ASSERT_TRUE(controller);
  EXPECT_EQ(registry.typeOfUser("svc"), c.kind);
  // A second request for the same account and profile must give the same object, not a second
  // controller on the same files.
  EXPECT_EQ(registry.dbControllerForUser("svc", "alice"), controller);
  // The schema is read through a separate connection, so pending work has to finish first.
  controller->waitUntilQueuedWorkFinished();

  const std::string main = home + "/.local/share/plomar/users/svc/" + c.folder + "/svc.hv";
  EXPECT_EQ(controller->dbPath(), main);
  const std::string folders = schemaOf(main, "hvfolder");
  ASSERT_FALSE(folders.empty());
  const bool dedup = std::string(c.folder) == "ldb-new";
  // The two patterns exclude each other: UNIQUE(NAME)) does not occur in UNIQUE(NAME,MPC_NAME)),
  // so finding one rules out a mix-up.
  EXPECT_NE(folders.find(dedup ? "UNIQUE(NAME))" : "UNIQUE(NAME,MPC_NAME))"), std::string::npos) << folders;
  EXPECT_FALSE(schemaOf(main, "hvfile").empty());
  // The hvfile check just above proves the file readable, so an empty answer here really means
  // that there is no checksum table.
  EXPECT_EQ(!schemaOf(main, "hvchecksum").empty(), c.checksumTable);
}

// A default Value is null, which the test takes as a file not to be written.
const Value kNone;

INSTANTIATE_TEST_SUITE_P(
    Kinds, RegistryDatabases,
    ::testing::Values(
        KindCase{"DedupEnabledBySettings", Value::dictionary({{"dedup", "on"}}),
                 Value::dictionary({{"deduplicationEnabled", true}}), kNone, 1, "ldb-new", true},
        KindCase{"DedupByAccount", Value::dictionary({{"dedup", "on"}}), kNone, kNone, 2, "ldb-new", false},
        KindCase{"NoDedup", Value::dictionary({{"dedup", "off"}}), Value::dictionary({{"deduplicationEnabled", false}}),
                 kNone, 0, "ldb-prod", false},
        KindCase{"RsyncAccount", kNone, kNone, Value::dictionary({{"isQarn", false}}), 3, "ldb-prod", false}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(RegistryAccountServicesTest, TheComputerFolderNameComesFromTheStateFile) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  // With the machine name empty as well, and no state file yet, the name checked below has to come
  // from a fallback.
  registry.updateFactories([](UserDSFactories& f) { f.machineName = [] { return std::string(); }; });
  RegistryAccountServices services(registry);
  EXPECT_FALSE(services.currentMPCNameForUser("svc").empty());  // never empty, even without a machine name
  const std::string state = keys.value("MultiplePCStateFilePath");
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(state)));
  ASSERT_TRUE(platform::plist::writeFile(
      state, Value::dictionary({{"svc", Value::dictionary({{"MultipleMacFolderName", "Office Mac"}})}})));
  // The state file was written after the first call, so this answer also shows that the earlier
  // name was not kept.
  EXPECT_EQ(services.currentMPCNameForUser("svc"), "Office Mac");
}

}  // namespace

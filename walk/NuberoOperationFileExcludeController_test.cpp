/*
 * Checks the exclusion rules against a real settings file and real files in a temporary home. A
 * test calls load with the entry it needs, which writes the file and loads a fresh rule object,
 * and then queries paths. The media root is a temporary folder named by an environment variable,
 * so nothing has to be mounted. A folder in the user or profile-default list must exist before
 * load to exclude its contents, because the disk is consulted at that moment.
 */
#include "walk/NuberoOperationFileExcludeController.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

using platform::Value;
namespace text = platform::text;

class ExcludeRulesTest : public ::testing::Test {
 public:
  void SetUp() override {
    keys_ = std::make_unique<plomartest::TempKeyTable>();
    home_ = keys_->makeHome("alice");
    ::setenv("PLOMAR_MEDIA_ROOTS", keys_->mediaRoot().c_str(), 1);
    // Their parent is not a key of the profile defaults, so unless these folders exist at load,
    // files below them would not be excluded.
    for (const char* f : {"/Library/Caches", "/Library/Logs"}) platform::fileio::createDirectories(home_ + f, 0755);
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override { ::unsetenv("PLOMAR_MEDIA_ROOTS"); }
  // Each call replaces rules_, so a reference from an earlier call dangles afterwards: finish with
  // one rule set before loading the next. The entry is stored under "svc", which must match the
  // user name set below.
  NuberoOperationFileExcludeController& load(const Value& entry, bool forEnumeration = false) {
    const std::string path = text::format(keys_->value("ApplicationUserDefault"), {home_});
    platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
    platform::plist::writeFile(path, Value::dictionary({{"svc", entry}}));
    rules_ = std::make_unique<NuberoOperationFileExcludeController>(forEnumeration);
    rules_->setUserName("svc");
    rules_->setProfileName("alice");
    rules_->initializeExcludeDictionary();
    return *rules_;
  }
  std::unique_ptr<plomartest::TempKeyTable> keys_;
  std::string home_;
  std::unique_ptr<NuberoOperationFileExcludeController> rules_;
};

TEST_F(ExcludeRulesTest, TheListsExcludeWholePathComponentsOnly) {
  const std::string media = keys_->mediaRoot();
  platform::fileio::createDirectories(home_ + "/Documents", 0755);
  auto& r = load(Value::dictionary({
      {"Default Exclusion", Value::dictionary({{"/Library", true}, {"/Off", false}})},
      {"User specified Exclusion", Value::dictionary({{home_ + "/Documents", true}})},
      {"Partial File Exclusion", Value::dictionary({{"", true}, {"secret_", true}})},
      {"enableExcludeHiddenFilesKey", true},
  }));
  // Most of these paths do not exist; a failed lookup counts as no link, so the lists decide. Near
  // misses such as "/Library2/x" pin the component boundary, and "/Off/x" shows that an unselected
  // entry does nothing.
  struct Case {
    std::string path;
    bool excluded;
  } cases[] = {
      {home_ + "/Documents", true},
      {home_ + "/Documents/x", true},
      {home_ + "/Documents2/x", false},
      {"/Library/x", true},
      {"/Library2/x", false},
      {"/Off/x", false},
      {media + "/Disk/Library/x", false},
      {home_ + "/a/cloud-drive/x.txt", true},  // built-in partial name, any case
      {home_ + "/Old-Cloud-Drive2", true},
      {home_ + "/my_secret_notes", true},
      {home_ + "/mysecretXnotes", false},      // "_" is literal
      {home_ + "/.ssh/config", true},
      {home_ + "/a/.profile", true},
      {home_ + "/plain.txt", false},            // the empty partial name excludes nothing
      {home_ + "/with\rreturn", true},
      {home_ + "/Library/Caches/x", true},      // profile default
  };
  for (const Case& c : cases) EXPECT_EQ(r.isPathExcluded(c.path), c.excluded) << c.path;
}

TEST_F(ExcludeRulesTest, NothingSelectedExcludesNothingAndKeepsDuplicates) {
  // Both built-in names must be stored as false, since loading selects them when they are absent.
  // The hidden switch is not stored and so is on, yet the dot file stays in because
  // allExcludeCount is tested first.
  auto& r = load(Value::dictionary(
      {{"Partial File Exclusion", Value::dictionary({{".previous", false}, {"Cloud-Drive", false}})}}));
  EXPECT_TRUE(r.allExcludeCount());
  EXPECT_FALSE(r.isPathExcluded(home_ + "/.hidden"));
  std::vector<std::string> in = {"/a", "/a", home_ + "/.x"};
  EXPECT_EQ(r.getBackupSetAfterFiltration(in), in);
}

TEST_F(ExcludeRulesTest, AStarInTheUserListExcludesEveryItem) {
  auto& r = load(Value::dictionary({{"User specified Exclusion", Value::dictionary({{"*", true}})}}));
  std::vector<std::string> excluded;
  // The item on a mounted disk goes too: the root-star flag is tested before the exception for
  // media roots.
  EXPECT_TRUE(r.getBackupSetAfterFiltration({"/a", keys_->mediaRoot() + "/Disk/f"}, &excluded).empty());
  EXPECT_EQ(excluded.size(), 2u);
}

TEST_F(ExcludeRulesTest, TheListFilterDropsDuplicatesAndHiddenFilesCanBeSwitchedOn) {
  // The built-in partial names are still selected here, so allExcludeCount is false and the filter
  // runs its loop.
  auto& r = load(Value::dictionary({{"enableExcludeHiddenFilesKey", false}}));
  EXPECT_FALSE(r.isPathExcluded(home_ + "/.profile"));
  EXPECT_EQ(r.getBackupSetAfterFiltration({"/a", "/b", "/a"}), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(ExcludeRulesTest, LinksAndSocketsAreConsideredOnlyInsideBackupDatabases) {
  auto& r = load(Value::dictionary({}));
  platform::fileio::createDirectories(home_ + "/Backups.backupdb", 0755);
  // Both links point at a folder, so following them would hide what they are; only their location
  // differs.
  ASSERT_EQ(::symlink("/etc", (home_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (home_ + "/Backups.backupdb/link").c_str()), 0);
  EXPECT_FALSE(r.shouldConsiderForBackup(home_ + "/link"));
  EXPECT_TRUE(r.shouldConsiderForBackup(home_ + "/Backups.backupdb/link"));
}

TEST_F(ExcludeRulesTest, ALinkOrSocketLeftOutOnlyForWhatItIsHasAReasonAndARuledOutOneHasNone) {
  const std::string set = home_ + "/Set";
  platform::fileio::createDirectories(set + "/Backups.backupdb", 0755);
  // Loaded before the links exist, so "/mine" is not a folder at that moment and its exclusion
  // rests on the exact key.
  auto& r = load(Value::dictionary({{"User specified Exclusion", Value::dictionary({{set + "/mine", true}})},
                                    {"enableExcludeHiddenFilesKey", true}}));
  for (const char* name : {"/link", "/mine", "/.hidden", "/Backups.backupdb/link"})
    ASSERT_EQ(::symlink("/etc", (set + name).c_str()), 0) << name;
  std::ofstream(set + "/plain") << "x";
  std::ofstream(set + "/carriage\rreturn") << "x";
  std::ofstream(set + "/.hidden\rtoo") << "x";
  const std::string socketPath = set + "/sock";
  const int sock = plomartest::bindUnixSocket(socketPath);
  ASSERT_GE(sock, 0) << socketPath;
  const struct {
    std::string path;
    std::optional<std::string> reason;
  } cases[] = {
      {set + "/link", "Reason: skipping symbolic link"},
      {socketPath, "Reason: skipping non-regular file"},
      {set + "/mine", std::nullopt},     // the user's own rule
      {set + "/.hidden", std::nullopt},  // the hidden switch
      {set + "/Backups.backupdb/link", std::nullopt},  // kept
      {set + "/plain", std::nullopt},
      {set + "/carriage\rreturn", "Reason : File / Folder contains unsupported characters."},
      {set + "/.hidden\rtoo", std::nullopt},  // hidden first: the user asked not to see it
  };
  for (const auto& c : cases) EXPECT_EQ(r.uncopyableItemReason(c.path), c.reason) << c.path;
  ::close(sock);
}

TEST_F(ExcludeRulesTest, TheMediaRootsAreExcludedThemselvesOnlyByTheirOwnEntryOrInTheEnumeration) {
  const std::string media = keys_->mediaRoot();
  // The temporary media path does not begin with "/Volumes"; the key stands for the media roots.
  // Files on the disk stay in because a default entry does not reach into mounted volumes.
  auto& plain = load(Value::dictionary({{"Default Exclusion", Value::dictionary({{"/Volumes", true}})}}));
  EXPECT_TRUE(plain.shouldExcludeDefaultFile(media));
  EXPECT_FALSE(plain.shouldExcludeDefaultFile(media + "/Disk/file"));
  auto& other = load(Value::dictionary({{"Default Exclusion", Value::dictionary({{"/Library", true}})}}));
  EXPECT_FALSE(other.shouldExcludeDefaultFile(media));
  // The same entry as before, now with the enumeration flag: one selected default entry is enough
  // to exclude the root itself.
  auto& enumeration = load(Value::dictionary({{"Default Exclusion", Value::dictionary({{"/Library", true}})}}), true);
  EXPECT_TRUE(enumeration.shouldExcludeDefaultFile(media));
}

TEST_F(ExcludeRulesTest, AnUntickedProfileDefaultIsBackedUp) {
  // No profile-default dictionary is stored, so loading builds one from the built-in paths, and
  // the user's false replaces the true for Caches. Logs is not mentioned and keeps its default.
  auto& r = load(Value::dictionary(
      {{"User specified Exclusion", Value::dictionary({{home_ + "/Library/Caches", false}})}}));
  EXPECT_FALSE(r.isPathExcluded(home_ + "/Library/Caches/x"));
  EXPECT_TRUE(r.isPathExcluded(home_ + "/Library/Logs/x"));
}

}  // namespace

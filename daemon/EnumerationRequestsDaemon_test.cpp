// The walk requests of a deduplicating account through the real daemon program: the desktop
// application signs in, asks for selected folders, switches deduplication off and asks to
// enumerate now; the verification timer of the periodic check asks for a walk of its own. What
// each did is read from the account's real backup-set database and the daemon's trace files.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Value.h"

namespace {

using namespace std::chrono_literals;
using onlinebackuptest::kWait;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

// The verification timer is read once per 30-second periodic check.
constexpr auto kTimerWait = 2 * kWait;

class EnumerationRequestsThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void SetUp() override {
    OnlineBackupThroughTheDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
    writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
    writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
    backupSet({tree + "/keep"});
    signIn(home);
    for (const char* f : {"keep/a.txt", "keep/sub/b.txt"}) put(f);
  }

  // The account signed in on the profile of `profileHome`, as the desktop application records it.
  void signIn(const std::string& profileHome) {
    const std::string login = text::format(keys.value("LastUserLoginDetailsFilePath"), {profileHome});
    fs::create_directories(fs::path(login).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        login, Value::dictionary({{"Username", user},
                                  {"serverName", "127.0.0.1"},
                                  {"EPassword", NSStringHalvernExtension::encryptedString("secret").value_or("")}})));
  }

  // The online backup set, in both the forms the walk and the application read.
  void backupSet(const std::vector<std::string>& items) {
    Value order = Value::dictionary();
    Value list = Value::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      order.set(std::to_string(i), items[i]);
      list.push_back(items[i]);
    }
    writeUserFile("DedupBackupsetOrder", order);
    writeUserFile("BackupsetPath", list);
  }

  void put(const std::string& rel) {
    const fs::path p = fs::path(tree) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "content of " << rel;
  }

  std::string database(const std::string& profileHome) const {
    return profileHome + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv";
  }

  // The walked files of the profile's database whose row matches `where`, as paths below the tree.
  std::set<std::string> walked(const std::string& where = "HASH_VALUE != ''",
                               const std::string& profileHome = "") const {
    const std::string db = database(profileHome.empty() ? home : profileHome);
    std::set<std::string> out;
    if (!fs::exists(db)) return out;
    SQLConnection c(db);
    if (!c.openWithOutKey()) return out;
    SQLResultSet rs =
        c.executeQuery("SELECT d.NAME, f.NAME FROM hvfile f JOIN hvfolder d ON f.DIRID = d.DIRID WHERE " + where, {});
    auto unquoted = [](std::string s) { return s.size() >= 2 && s.front() == '\'' ? s.substr(1, s.size() - 2) : s; };
    while (rs.next()) {
      std::string path = unquoted(rs.stringForColumnIndex(0));
      if (!text::endsWith(path, "/")) path += "/";
      path += unquoted(rs.stringForColumnIndex(1));
      if (text::startsWith(path, tree + "/")) out.insert(path.substr(tree.size() + 1));
    }
    return out;
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds wait = kWait) const {
    for (const auto deadline = std::chrono::steady_clock::now() + wait; !done();) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  bool enumeration(const std::string& type, Value data = Value::dictionary()) {
    data.set("type", type);
    data.set("UserName", user);
    data.set("Profile", profile);
    return app.sendMessage("Enumeration", data);
  }

  // The whole backup set walked, with its checksums, and the walk's completion handled.
  void walkAll(const std::set<std::string>& expected) {
    const std::size_t completed = occurrences("DeduplicationTraceFilePath", kCompleted);
    ASSERT_TRUE(enumeration("NormalEnumeration"));
    ASSERT_TRUE(waitFor([&] {
      return walked() == expected && occurrences("DeduplicationTraceFilePath", kCompleted) > completed;
    })) << traces();
  }
  static constexpr const char* kCompleted = "ENUMERATION_TIME> ENUMERATION COMPLETED";

  // The verification settings of the account on the profile of `profileHome`, last verified at `last`.
  void verification(const std::string& profileHome, const std::string& unit, platform::Date last) {
    const std::string path = text::format(keys.value("EnumerationVerifySelectionSettings"), {profileHome, user});
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        path, Value::dictionary({{user, Value::dictionary({{"EnumerationFrequency", unit},
                                                           {"VerifySelection", 1},
                                                           {"EnumerationTime", Value(last)},
                                                           {"LastEnumeratedTime", Value(last)}})}})));
  }

  std::optional<platform::Date> lastVerified(const std::string& profileHome) const {
    const std::string path = text::format(keys.value("EnumerationVerifySelectionSettings"), {profileHome, user});
    std::optional<Value> v = platform::plist::readFile(path);
    return v ? (*v)[user]["LastEnumeratedTime"].asDate() : std::nullopt;
  }

  static std::string dbCleaning(const std::string& p) { return "Send scanning status : dbCleaning User : svc Profile : " + p; }
};

TEST_F(EnumerationRequestsThroughTheDaemon, AnInteractiveSignInOfADedupAccountWalksItsBackupSet) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user},
                                                                {"profileName", profile},
                                                                {"userType", 1},
                                                                {"dedup_enabled", true}})));
  EXPECT_TRUE(waitFor([&] { return walked() == std::set<std::string>{"keep/a.txt", "keep/sub/b.txt"}; })) << traces();
}

TEST_F(EnumerationRequestsThroughTheDaemon, SelectedFoldersAreAddedBesideTheWalkedRowsWithoutANewWalk) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(walkAll({"keep/a.txt", "keep/sub/b.txt"}));
  // The application adds two folders to the set; a file that arrives meanwhile in the walked
  // folder is the next full walk's, not this request's.
  for (const char* f : {"one/c.txt", "one/deep/d.txt", "two/e.txt", "other/f.txt", "keep/late.txt"}) put(f);
  backupSet({tree + "/keep", tree + "/one", tree + "/two"});
  ASSERT_TRUE(enumeration("FileEnumeration", Value::dictionary({{"BackupsetType", "Online"},
                                                                {"Delete", Value::array({tree + "/one", tree + "/two"})}})));
  const std::set<std::string> expected = {"keep/a.txt", "keep/sub/b.txt", "one/c.txt", "one/deep/d.txt", "two/e.txt"};
  EXPECT_TRUE(waitFor([&] { return walked("1") == expected && walked() == expected; })) << traces();
  EXPECT_EQ(walked("1"), expected);
}

TEST_F(EnumerationRequestsThroughTheDaemon, SwitchingDedupOffRestartsEveryProfileOnceRecordsKindTwoAndTheNextEnumerateNowIsPlain) {
  // A second profile signed in with the same account.
  const std::string other = "bob";
  const std::string otherHome = keys.makeHome(other);
  ASSERT_NO_FATAL_FAILURE(signIn(otherHome));
  // Verified ten minutes ago, hourly: not due, so only the requests below stamp it.
  const platform::Date recently{std::floor(platform::Date::now().secondsSince1970) - 600};
  ASSERT_NO_FATAL_FAILURE(verification(home, "Hours", recently));
  ASSERT_NO_FATAL_FAILURE(launch());
  // The walk of an account of kind 1 leaves its rows unconsidered.
  ASSERT_NO_FATAL_FAILURE(walkAll({"keep/a.txt", "keep/sub/b.txt"}));
  EXPECT_EQ(walked("CONSIDERED = 1"), std::set<std::string>{});

  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", false}}));
  ASSERT_TRUE(app.sendMessage("DeduplicationState", Value::dictionary({{"UserName", user},
                                                                      {"Profile", profile},
                                                                      {"DeviceId", "DEVICE-0001"},
                                                                      {"Deduplication", false}})));
  // Cancel type 9: every profile signed in with the account walks again, and the account is now
  // of kind 2, whose walk marks its rows considered.
  ASSERT_TRUE(waitFor([&] { return lastVerified(home) != recently; })) << traces();
  EXPECT_EQ(occurrences("DeduplicationTraceFilePath", dbCleaning(other)), 1u) << traces();
  EXPECT_TRUE(waitFor([&] { return walked("CONSIDERED = 1") == std::set<std::string>{"keep/a.txt", "keep/sub/b.txt"}; }))
      << traces();

  // The change was handled: the next enumerate-now walks this profile alone.
  const std::size_t here = occurrences("DeduplicationTraceFilePath", dbCleaning(profile));
  ASSERT_NO_FATAL_FAILURE(verification(home, "Hours", recently));
  ASSERT_TRUE(enumeration("EnumerationNow"));
  ASSERT_TRUE(waitFor([&] { return lastVerified(home) != recently; })) << traces();
  EXPECT_GT(occurrences("DeduplicationTraceFilePath", dbCleaning(profile)), here);
  EXPECT_EQ(occurrences("DeduplicationTraceFilePath", dbCleaning(other)), 1u) << traces();
}

TEST_F(EnumerationRequestsThroughTheDaemon, AWalkTheVerificationTimerStartsLetsTheOldWalkHandOnItsProtectionWorkBeforeItStops) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(walkAll({"keep/a.txt", "keep/sub/b.txt"}));
  const std::string handOver = "Perform CDP Operation On Enumeration/Backup Completion for user: " + user;
  const std::string stopped = "OnlineBackup Enumeration stoped for loggineduser: " + user;
  const std::size_t from = trace("DeduplicationTraceFilePath").size();
  // Due since yesterday at this time.
  ASSERT_NO_FATAL_FAILURE(verification(home, "Days", platform::Date{platform::Date::now().secondsSince1970 - 2 * 86400}));
  ASSERT_TRUE(waitFor([&] { return trace("DeduplicationTraceFilePath").find(stopped, from) != std::string::npos; },
                      kTimerWait))
      << traces();
  const std::string t = trace("DeduplicationTraceFilePath");
  const std::size_t handedOver = t.find(handOver, from);
  ASSERT_NE(handedOver, std::string::npos) << t.substr(from);
  EXPECT_LT(handedOver, t.find(stopped, from)) << t.substr(from);
  // The fresh walk fills the database again.
  EXPECT_TRUE(waitFor([&] { return walked() == std::set<std::string>{"keep/a.txt", "keep/sub/b.txt"}; })) << traces();
}

TEST_F(EnumerationRequestsThroughTheDaemon, TheEndOfAnOlderStyleBackupHandsTheLiveWalkItsParkedProtectionWork) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(walkAll({"keep/a.txt", "keep/sub/b.txt"}));
  // The interactive controller takes the account as a Qarn one.
  const std::string marker = text::format(keys.value("QarnUserDetails"), {user});
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile}})));
  std::optional<Value> frame;
  while ((frame = app.readFrameOfType("Progress", kWait))) {
    const std::string state = (*frame)["State"].asString();
    if (state == "Success" || state == "FailWithError" || state == "Cancel" || state == "FailWithOverQuota") break;
  }
  ASSERT_TRUE(frame) << traces();
  // Whatever the backup's end, the job's end hands the walk its parked work: after that end.
  const std::size_t from = trace("DeduplicationTraceFilePath").size();
  const std::string handOver = "Perform CDP Operation On Enumeration/Backup Completion for user: " + user;
  EXPECT_TRUE(waitFor([&] { return trace("DeduplicationTraceFilePath").find(handOver, from) != std::string::npos; }))
      << trace("DeduplicationTraceFilePath").substr(from) << traces();
}

// A folder moved into a set item while the account is watched is walked again on its own, but it
// is no item of the set: the size files keep to the set's items, and the item keeps its size.
TEST_F(EnumerationRequestsThroughTheDaemon, AFolderMovedIntoTheSetIsWalkedAgainWithoutBecomingAnItemOfTheSizeFiles) {
  for (const char* f : {"outside/Moved/m1.txt", "outside/Moved/sub/m2.txt"}) put(f);
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user},
                                                                {"profileName", profile},
                                                                {"userType", 1},
                                                                {"dedup_enabled", true}})));
  ASSERT_TRUE(waitFor([&] {
    return walked() == std::set<std::string>{"keep/a.txt", "keep/sub/b.txt"} &&
           occurrences("DeduplicationTraceFilePath", kCompleted) > 0;
  })) << traces();
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: ", watches)) << traces();
  const auto read = [&](const char* key) { return platform::plist::readFile(userFilePath(key)).value_or(Value()); };
  const auto keysOf = [](const Value& v) {
    std::set<std::string> out;
    for (const auto& [k, x] : v.asDictionary()) out.insert(k);
    return out;
  };
  const std::string item = tree + "/keep";
  const Value before = read("DedupBackupsetSize");
  ASSERT_EQ(keysOf(before), std::set<std::string>{item}) << platform::json::serialize(before);
  const std::int64_t size = before[item]["fileSize"].toInt();
  ASSERT_GT(size, 0);

  const std::size_t completed = occurrences("DeduplicationTraceFilePath", kCompleted);
  fs::rename(tree + "/outside/Moved", item + "/Moved");
  ASSERT_TRUE(waitForTrace("DeduplicationTraceFilePath", "Restarting enumeration for folder move cases")) << traces();
  ASSERT_TRUE(waitFor([&] { return occurrences("DeduplicationTraceFilePath", kCompleted) > completed; })) << traces();
  // The moved files are in the set's database as files of the item.
  EXPECT_TRUE(waitFor([&] { return walked("1").count("keep/Moved/sub/m2.txt") > 0; })) << traces();
  const Value after = read("DedupBackupsetSize");
  EXPECT_EQ(keysOf(after), std::set<std::string>{item}) << platform::json::serialize(after);
  EXPECT_EQ(after[item]["fileSize"].toInt(), size);
  EXPECT_EQ(keysOf(read("BackupsetSizePath")), std::set<std::string>{item});
}

}  // namespace

// What an adopted computer's pulled records become on this machine: backup-set entries kept only
// inside the profile's home or a volume, the compressed and text forms, schedules remapped to the
// session's profile, the exclusion lists of a settings item.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/DashboardPersistence.h"
#include "remote/dashboard/DashboardPulls.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "testing/TempKeyTable.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

class DashboardPullEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = keys_.makeHome("alice");
    fs::create_directories(home_ + "/Documents");
    fs::create_directory_symlink("/etc", home_ + "/Documents/etc-link");
    volume_ = keys_.path("media");
    fs::create_directories(volume_ + "/Disk");
    ::setenv("PLOMAR_MEDIA_ROOTS", volume_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("PLOMAR_MEDIA_ROOTS"); }

  plomartest::TempKeyTable keys_;
  std::string home_, volume_;
};

TEST_F(DashboardPullEntries, OnlyEntriesInTheProfilesHomeOrOnAVolumeAreKept) {
  struct Case {
    std::string entry;
    bool stripLabel;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"Macintosh HD" + home_ + "/Documents", true, home_ + "/Documents"},
      {"C:\\" + home_ + "/Documents\\/", true, home_ + "/Documents"},
      {"~/Documents/./a/../b/", false, home_ + "/Documents/b"},
      {"~", false, home_},
      {home_ + "/../bob/Documents", false, std::nullopt},
      {"/etc/shadow", false, std::nullopt},
      {"/", false, std::nullopt},
      {home_ + "/Documents/etc-link", false, std::nullopt},  // a link out of the home
      {volume_ + "/Disk/Photos", false, volume_ + "/Disk/Photos"},
      {volume_, false, std::nullopt},
      {"Documents", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote::pulls::acceptedEntry(c.entry, home_, c.stripLabel), c.kept) << c.entry;
}

TEST_F(DashboardPullEntries, CompressedAndTextPayloadsGiveTheSameEntries) {
  const std::string json = "[{\"path\":\"" + home_ + "/Documents\"},{\"path\":\"/etc\"},{\"path\":\"\"},{}]";
  const std::string compressed = remote::pollingLogText(json);
  EXPECT_EQ(remote::pulls::backupSetEntries(compressed, home_), std::vector<std::string>{home_ + "/Documents"});
  const std::string lines = "Disk" + home_ + "/Documents\r\n\r\n/etc\r\n" + volume_ + "/Disk\\\\/Photos";
  EXPECT_EQ(remote::pulls::backupSetEntries(lines, home_),
            (std::vector<std::string>{home_ + "/Documents", volume_ + "/Disk/Photos"}));
}

TEST(DashboardPullRecords, SchedulesGoToTheSessionsProfileAndBothSetsWhenTheyCarryNotices) {
  const std::string payload =
      "<item bksetname=\"Default BackupSet_old\" time=\"10:00\" desknoti=\"1\" misssch=\"0\"/>"
      "<item bksetname=\"LocalBackupSet_old\" time=\"11:00\"/><item broken";
  const std::vector<Value> records = remote::pulls::scheduleRecords(payload, "alice");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["bksetname"].toString(), "Default BackupSet_alice");
  EXPECT_EQ(records[1]["bksetname"].toString(), "LocalBackupSet_alice");
  for (int i : {0, 1}) {
    EXPECT_EQ(records[i]["desknoti_mac"].toString(), "1");
    EXPECT_EQ(records[i]["misssch_mac"].toString(), "0");
    EXPECT_FALSE(records[i].contains("desknoti"));
  }
  EXPECT_EQ(records[2]["bksetname"].toString(), "LocalBackupSet_alice");
  EXPECT_EQ(records[2]["time"].toString(), "11:00");
}

TEST(DashboardPullRecords, ExclusionListsAreReadRawFromTheSettingsItem) {
  EXPECT_EQ(remote::pulls::getContent("<item LST_PARTEXCLUDE = \"a1\r\n\r\nb/0\" txt_mpc=\"x\"/>"), "\r\na1\r\nb/0");
  EXPECT_EQ(remote::pulls::getContent("<item txt_mpc=\"x\"/>"), std::nullopt);
  EXPECT_EQ(remote::pulls::getContentFullExclude("<item lst_fullexclude=\"/tmp/1\r\n\"/>"), "/tmp/1\r\n");
}

TEST_F(DashboardPullEntries, PulledSettingsKeepThisMachinesNameAndExclusions) {
  const std::string folder = home_ + "/Documents";
  const Value mine = Value::dictionary(
      {{"Partial File Exclusion", Value::dictionary({{"*.tmp", 1}, {folder, 0}, {"", 1}})},
       {"User Profile Default Exclusion", Value::dictionary({{folder, 1}, {"/nowhere", 0}})}});
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> partial;  // none: not in the record
    std::string full;
  };
  const std::string local = "*.tmp1\r\n" + folder + "/0\r\n";
  const std::string profileDefaults = "/nowhere0\r\n" + folder + "/1\r\n";  // in key order
  const Case cases[] = {
      {"no full list", "<item txt_mpc=\"old mac\" lst_partexclude=\"\"/>", local, profileDefaults},
      {"full list 0", "<item lst_fullexclude=\"0\"/>", std::nullopt, profileDefaults},
      {"server lists", "<item lst_partexclude=\"*.bak1\r\n\" lst_fullexclude=\"/srv/a/1\r\n/x\r\n\"/>",
       local + "\r\n*.bak1", "/srv/a/1\r\n/x\r\n" + profileDefaults},
  };
  for (const Case& c : cases) {
    const std::optional<Value> d = remote::pulls::mergedSettings(c.payload, mine);
    ASSERT_TRUE(d) << c.name;
    EXPECT_FALSE(d->contains("txt_mpc")) << c.name;
    if (c.partial) {
      EXPECT_EQ((*d)["lst_partexclude"].toString(), *c.partial) << c.name;
    } else {
      EXPECT_FALSE(d->contains("lst_partexclude")) << c.name;
    }
    EXPECT_EQ((*d)["lst_fullexclude"].toString(), c.full) << c.name;
  }
  EXPECT_FALSE(remote::pulls::mergedSettings("no item here", mine));
}

// A dedup account's pulled online set reaches the settings store's order and size records of the
// set, with the entries kept, and the dedup follow-up runs once.
TEST_F(DashboardPullEntries, ADedupAccountsPulledOnlineSetGetsTheStoresOrderAndSizeRecords) {
  int followUps = 0;
  remote::ConnectedChannels::Environment env;
  env.typeOfUser = [](const std::string&) { return 1; };
  env.dedupBackupSetChanged = [&](const std::string& user, const std::string& profile) {
    EXPECT_EQ(user, "svc");
    EXPECT_EQ(profile, "alice");
    ++followUps;
  };
  auto session = std::make_shared<remote::ConnectedChannels>(env);
  session->setParams(Value::dictionary({{"userName", "svc"}, {"profileName", "alice"}, {"parentName", ""}}));
  remote::backupsetChanged(*session, home_ + "/Documents\r\n/etc\r\n", "OnlineBackupSet");
  const std::optional<std::string> folder = remote::persistentStorageReadWrite::setFolder("alice", "svc");
  ASSERT_TRUE(folder);
  const Value order = platform::plist::readFile(remote::persistentStorageReadWrite::dedupBackupSetFile(true, "alice", "svc")).value_or(Value());
  EXPECT_TRUE(order.contains(home_ + "/Documents")) << platform::json::serialize(order);
  EXPECT_FALSE(order.contains("/etc"));
  const Value sizes = platform::plist::readFile(remote::persistentStorageReadWrite::dedupBackupSetFile(false, "alice", "svc")).value_or(Value());
  EXPECT_TRUE(sizes.contains(home_ + "/Documents"));
  EXPECT_EQ(followUps, 1);
  session->stop();
}

}  // namespace

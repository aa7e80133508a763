/*
 * Checks the path manager against a temporary key table and temporary home folders. The fixture
 * makes a home for "alice" and collects trace lines through a sink, and most tests start from a
 * manager for user "bob" on that profile. Expected paths are built from the fixture's own roots,
 * so they hold wherever the temporary folder lies. The tests cover the path forms, the refusal of
 * names, the empty results and the lookup of login details.
 */
#include "foundation/settings/NBSupportFileManager.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::text::startsWith;

// Counts matches that don't overlap, because each search resumes behind the last match: "%@"
// occurs twice in "%@/%@". The needle must not be empty, or the search would never advance.
std::size_t count(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

class NBSupportFileManagerTest : public ::testing::Test {
 protected:
  // The home has to exist before a test calls setProfileName("alice"); otherwise the manager falls
  // back to the bare profile name and the expected paths don't match.
  void SetUp() override {
    // The sink captures this fixture, so it must not outlive it; TearDown() takes it out before
    // the members are destroyed.
    platform::setTraceSink([this](platform::TraceKind kind, const std::string& message, bool flush) {
      std::lock_guard lock(mutex_);
      traces_.push_back({kind, message, flush});
    });
    home_ = keys_.makeHome("alice");
  }
  void TearDown() override { platform::setTraceSink(nullptr); }

  // A manager for service user "bob" on profile "alice".
  NBSupportFileManager setUp(const std::string& user = "bob") {
    NBSupportFileManager m;
    EXPECT_TRUE(m.setNuberoUserName(user));
    EXPECT_TRUE(m.setProfileName(std::string("alice")));
    return m;
  }

  // Runs from -1 to 122, one step beyond the table at both ends, so comparing two of these lists
  // also covers kinds that have no row.
  std::vector<std::string> allPaths(const NBSupportFileManager& m) {
    std::vector<std::string> paths;
    for (int kind = -1; kind <= 122; ++kind) paths.push_back(m.pathForApplicationFile(kind));
    return paths;
  }

  struct Trace {
    platform::TraceKind kind;
    std::string message;
    bool flush;
  };

  plomartest::TempKeyTable keys_;
  std::string home_;
  std::mutex mutex_;
  std::vector<Trace> traces_;
};

TEST_F(NBSupportFileManagerTest, StartsEmpty) {
  NBSupportFileManager m;
  EXPECT_EQ(m.nuberoUserName(), "");
  EXPECT_EQ(m.userName(), "");
  EXPECT_EQ(m.destinationDrive(), "");
  EXPECT_EQ(m.profileName(), "");
  EXPECT_EQ(m.homeFolder(), "");
  EXPECT_TRUE(m.isNuberoApplication());
  EXPECT_EQ(m.applicationName(), "Plomar");
}

// One kind or more for several forms. The kinds for user data show where the user name lands:
// after the home for 20, after the drive for 77 and 121, and alone for 15.
TEST_F(NBSupportFileManagerTest, FormsFillHomeUserAndDriveInOrder) {
  NBSupportFileManager m = setUp();
  m.setDestinationDrive(std::string("/media/disk"), false);
  EXPECT_EQ(m.homeFolder(), home_);
  EXPECT_EQ(m.pathForApplicationFile(0), home_ + "/.config/plomar/user-defaults.plist");           // H
  EXPECT_EQ(m.pathForApplicationFile(20), home_ + "/.local/share/plomar/users/bob/backupset.plist");  // HU/s
  EXPECT_EQ(m.pathForApplicationFile(15), keys_.mapped("/var/lib/plomar/users/bob/interactive/source-a.txt"));
  EXPECT_EQ(m.pathForApplicationFile(29), keys_.mapped("/var/log/plomar/daemon-trace.log"));  // K
  // The trailing slash is part of the expected text, which fails if DU is ever standardized.
  EXPECT_EQ(m.pathForApplicationFile(121), "/media/disk/PlomarLocal/bob/");                  // DU
  EXPECT_EQ(m.pathForApplicationFile(77), "/media/disk/Plomar/bob/ldb");
}

TEST_F(NBSupportFileManagerTest, KindsThatLeaveAPlaceholderForTheCaller) {
  NBSupportFileManager m = setUp();
  m.setDestinationDrive(std::string("/media/disk"), false);
  // 38: home filled, the service user left; 52: the profile's own last-login file.
  const std::string loginDetails = m.pathForApplicationFile(38);
  EXPECT_EQ(loginDetails, home_ + "/.local/share/plomar/users/%@/login-details.plist");
  // The caller's half of the work: the text left by the first formatting serves as the pattern of
  // a second one.
  EXPECT_EQ(platform::text::format(loginDetails, {"carol"}),
            home_ + "/.local/share/plomar/users/carol/login-details.plist");
  EXPECT_EQ(m.pathForApplicationFile(52), home_ + "/.local/share/plomar/last-login-details.plist");
  // 44: user filled, a number left.
  EXPECT_EQ(m.pathForApplicationFile(44), keys_.mapped("/var/lib/plomar/users/bob/interactive/progress-%d.txt"));
  // 119: the drive left (whatever drive is set), user filled, not standardized.
  EXPECT_EQ(m.pathForApplicationFile(119), "%@/PlomarLocal/bob/dbpaths.xml");
  // The double slash and the "/./" would vanish in standardizing, so their survival in the result
  // shows that kind 119 skips it. The same manager sees the new value, because paths are built on
  // each request.
  keys_.set("DBPathXMLFilePath", "%@//x/./%@.xml");
  EXPECT_EQ(m.pathForApplicationFile(119), "%@//x/./bob.xml");
}

TEST_F(NBSupportFileManagerTest, NamesAreFormattedInOnePass) {
  // A name holding placeholder text is used as plain text, never as a format.
  NBSupportFileManager m = setUp("b%@%d");
  // Two "%d" remain here: the first belongs to the user name, and the last is the slot left for
  // the caller. Had the name been formatted again, its "%@" would have been replaced.
  EXPECT_EQ(m.pathForApplicationFile(44), keys_.mapped("/var/lib/plomar/users/b%@%d/interactive/progress-%d.txt"));
  EXPECT_EQ(m.pathForApplicationFile(20), home_ + "/.local/share/plomar/users/b%@%d/backupset.plist");
}

TEST_F(NBSupportFileManagerTest, KindsWithoutARowAreEmpty) {
  NBSupportFileManager m = setUp();
  // INT_MIN and INT_MAX are there for the range test, which must hold for any int and not just
  // next to the table's edges.
  for (int kind : {92, 93, 122, -1, INT_MIN, INT_MAX}) EXPECT_EQ(m.pathForApplicationFile(kind), "") << kind;
}

// Sets table values with "~", "//" and ".." and expects the three K kinds to return them
// untouched, while the Ks kind 62 expands and tidies its value.
TEST_F(NBSupportFileManagerTest, TildeKeptByFormKAndExpandedByKs) {
  keys_.set("SchedulerSTunnelPath", "~/tunnel/stunnel");
  keys_.set("SchedulerSTunnelConfName", "~/tunnel//a.conf");
  keys_.set("SchedulerSTunnelPIDName", "~/tunnel/../a.pid");
  keys_.set("STunnelPath", "~/bin//./stunnel");
  NBSupportFileManager m = setUp();
  EXPECT_EQ(m.pathForApplicationFile(64), "~/tunnel/stunnel");
  EXPECT_EQ(m.pathForApplicationFile(70), "~/tunnel//a.conf");
  EXPECT_EQ(m.pathForApplicationFile(71), "~/tunnel/../a.pid");
  // The expected home is that of the test process, although the manager's profile is "alice".
  EXPECT_EQ(m.pathForApplicationFile(62), platform::text::standardizePath(platform::hostpaths::processHome() + "/bin/stunnel"));
  EXPECT_FALSE(startsWith(m.pathForApplicationFile(62), "~"));
}

TEST_F(NBSupportFileManagerTest, OnlySetNuberoUserNameFeedsThePaths) {
  NBSupportFileManager m = setUp();
  // Taken before setUserName() and compared as a whole afterwards, so a path that started to read
  // guserName would be caught whichever kind it belongs to.
  const std::vector<std::string> before = allPaths(m);
  EXPECT_TRUE(m.setUserName(std::string("carol")));
  EXPECT_EQ(m.userName(), "carol");
  EXPECT_EQ(m.nuberoUserName(), "bob");
  EXPECT_EQ(allPaths(m), before);

  // A later setNuberoUserName changes every later per-user path, and both name slots.
  EXPECT_TRUE(m.setNuberoUserName(std::string("dave")));
  EXPECT_EQ(m.userName(), "dave");
  EXPECT_EQ(m.pathForApplicationFile(15), keys_.mapped("/var/lib/plomar/users/dave/interactive/source-a.txt"));
}

TEST_F(NBSupportFileManagerTest, MissingTextChangesNothing) {
  NBSupportFileManager m = setUp();
  m.setDestinationDrive(std::string("/media/disk"), true);
  // Each setter gets a missing text after all fields were filled, so the checks below tell "left
  // alone" from "cleared".
  EXPECT_FALSE(m.setNuberoUserName(std::nullopt));
  EXPECT_FALSE(m.setUserName(std::nullopt));
  EXPECT_FALSE(m.setDestinationDrive(std::nullopt, true));
  EXPECT_FALSE(m.setProfileName(std::nullopt));
  EXPECT_EQ(m.nuberoUserName(), "bob");
  EXPECT_EQ(m.userName(), "bob");
  EXPECT_EQ(m.destinationDrive(), "/media/disk");
  EXPECT_EQ(m.profileName(), "alice");
  EXPECT_EQ(m.homeFolder(), home_);
}

TEST_F(NBSupportFileManagerTest, ProfileWithoutHomeUsesTheProfileName) {
  NBSupportFileManager m;
  m.setNuberoUserName(std::string("bob"));
  // Drops what was traced so far, so the count of one below belongs to setProfileName() alone.
  traces_.clear();
  EXPECT_TRUE(m.setProfileName(std::string("ghost")));
  EXPECT_EQ(m.homeFolder(), "ghost");
  EXPECT_EQ(m.pathForApplicationFile(0), "ghost/.config/plomar/user-defaults.plist");
  EXPECT_TRUE(startsWith(m.pathForApplicationFile(20), "ghost/"));
  ASSERT_EQ(traces_.size(), 1u);
  EXPECT_EQ(traces_[0].kind, platform::TraceKind::Daemon);
  EXPECT_EQ(traces_[0].message, "Could not fetch home directory for profile ghost");
  EXPECT_TRUE(traces_[0].flush);

  // The home is looked up again when the profile changes.
  keys_.makeHome("ghost");
  // The same name as before, now with a home folder: the call must not be skipped because the
  // profile is unchanged.
  EXPECT_TRUE(m.setProfileName(std::string("ghost")));
  EXPECT_EQ(m.homeFolder(), keys_.homeRoot() + "/ghost");
}

TEST_F(NBSupportFileManagerTest, NamesThatWouldLeaveTheirFolderAreRefused) {
  NBSupportFileManager m = setUp();
  const std::vector<std::string> before = allPaths(m);
  // The explicit length keeps the NUL in the last name. Built from the literal alone it would stop
  // at "a", which is an acceptable name, and the test would fail.
  for (const std::string& bad : {std::string(".."), std::string("."), std::string("a/b"), std::string("../../etc"),
                                 std::string("/abs"), std::string("a\0b", 3)}) {
    traces_.clear();
    EXPECT_FALSE(m.setNuberoUserName(bad)) << bad;
    EXPECT_FALSE(m.setProfileName(bad)) << bad;
    // One trace line from each of the two setters, so neither refuses silently.
    EXPECT_EQ(traces_.size(), 2u) << bad;
  }
  EXPECT_EQ(m.nuberoUserName(), "bob");
  EXPECT_EQ(m.userName(), "bob");
  EXPECT_EQ(m.profileName(), "alice");
  EXPECT_EQ(allPaths(m), before);
}

// Adds the names step by step. Kind 20 needs user and profile, kind 121 user and drive, so each
// stays empty while one of its two is missing.
TEST_F(NBSupportFileManagerTest, PerUserKindsNeedTheirNames) {
  NBSupportFileManager m;
  EXPECT_EQ(m.pathForApplicationFile(15), "");   // U: no service user
  EXPECT_EQ(m.pathForApplicationFile(0), "");    // H: no profile
  EXPECT_EQ(m.pathForApplicationFile(38), "");
  EXPECT_EQ(m.pathForApplicationFile(44), "");
  EXPECT_EQ(m.pathForApplicationFile(119), "");
  EXPECT_EQ(m.pathForApplicationFile(29), keys_.mapped("/var/log/plomar/daemon-trace.log"));  // K needs nothing

  m.setNuberoUserName(std::string("bob"));
  EXPECT_EQ(m.pathForApplicationFile(20), "");   // HU: still no profile
  EXPECT_EQ(m.pathForApplicationFile(121), "");  // DU: no drive
  m.setProfileName(std::string("alice"));
  m.setDestinationDrive(std::string("/media/disk"), false);
  EXPECT_NE(m.pathForApplicationFile(20), "");
  EXPECT_NE(m.pathForApplicationFile(121), "");

  // Clearing a name takes the per-user paths away again.
  EXPECT_TRUE(m.setNuberoUserName(std::string()));
  // Guards the second name test in pathForApplicationFile(): the setter accepted the empty name,
  // so the path request has to turn it down.
  EXPECT_EQ(m.pathForApplicationFile(15), "");
}

TEST_F(NBSupportFileManagerTest, EveryKindHasAValueInTheShippedTable) {
  NBSupportFileManager m = setUp();
  // Without a drive the DU kinds 77, 78 and 121 would be empty and fail the check in the loop.
  m.setDestinationDrive(std::string("/media/disk"), false);
  for (int kind = 0; kind <= 121; ++kind) {
    if (kind == 92 || kind == 93) continue;
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::string path = m.pathForApplicationFile(kind);
    ASSERT_FALSE(path.empty());
    // A key the table lacks comes back as the bare key: a CamelCase word without a separator.
    if (kind == 24) {
      EXPECT_EQ(path, "plomar");
    } else if (kind == 61) {
      EXPECT_EQ(path, "stunnel4");
    } else {
      EXPECT_NE(path.find('/'), std::string::npos) << path;
    }
    // Counts both placeholder styles, so a table value with more slots than its form fills shows
    // up here. Kind 44 has one "%d" left, kind 38 one "%@".
    const std::size_t leftover = count(path, "%@") + count(path, "%d");
    // 68: the schedule stores lie one in each home; the caller fills in the home.
    EXPECT_EQ(leftover, (kind == 38 || kind == 44 || kind == 68 || kind == 119) ? 1u : 0u) << path;
    // Everything a test can reach lies in the temporary folder (or is a read-only program).
    if (startsWith(path, "/") && !startsWith(path, "/usr/") && !startsWith(path, "/media/disk/")) {
      EXPECT_TRUE(startsWith(path, keys_.root() + "/")) << path;
    }
  }
}

TEST_F(NBSupportFileManagerTest, LoginDetailForKeyReadsTheLastLoginDetails) {
  NBSupportFileManager m = setUp();
  const std::string path = m.pathForApplicationFile(52);
  EXPECT_EQ(m.loginDetailForKey("Username"), "");  // no file yet
  // The home made by the fixture is bare, so the folder for the details file has to be created
  // before the file is written.
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path)));

  platform::Value details = platform::Value::dictionary({{"Username", "bob"}, {"qarnsrvrport", "8443"}});
  ASSERT_TRUE(platform::plist::writeFile(path, details));
  EXPECT_EQ(m.loginDetailForKey("Username"), "bob");
  EXPECT_EQ(m.loginDetailForKey("qarnsrvrport"), "8443");
  EXPECT_EQ(m.loginDetailForKey("NoSuchKey"), "");

  // The file exists but doesn't parse, which must give the same "" as no file.
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "not a plist"));
  EXPECT_EQ(m.loginDetailForKey("Username"), "");
  ASSERT_TRUE(platform::fileio::removeFile(path));
  EXPECT_EQ(m.loginDetailForKey("Username"), "");
}

TEST_F(NBSupportFileManagerTest, UnreadableKeyTableGivesKeysAsPaths) {
  ASSERT_TRUE(platform::fileio::atomicWrite(keys_.tablePath(), "garbage"));
  // Makes the lookups that follow see the damaged table instead of values that were already
  // loaded.
  HVLocalizedStringResetForTesting();
  NBSupportFileManager m = setUp();
  EXPECT_EQ(m.pathForApplicationFile(29), "DaemonTraceFilePath");
  // The bare key has no "%@", so formatting "bob" into it changes nothing and the user name
  // doesn't appear.
  EXPECT_EQ(m.pathForApplicationFile(15), "SourceAFilePath");
  EXPECT_EQ(m.applicationName(), "ApplicationFullName");
}

}  // namespace

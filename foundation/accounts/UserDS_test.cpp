/*
 * Drives the UserDS registry through its public calls, with in-memory doubles in place of the
 * peers, controllers and managers it keeps. A typical test registers a double or installs a
 * factory that makes one, asks the registry for it, then compares the returned pointers or what
 * the double recorded. UserDSManagers counts what its factories make, so kept and rebuilt managers
 * can be told apart; UserDSAccount writes real property lists under a temporary key table, from
 * which account kind, port and computer name are read. The concurrency tests hold a factory at a
 * Gate so that other threads meet a build in progress.
 */
#include "foundation/accounts/UserDS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/accounts/ClientUser.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"

namespace {

// Keeps the frames written to it, so a test can count deliveries and read back bytes and tags. The
// replay calls and isRootPeer stay at the base defaults: this is a peer that is not root and keeps
// no replays.
class FakeSocket : public PeerSocket {
 public:
  // The port matters only where a test compares the trace line that quotes it, so the others take
  // the default.
  explicit FakeSocket(std::uint16_t port = 5000) : port_(port) {}
  std::uint16_t localPort() const override { return port_; }
  void writeFrame(const std::string& lengthBytes, long lengthTag, const std::string& body, long bodyTag) override {
    // The lock is needed because the mixed-traffic test sends to one socket from several threads.
    std::lock_guard lock(mutex_);
    frames.push_back({lengthBytes, lengthTag, body, bodyTag});
  }
  struct Frame {
    std::string length;
    long lengthTag;
    std::string body;
    long bodyTag;
  };
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames.size();
  }
  // Public so a test can read a frame's parts. Direct reads take no lock, so they belong where no
  // other thread is sending; count() is the locked way.
  std::vector<Frame> frames;

 private:
  // Mutable so that the const count() can lock it.
  mutable std::mutex mutex_;
  std::uint16_t port_;
};

struct FakeController : OperationController {};
struct FakeThumbnail : ThumbnailManager {
  // Keeps the name the factory read from the ClientUser, which shows which account the manager was
  // made for.
  explicit FakeThumbnail(std::string u) : user(std::move(u)) {}
  std::string user;
};
struct FakeIndexManager : IndexUpdateManager {
  void setIsDedupServer(bool d) override { dedup = d; }
  // Empty until the registry passes the flag. An empty optional is not equal to false, so a test
  // that expects false also fails when setIsDedupServer was not called.
  std::optional<bool> dedup;
};
struct FakeBackupSetDB : BackupSetDatabaseController {
  bool initializeMainDataBase(bool d) override {
    dedup = d;
    // A false result stands for a database that was built but would not open; the registry must
    // then hand out nothing and keep nothing.
    return openSucceeds;
  }
  std::optional<bool> dedup;
  bool openSucceeds = true;
};
// One factory makes both the account and the repository controller, so the two flags show which
// initialize call the registry chose for this object.
struct FakeServerDB : ServerDatabaseController {
  bool initializeAccountServerDatabase(bool) override {
    account = true;
    return true;
  }
  bool initializeRepoServerDatabase(bool) override {
    repo = true;
    return true;
  }
  bool account = false;
  bool repo = false;
};
struct FakeUpdater : ServerDatabaseUpdater {};
struct FakeLocalSQL : LocalSQLQueue {};
struct FakeArchive : ArchiveCleanup {
  void setUserName(const std::string& u) override { user = u; }
  void setProfileName(const std::string& p) override { profile = p; }
  std::string userName() const override { return user; }
  // Stores the last value passed rather than latching true, so a stop that was taken back would
  // read as false.
  void setShouldStopCleanupOperation(bool s) override { stopped = s; }
  std::string user, profile;
  bool stopped = false;
};
struct FakeEnumeration : EnumerationController {
  bool isEnumerationProgress() const override { return progress; }
  bool isSyncCheckDone() const override { return syncDone; }
  // Strictly below: with syncOffset 100, the batch at 99 counts as checked and the batch at 100
  // does not.
  bool didSyncCompletedForBatch(std::int64_t offset) const override { return offset < syncOffset; }
  bool isCdpChecksumIsInProgress() const override { return cdpChecksum; }
  int checksumCreationStatus() const override { return checksumStatus; }
  bool didSkipSyncCheck() const override { return skipped; }
  bool progress = false, syncDone = false, cdpChecksum = false, skipped = false;
  std::int64_t syncOffset = 0;
  int checksumStatus = 0;
};
struct FakeSession : RemoteSession {
  void setStopOperation(bool s) override { stopped = s; }
  bool stopped = false;
};
struct FakeTimer : BackupTimer {
  explicit FakeTimer(std::string u) : user(std::move(u)) {}
  void InvalidateTimerData() override { invalidated = true; }
  std::string user;
  bool invalidated = false;
};

// Collects trace lines for the lifetime of the object. The sink holds a pointer to it, so the
// destructor must take the sink away before the members go.
class TraceCapture {
 public:
  TraceCapture() {
    platform::setTraceSink([this](platform::TraceKind kind, const std::string& line, bool flush) {
      std::lock_guard lock(mutex_);
      // Lines of another kind, or daemon lines written without the flush flag, are dropped; the
      // exact comparisons in the tests see flushed daemon lines alone.
      if (kind == platform::TraceKind::Daemon && flush) lines_.push_back(line);
    });
  }
  ~TraceCapture() { platform::setTraceSink(nullptr); }
  std::vector<std::string> daemonLines() {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can walk it while the sink goes on adding lines.
    return lines_;
  }
  std::size_t countOf(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Matches whole lines only, so the expected text must agree down to a trailing space.
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads eight little-endian bytes as a number by starting at the most significant one, index 7.
// Bytes 05 01 followed by six zeros give 0x0105, which is 261. The string must hold at least eight
// bytes.
std::uint64_t frameLengthValue(const std::string& bytes) {
  std::uint64_t v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be negative where char is
  // signed, and its sign extension would set all the higher bits.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// ---- Peers and senders ----

TEST(UserDSPeers, RegistrationFillsTheProfileTablesAndLogoutDropsOnlyTheClientSocket) {
  TraceCapture traces;
  UserDS ds;
  auto client = std::make_shared<FakeSocket>(5123);
  auto monitor = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u1", "mike", client, true);
  ds.addEntryForUser("u1", "mike", monitor, false);
  // The whole list is compared, so this also shows that the monitor's registration adds no flushed
  // daemon line.
  EXPECT_EQ(traces.daemonLines(), std::vector<std::string>{"Adding client socket for profile mike with port 5123"});
  EXPECT_EQ(ds.userLoggedInProfile("mike"), "u1");
  EXPECT_EQ(ds.profilesForUser("u1"), std::set<std::string>{"mike"});
  EXPECT_EQ(ds.socketOnProfile("mike"), client);
  EXPECT_EQ(ds.MonitorSocketOnProfile("mike"), monitor);
  // The count covers both tables: one application and one monitor.
  EXPECT_EQ(ds.connectedSocketCount(), 2u);

  // A monitor registration moves the profile's user without touching the signed-in profiles.
  ds.addEntryForUser("u2", "anna", std::make_shared<FakeSocket>(), false);
  EXPECT_EQ(ds.userLoggedInProfile("anna"), "u2");
  // Only an application registration enters the profile under its user; anna has just a monitor,
  // so u2 has no signed-in profile although anna's current user is u2.
  EXPECT_TRUE(ds.profilesForUser("u2").empty());
  // The extra parentheses keep the commas inside the template arguments and braces from splitting
  // the macro's arguments.
  EXPECT_EQ((ds.getProfileUserDetails()), (std::map<std::string, std::string>{{"anna", "u2"}, {"mike", "u1"}}));

  traces.clear();
  // The user passed here is not the one registered, yet the socket goes: the removal is by
  // profile.
  ds.removeUserOnLogout("ignored", "mike");
  EXPECT_EQ(traces.daemonLines(), std::vector<std::string>{"Removing client socket for profile mike on logout"});
  EXPECT_EQ(ds.socketOnProfile("mike"), nullptr);
  EXPECT_EQ(ds.MonitorSocketOnProfile("mike"), monitor);
  // Three were connected; what remains is mike's monitor and anna's monitor.
  EXPECT_EQ(ds.connectedSocketCount(), 2u);
  // The logout ends the connection but leaves the records of who signed in, which later lookups by
  // user still rely on.
  EXPECT_EQ(ds.userLoggedInProfile("mike"), "u1");
  EXPECT_EQ(ds.profilesForUser("u1"), std::set<std::string>{"mike"});
}

TEST(UserDSPeers, AClosedSocketLeavesNoEntryWhileTheSignInRecordsStay) {
  UserDS ds;
  auto app = std::make_shared<FakeSocket>();
  auto monitor = std::make_shared<FakeSocket>();
  auto other = std::make_shared<FakeSocket>();
  for (int i = 0; i < 3; ++i) ds.addEntryForUser("u1", "mike", app, true);  // pings again: listed once
  ds.addEntryForUser("u1", "mike", monitor, false);
  ds.addEntryForUser("u2", "anna", other, false);
  // The application was registered three times but counts once, so the total is 1 + 1 + 1.
  EXPECT_EQ(ds.connectedSocketCount(), 3u);
  EXPECT_EQ(ds.profilesSignedInAs("u1"), std::set<std::string>{"mike"});

  ds.removeEntriesForSocket(app);
  ds.removeEntriesForSocket(monitor);
  // Both of mike's sockets are gone, whichever table they were in, and anna's monitor is
  // untouched.
  EXPECT_EQ(ds.connectedSocketCount(), 1u);
  EXPECT_EQ(ds.socketOnProfile("mike"), nullptr);
  EXPECT_EQ(ds.MonitorSocketOnProfile("mike"), nullptr);
  EXPECT_EQ(ds.MonitorSocketOnProfile("anna"), other);
  // Closing a connection is not a sign-out, so the profile keeps its user and the user keeps its
  // profile.
  EXPECT_EQ(ds.userLoggedInProfile("mike"), "u1");
  EXPECT_EQ(ds.profilesForUser("u1"), std::set<std::string>{"mike"});
  EXPECT_EQ(ds.profilesSignedInAs("u1"), std::set<std::string>{"mike"});

  // A newer connection of the profile is not dropped with an older one.
  auto newer = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u2", "anna", newer, false);
  // This closes the connection that anna's newer one has already superseded. Removal has to
  // compare the socket itself; going by profile would take the live one with it.
  ds.removeEntriesForSocket(other);
  EXPECT_EQ(ds.MonitorSocketOnProfile("anna"), newer);
  EXPECT_EQ(ds.connectedSocketCount(), 1u);
}

TEST(UserDSPeers, NamesThatAreNotOnePlainComponentAreNeverRegistered) {
  TraceCapture traces;
  UserDS ds;
  // Account file paths are filled in with the user name, so a name with parent steps could lead
  // out of the intended folder.
  const std::string escape = "../../../bob/.local/share/plomar/users/u2";
  struct Case {
    std::string user;
    std::string profile;
  };
  // Both arguments are covered: parent steps in either one, a slash inside the user, an empty
  // profile, and a name of 256 characters.
  const Case refused[] = {
      {escape, "mike"}, {"u1", "../mike"}, {"u1", ""}, {"u1/..", "mike"}, {std::string(256, 'u'), "mike"}};
  for (const Case& c : refused) {
    ds.addEntryForUser(c.user, c.profile, std::make_shared<FakeSocket>(), true);
    ds.addEntryForUser(c.user, c.profile, std::make_shared<FakeSocket>(), false);
    // The sign-in record has to refuse the same names, or the empty tables expected below would
    // have entries.
    ds.recordSignIn(c.user, c.profile);
  }
  EXPECT_TRUE(ds.getProfileUserDetails().empty());
  EXPECT_EQ(ds.connectedSocketCount(), 0u);
  EXPECT_TRUE(ds.profilesForUser(escape).empty());
  // Needed before the loop, which would pass without checking anything if no line had been traced.
  EXPECT_NE(traces.daemonLines().size(), 0u);
  for (const std::string& line : traces.daemonLines()) {
    EXPECT_EQ(line, "Not registering a profile or service user that is not one plain name");
  }
  // A profile nobody has signed in on yet registers with no service user.
  ds.addEntryForUser("", "mike", std::make_shared<FakeSocket>(), false);
  // An empty user is accepted where an empty profile is not: the profile is the key, and its user
  // may still be unknown.
  EXPECT_EQ((ds.getProfileUserDetails()), (std::map<std::string, std::string>{{"mike", ""}}));
}

TEST(UserDSPeers, ClientSocketsOfAUserSkipProfilesWithoutAnApplication) {
  UserDS ds;
  auto mikeApp = std::make_shared<FakeSocket>();
  auto annaApp = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u1", "mike", mikeApp, true);
  ds.addEntryForUser("u1", "anna", annaApp, true);
  ds.addEntryForUser("u1", "john", std::make_shared<FakeSocket>(), false);  // monitor only
  ds.addEntryForUser("u2", "anna", std::make_shared<FakeSocket>(), false);  // anna now shows u2
  // Of the three profiles once registered for u1, john has no application and anna has moved to
  // u2, so mike's application is the only one left.
  EXPECT_EQ(ds.socketsForAllClientsWithUser("u1"), std::vector<std::shared_ptr<PeerSocket>>{mikeApp});
  // The monitor's registration moved anna to u2 but left her application connected, so that older
  // socket now answers for u2.
  EXPECT_EQ(ds.socketsForAllClientsWithUser("u2"), std::vector<std::shared_ptr<PeerSocket>>{annaApp});
  // John's and anna's monitors; mike registered an application only.
  EXPECT_EQ(ds.socketsForAllMonitors().size(), 2u);
}

TEST(UserDSSenders, AFrameIsTheLittleEndianLengthThenTheCompactJsonBody) {
  UserDS ds;
  auto app = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u1", "mike", app, true);
  // In UTF-8 the accented letter takes two bytes, so a length counted in characters would not
  // agree with body.size().
  const platform::Value message = platform::Value::dictionary({{"type", "Ping"}, {"data", "é"}});
  ds.sendData(message, 100, std::nullopt, "u1");
  // Fatal on purpose: the next line takes the first frame and would read past an empty vector.
  ASSERT_EQ(app->frames.size(), 1u);
  const auto& f = app->frames[0];
  EXPECT_EQ(f.length.size(), 8u);
  EXPECT_EQ(f.lengthTag, 76565);
  // The caller's tag goes with the body, while the length bytes carry a tag of their own.
  EXPECT_EQ(f.bodyTag, 100);
  EXPECT_EQ(frameLengthValue(f.length), f.body.size());
  EXPECT_EQ(f.body.find('\n'), std::string::npos);
  // Compares the parsed value and not the text, so the test does not depend on how the keys are
  // ordered.
  EXPECT_EQ(platform::json::parse(f.body), message);

  ds.sendData(platform::Value::array({1, 2}), 100, std::nullopt, "u1");  // not a dictionary: nothing
  EXPECT_EQ(app->frames.size(), 1u);
}

TEST(UserDSSenders, ApplicationSenderWithAProfileReachesTheConsoleUsersApplication) {
  UserDS ds;
  // Fixes the console user, so the result does not depend on who is logged in on the machine that
  // runs the test.
  ds.updateFactories([](UserDSFactories& f) { f.consoleUser = [] { return std::string("mike"); }; });
  auto mikeApp = std::make_shared<FakeSocket>();
  auto annaApp = std::make_shared<FakeSocket>();
  auto johnApp = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u1", "mike", mikeApp, true);
  ds.addEntryForUser("u1", "anna", annaApp, true);
  ds.addEntryForUser("u2", "john", johnApp, true);
  const auto msg = platform::Value::dictionary({{"type", "x"}});

  // With a profile given, the frame goes to the console user's application, provided that profile
  // is signed in as the user named last. Here the console user is mike and he is signed in as u1,
  // so it arrives.
  ds.sendData(msg, 1, std::string("mike"), "u1");
  EXPECT_EQ(mikeApp->count(), 1u);
  ds.sendData(msg, 1, std::string("anna"), "u1");  // the profile only selects the mode
  EXPECT_EQ(mikeApp->count(), 2u);
  EXPECT_EQ(annaApp->count(), 0u);
  ds.sendData(msg, 1, std::string("mike"), "u2");  // the console profile is signed in as u1
  EXPECT_EQ(mikeApp->count(), 2u);
  EXPECT_EQ(johnApp->count(), 0u);

  // Without a profile the console user plays no part: the two applications of u1 each get the
  // frame and that of u2 does not.
  ds.sendData(msg, 1, std::nullopt, "u1");  // every application of u1
  EXPECT_EQ(mikeApp->count(), 3u);
  EXPECT_EQ(annaApp->count(), 1u);
  EXPECT_EQ(johnApp->count(), 0u);
}

TEST(UserDSSenders, EveryOpenApplicationConnectionOfAProfileHearsItUntilItsOwnClose) {
  UserDS ds;
  ds.updateFactories([](UserDSFactories& f) { f.consoleUser = [] { return std::string("mike"); }; });
  auto first = std::make_shared<FakeSocket>(5001);   // the terminal that follows a run
  auto second = std::make_shared<FakeSocket>(5002);  // another terminal that pauses it
  ds.addEntryForUser("u1", "mike", first, true);
  // A second application on the same profile joins the first instead of replacing it.
  ds.addEntryForUser("u1", "mike", second, true);
  const auto msg = platform::Value::dictionary({{"type", "x"}});

  ds.sendData(msg, 1, std::nullopt, "u1");
  ds.sendData(msg, 1, std::string("mike"), "u1");
  // One send goes by user and one by console profile, and each reaches both connections, which
  // makes two frames apiece.
  EXPECT_EQ(first->count(), 2u);
  EXPECT_EQ(second->count(), 2u);
  // Where a single socket is wanted, the latest registration answers.
  EXPECT_EQ(ds.socketOnProfile("mike"), second);

  // The second's close takes only its own entry: the first is still the profile's application.
  ds.removeEntriesForSocket(second);
  // The lookup falls back to the connection that is still open, so the profile does not appear to
  // be without an application.
  EXPECT_EQ(ds.socketOnProfile("mike"), first);
  EXPECT_EQ(ds.socketsOnProfile("mike"), std::vector<std::shared_ptr<PeerSocket>>{first});
  ds.sendData(msg, 1, std::nullopt, "u1");
  EXPECT_EQ(first->count(), 3u);
  EXPECT_EQ(second->count(), 2u);

  // A sign-out ends every application connection of the profile.
  ds.addEntryForUser("u1", "mike", second, true);
  // Unlike a close, which takes one socket, this drops both at once; the count falls to zero
  // because no monitor was registered.
  ds.removeUserOnLogout("u1", "mike");
  EXPECT_TRUE(ds.socketsOnProfile("mike").empty());
  EXPECT_EQ(ds.connectedSocketCount(), 0u);
}

TEST(UserDSSenders, MonitorSenderReachesOneMonitorOrAll) {
  UserDS ds;
  auto mike = std::make_shared<FakeSocket>();
  auto anna = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u1", "mike", mike, false);
  ds.addEntryForUser("u2", "anna", anna, false);
  const auto msg = platform::Value::dictionary({{"type", "x"}});
  ds.sendData(msg, 3, std::string("mike"));
  // A profile without a monitor reaches nobody; it does not fall back to all monitors as a missing
  // profile does.
  ds.sendData(msg, 3, std::string("nobody"));
  EXPECT_EQ(mike->count(), 1u);
  EXPECT_EQ(anna->count(), 0u);
  ds.sendData(msg, 3, std::nullopt);
  EXPECT_EQ(mike->count(), 2u);
  EXPECT_EQ(anna->count(), 1u);
}

// ---- Running operations ----

TEST(UserDSOperations, AddAndRemoveKeepTheListsAndControllersInStep) {
  UserDS ds;
  auto backup = std::make_shared<FakeController>();
  auto restore = std::make_shared<FakeController>();
  ds.addOperation("Backup", backup, "u1", "mike");
  ds.addOperation("Restore", restore, "u1", "anna");
  // The list by user spans profiles: one operation runs on mike and the other on anna, and both
  // belong to u1.
  EXPECT_EQ(ds.operationsRunningForUser("u1"), (std::vector<std::string>{"Backup", "Restore"}));
  EXPECT_EQ(ds.operationsRunningForProfile("mike"), std::vector<std::string>{"Backup"});
  EXPECT_EQ(ds.controllerForOperation("Restore", "u1"), restore);
  EXPECT_TRUE(ds.doesOperation("Backup", "u1"));
  EXPECT_FALSE(ds.doesOperation("Backup", "u2"));

  // Taken before the removal on purpose, to show that a caller can walk the result while
  // operations end.
  auto snapshot = ds.getAllBackupOperationController();
  ds.removeOperation("Backup", "u1", "mike");
  EXPECT_EQ(snapshot["u1"].size(), 2u);  // a snapshot, not the live table
  // One removal has to clear the user's list, the profile's list and the controller table
  // together; the checks from here on look at each of them.
  EXPECT_FALSE(ds.doesOperation("Backup", "u1"));
  EXPECT_EQ(ds.controllerForOperation("Backup", "u1"), nullptr);
  EXPECT_TRUE(ds.operationsRunningForProfile("mike").empty());
  EXPECT_EQ(ds.operationsRunningForUser("u1"), std::vector<std::string>{"Restore"});
}

// ---- Managers made on demand ----

class UserDSManagers : public ::testing::Test {
 protected:
  // The factories share one counter, so a test can tell how many objects were made whichever
  // getter asked for them.
  void SetUp() override {
    ds.updateFactories([this](UserDSFactories& f) {
      f.thumbnailManager = [this](const ClientUser& u) {
        ++made;
        return std::make_shared<FakeThumbnail>(u.UserName());
      };
      f.onlineDBManager = [this] {
        ++made;
        return std::make_shared<FakeIndexManager>();
      };
      f.localDBManager = [this] {
        ++made;
        return std::make_shared<FakeIndexManager>();
      };
      f.dataBaseController = [this](const std::string&, const std::string&) -> std::shared_ptr<BackupSetDatabaseController> {
        ++made;
        auto db = std::make_shared<FakeBackupSetDB>();
        // The flag is copied when the object is made, so changing the fixture's member affects the
        // next build and not a controller that already exists.
        db->openSucceeds = openSucceeds;
        return db;
      };
      f.serverDatabaseController = [this](const std::string&, const std::string&) {
        ++made;
        return std::make_shared<FakeServerDB>();
      };
      f.serverDatabaseUpdater = [this](const std::string&, const std::string&) {
        ++made;
        return std::make_shared<FakeUpdater>();
      };
      f.localSQLQueue = [this](const std::string&, bool) {
        ++made;
        return std::make_shared<FakeLocalSQL>();
      };
      f.archiveCleanup = [this] {
        ++made;
        return std::make_shared<FakeArchive>();
      };
    });
  }
  UserDS ds;
  // Atomic because factories may be called from the thread of whichever caller makes the request.
  std::atomic<int> made{0};
  bool openSucceeds = true;
};

TEST_F(UserDSManagers, GettersKeepWhatTheyMakeUntilRemoved) {
  ClientUser u1;
  u1.setUserName("u1");
  auto thumb = ds.thumbnailCtrlForUser(u1);
  ASSERT_NE(thumb, nullptr);
  // The downcast is unchecked; it holds because this fixture's factory makes nothing but
  // FakeThumbnail.
  EXPECT_EQ(std::static_pointer_cast<FakeThumbnail>(thumb)->user, "u1");
  EXPECT_EQ(ds.thumbnailCtrlForUser(u1), thumb);
  ds.thumbnailJobFinishedForUser("u1");
  // The old manager is still held by this test, so its address cannot be used again and different
  // pointers do mean a new object.
  EXPECT_NE(ds.thumbnailCtrlForUser(u1), thumb);

  auto updater = ds.serverAccountDatabaseUpdaterForUser("u1", "mike");
  EXPECT_EQ(ds.serverAccountDatabaseUpdaterForUser("u1", "mike"), updater);
  // The profile is part of the key: the same user on another profile gets an updater of its own.
  EXPECT_NE(ds.serverAccountDatabaseUpdaterForUser("u1", "anna"), updater);
  ds.removeDataBaseUpdaterForUser("u1", "mike");
  EXPECT_NE(ds.serverAccountDatabaseUpdaterForUser("u1", "mike"), updater);
}

TEST_F(UserDSManagers, DatabaseManagersAreKeptPerUserAndKindAndToldTheAccountKind) {
  // With the kinds stored first, the requests below need no account files to learn them.
  ds.setUserType(kUserTypeDedupByAccount, "u1");
  ds.setUserType(kUserTypeQarn, "u2");
  auto online = std::static_pointer_cast<FakeIndexManager>(ds.dbManagerForUser("u1", false));
  auto local = std::static_pointer_cast<FakeIndexManager>(ds.dbManagerForUser("u1", true));
  auto other = std::static_pointer_cast<FakeIndexManager>(ds.dbManagerForUser("u2", false));
  ASSERT_TRUE(online && local && other);
  EXPECT_NE(online, local);
  EXPECT_EQ(online->dedup, true);
  EXPECT_EQ(local->dedup, true);
  // False here means the manager was told so; had it been told nothing, the empty optional would
  // not match.
  EXPECT_EQ(other->dedup, false);
  EXPECT_EQ(ds.dbManagerForUser("u1", false), online);
}

TEST_F(UserDSManagers, DatabaseManagersStayWhileAnotherProfileIsSignedInAsTheUser) {
  auto mikeApp = std::make_shared<FakeSocket>();
  ds.addEntryForUser("u1", "mike", mikeApp, true);
  ds.addEntryForUser("u1", "anna", std::make_shared<FakeSocket>(), true);
  ds.setUserType(kUserTypeQarn, "u1");
  auto online = ds.dbManagerForUser("u1", false);
  auto local = ds.dbManagerForUser("u1", true);
  // Two profiles, mike and anna, are signed in as u1, so neither the online nor the local manager
  // may go while the other profile can still be using it.
  ds.removeDBManagerForUser("u1");
  EXPECT_EQ(ds.dbManagerForUser("u1", false), online);
  EXPECT_EQ(ds.dbManagerForUser("u1", true), local);

  UserDS single;  // one registered profile: both go
  // The fixture's factories are set on its own registry, so this separate one needs its own.
  single.updateFactories([](UserDSFactories& f) {
    f.onlineDBManager = [] { return std::make_shared<FakeIndexManager>(); };
  });
  single.setUserType(kUserTypeQarn, "u1");
  single.addEntryForUser("u1", "mike", mikeApp, true);
  auto kept = single.dbManagerForUser("u1", false);
  single.removeDBManagerForUser("u1");
  EXPECT_NE(single.dbManagerForUser("u1", false), kept);
}

TEST_F(UserDSManagers, BackupSetDatabaseOpensWithTheDedupFlagOfTheAccountKind) {
  const std::vector<std::pair<long, bool>> cases = {
      {kUserTypeQarn, false}, {kUserTypeDedupBySettings, true}, {kUserTypeDedupByAccount, true}, {kUserTypeRsync, false}};
  for (const auto& [kind, dedup] : cases) {
    SCOPED_TRACE(kind);
    // A user of its own for each kind, because a kind once stored is not replaced by a later
    // setUserType unless updates are allowed.
    const std::string user = "user" + std::to_string(kind);
    ds.setUserType(kind, user);
    auto db = std::static_pointer_cast<FakeBackupSetDB>(ds.dbControllerForUser(user, "mike"));
    ASSERT_NE(db, nullptr);
    // Two of the four kinds open with the flag set: deduplication by settings and by account.
    EXPECT_EQ(db->dedup, dedup);
  }
  // Kept under "profile_user".
  auto db = ds.dbControllerForUser("user0", "mike");
  // The parts are in the wrong order, so this names no entry and the controller stays; the key
  // with the profile first, used below, is the one that removes it.
  ds.removeDataBaseControllerForUser("user0_mike");
  EXPECT_EQ(ds.dbControllerForUser("user0", "mike"), db);
  ds.removeDataBaseControllerForUser("mike_user0");
  EXPECT_NE(ds.dbControllerForUser("user0", "mike"), db);
}

TEST_F(UserDSManagers, AManagerThatFailsToBuildIsNotKeptAndTheNextRequestTriesAgain) {
  ds.setUserType(kUserTypeQarn, "u1");
  openSucceeds = false;
  EXPECT_EQ(ds.dbControllerForUser("u1", "mike"), nullptr);
  // The object was made once, but its database did not open, so the caller got nothing.
  EXPECT_EQ(made, 1);
  openSucceeds = true;
  EXPECT_NE(ds.dbControllerForUser("u1", "mike"), nullptr);
  // A second build proves that the failed controller was not stored; with a stored one the count
  // would have stayed at 1.
  EXPECT_EQ(made, 2);

  UserDS bare;  // no factories registered yet: nothing, and nothing kept
  EXPECT_EQ(bare.dbControllerForUser("u1", "mike"), nullptr);
  EXPECT_EQ(bare.getArchiveControllerForProfile("mike", "u1"), nullptr);
}

TEST_F(UserDSManagers, ServerIndexControllersAreRebuiltOnceWhenTheirRecreateFlagIsSet) {
  auto account = std::static_pointer_cast<FakeServerDB>(ds.serverAccountDatabaseControllerForUser("u1", "mike"));
  auto repo = std::static_pointer_cast<FakeServerDB>(ds.serverRepoDatabaseControllerForUser("u1", "mike"));
  ASSERT_TRUE(account && repo);
  EXPECT_TRUE(account->account);
  // The account controller must not open the repository index as well: the two are separate
  // objects with separate keys.
  EXPECT_FALSE(account->repo);
  EXPECT_TRUE(repo->repo);
  EXPECT_NE(account, repo);

  ds.setShouldRecreateAccountDB(true);
  auto rebuilt = ds.serverAccountDatabaseControllerForUser("u1", "mike");
  EXPECT_NE(rebuilt, account);
  // The request that rebuilds also lowers the flag. If it stayed up, each later request would
  // throw away the controller that others are already using.
  EXPECT_FALSE(ds.shouldRecreateAccountDB());
  EXPECT_EQ(ds.serverAccountDatabaseControllerForUser("u1", "mike"), rebuilt);
  // The account flag leaves the repository controller alone, since each index has its own flag.
  EXPECT_EQ(ds.serverRepoDatabaseControllerForUser("u1", "mike"), repo);

  ds.setShouldRecreateRepoDB(true);
  EXPECT_NE(ds.serverRepoDatabaseControllerForUser("u1", "mike"), repo);
  EXPECT_FALSE(ds.shouldRecreateRepoDB());

  // Kept under "user_accountDB"; stored directly under any key.
  auto stored = std::make_shared<FakeServerDB>();
  ds.addDataBaseController(stored, "u1_accountDB");
  // The direct store took the place of the rebuilt controller under the same key.
  EXPECT_EQ(ds.serverAccountDatabaseControllerForUser("u1", "mike"), stored);
}

TEST_F(UserDSManagers, LocalSQLWrapperIsReplacedOnceItsDatabaseFileIsGone) {
  plomartest::TempKeyTable table;  // for its temporary folder
  const std::string path = table.path("dest/index.db");
  ASSERT_TRUE(platform::fileio::createDirectories(table.path("dest")));
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "db"));

  auto first = ds.getLocalSQLQueueWrapperObject(path, false);
  EXPECT_EQ(ds.getLocalSQLQueueWrapperObject(path, false), first);
  ASSERT_TRUE(platform::fileio::removeFile(path));
  // The registry looks for the file on each request. A wrapper whose file has gone would work on a
  // database that no longer exists at that path, so a new one is made.
  auto second = ds.getLocalSQLQueueWrapperObject(path, false);
  EXPECT_NE(second, first);
  // The fake wrapper creates no file. Without this write the path would still be missing and the
  // next request would replace the wrapper again.
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "db"));
  EXPECT_EQ(ds.getLocalSQLQueueWrapperObject(path, false), second);

  // Makes a new wrapper even though one is kept and its file exists; the new one then takes its
  // place for later requests.
  auto forced = ds.createLocalSQLQueueWrapperObject(path, true);
  EXPECT_NE(forced, second);
  EXPECT_EQ(ds.getLocalSQLQueueWrapperObject(path, false), forced);
  ds.removeEntryForLocalSQLPath(path);
  // The file is still there, so only the removal can account for the new wrapper.
  EXPECT_NE(ds.getLocalSQLQueueWrapperObject(path, false), forced);
}

TEST_F(UserDSManagers, ArchiveControllerOfAnotherUserIsStoppedAndReplaced) {
  auto first = std::static_pointer_cast<FakeArchive>(ds.getArchiveControllerForProfile("mike", "u1"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->user, "u1");
  EXPECT_EQ(first->profile, "mike");
  EXPECT_EQ(ds.getArchiveControllerForProfile("mike", "u1"), first);

  // The entry is kept by profile, and the user is compared on each request. When mike moves from
  // u1 to u2, the old cleanup is told to stop before the new one is handed out, so that it does
  // not run on for the wrong account.
  auto second = std::static_pointer_cast<FakeArchive>(ds.getArchiveControllerForProfile("mike", "u2"));
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stopped);
  EXPECT_FALSE(second->stopped);
  EXPECT_EQ(ds.getArchiveControllerForProfile("mike", "u2"), second);
  // Asking again for the same user returns the kept controller without stopping it.
  EXPECT_FALSE(second->stopped);

  auto recreate = std::make_shared<ArchiveCleanupDBRecreate>();
  ds.AddArchiveCleanupDBRecreateController(recreate, "mike", "u1");
  EXPECT_EQ(ds.archiveCleanupDBRecreateControllerForProfile("mike", "u1"), recreate);
  ds.RemoveArchiveCleanupDBRecreateControllerForProfile("mike", "u1");
  // These controllers are only kept, not made on demand, so after the removal the answer is null
  // and not a fresh object.
  EXPECT_EQ(ds.archiveCleanupDBRecreateControllerForProfile("mike", "u1"), nullptr);
}

// ---- Concurrent access ----

// A factory that holds its builders at a gate until the test opens it.
class Gate {
 public:
  void waitOpen() {
    std::unique_lock lock(m_);
    // Counts arrivals and is not lowered afterwards, so waitForBuilders still succeeds if it is
    // called after a builder has moved on.
    ++waiting_;
    // One condition variable serves both kinds of waiter, so all must be woken; waking just one
    // could pick a thread whose condition is still false.
    cv_.notify_all();
    // The predicate lets a builder that arrives after open() pass at once, and ignores spurious
    // wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }
  void waitForBuilders(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    // The gate does not close again, so one Gate serves a single test.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(UserDSConcurrency, ThreadsAskingForOneKeyGetOneManagerBuiltOutsideTheLock) {
  UserDS ds;
  Gate gate;
  std::atomic<int> built{0};
  ds.updateFactories([&](UserDSFactories& f) {
    f.dataBaseController = [&](const std::string&, const std::string&) -> std::shared_ptr<BackupSetDatabaseController> {
      ++built;
      gate.waitOpen();
      return std::make_shared<FakeBackupSetDB>();
    };
  });
  ds.setUserType(kUserTypeQarn, "u1");

  constexpr int kThreads = 12;
  // Sized before the threads start: each thread writes its own element, and since the vector does
  // not grow, no lock is needed.
  std::vector<std::shared_ptr<BackupSetDatabaseController>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] { got[i] = ds.dbControllerForUser("u1", "mike"); });
  }
  gate.waitForBuilders(1);
  // The builder is inside its constructor; the registry stays usable meanwhile.
  ds.addEntryForUser("u1", "mike", std::make_shared<FakeSocket>(), true);
  // The gate is still closed here. If the registry held its lock during the build, these calls
  // would wait for a builder that is waiting for this thread, and the test would hang.
  EXPECT_EQ(ds.userLoggedInProfile("mike"), "u1");
  EXPECT_EQ(ds.typeOfUser("u1"), kUserTypeQarn);
  gate.open();
  for (auto& t : threads) t.join();

  // Twelve requests lead to one build, both for threads that waited on it and for those that came
  // after it was stored.
  EXPECT_EQ(built, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The comparison above would also pass if all twelve results were null.
  EXPECT_NE(got[0], nullptr);
}

TEST(UserDSConcurrency, WhenTheFirstBuildFailsAWaitingCallerBuildsItself) {
  UserDS ds;
  Gate gate;
  std::atomic<int> calls{0};
  ds.updateFactories([&](UserDSFactories& f) {
    // The return type must be written out: one branch returns nullptr and the other a FakeArchive
    // pointer, from which no single type can be deduced.
    f.archiveCleanup = [&]() -> std::shared_ptr<ArchiveCleanup> {
      if (++calls == 1) {
        gate.waitOpen();
        return nullptr;
      }
      return std::make_shared<FakeArchive>();
    };
  });
  std::shared_ptr<ArchiveCleanup> a, b;
  std::thread first([&] { a = ds.getArchiveControllerForProfile("mike", "u1"); });
  // Ensures that the first thread's call is the one that fails before the second thread exists;
  // otherwise either could get the null.
  gate.waitForBuilders(1);
  std::thread second([&] { b = ds.getArchiveControllerForProfile("mike", "u1"); });
  // The second request may arrive before or after the failed build ends. In both orders it must
  // build for itself, so the results below do not depend on timing.
  gate.open();
  first.join();
  second.join();
  EXPECT_EQ(a, nullptr);
  EXPECT_NE(b, nullptr);
  // One failed call and one that succeeded: the failure is not passed on to the second caller.
  EXPECT_EQ(calls, 2);
}

TEST(UserDSConcurrency, ABuilderAskingForItsOwnKeyGetsNothingInsteadOfWaitingForItself) {
  UserDS ds;
  std::shared_ptr<ServerDatabaseUpdater> inner;
  ds.updateFactories([&](UserDSFactories& f) {
    f.serverDatabaseUpdater = [&](const std::string& u, const std::string& p) {
      // Same key, same thread, while its build is still running. Waiting for that build could not
      // end, so the registry has to recognise its own builder and answer null.
      inner = ds.serverAccountDatabaseUpdaterForUser(u, p);
      return std::make_shared<FakeUpdater>();
    };
  });
  // The inner refusal does not spoil the outer request, which still gets its updater.
  EXPECT_NE(ds.serverAccountDatabaseUpdaterForUser("u1", "mike"), nullptr);
  EXPECT_EQ(inner, nullptr);
}

TEST(UserDSConcurrency, MixedTrafficFromManyThreadsLeavesConsistentTables) {
  UserDS ds;
  std::atomic<int> built{0};
  ds.updateFactories([&](UserDSFactories& f) {
    f.onlineDBManager = [&] {
      ++built;
      return std::make_shared<FakeIndexManager>();
    };
  });
  for (int u = 0; u < 4; ++u) ds.setUserType(kUserTypeQarn, "u" + std::to_string(u));
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string profile = "p" + std::to_string(t);
      auto socket = std::make_shared<FakeSocket>();
      for (int i = 0; i < kRounds; ++i) {
        // The user rotates through u0 to u3 while the profile stays, so each round moves the
        // profile to another user and the tables by user and by profile change together.
        const std::string user = "u" + std::to_string(i % 4);
        ds.addEntryForUser(user, profile, socket, true);
        // The operation name is unique to the thread, so one thread's removal cannot take
        // another's operation.
        ds.addOperation("op" + std::to_string(t), std::make_shared<FakeController>(), user, profile);
        ds.dbManagerForUser(user, false);
        ds.sendData(platform::Value::dictionary({{"type", "x"}}), 100, std::nullopt, user);
        // Reads the whole table while other threads change it; the result is not used.
        ds.getProfileUserDetails();
        ds.removeOperation("op" + std::to_string(t), user, profile);
        ds.removeUserOnLogout(user, profile);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with 300 rounds make 2400 requests, but there are four users and so four builds.
  EXPECT_EQ(built, 4);
  for (int t = 0; t < kThreads; ++t) {
    const std::string profile = "p" + std::to_string(t);
    EXPECT_TRUE(ds.operationsRunningForProfile(profile).empty());
    // Each thread's last step is a logout of its own profile, so a socket left here would mean an
    // update was lost.
    EXPECT_EQ(ds.socketOnProfile(profile), nullptr);
  }
  EXPECT_EQ(ds.connectedSocketCount(), 0u);
}

// ---- Enumeration controllers ----

TEST(UserDSEnumeration, QueriesAnswerFromTheControllerOrTheirDefaults) {
  UserDS ds;
  // Without a controller.
  EXPECT_FALSE(ds.isEnumerationInProgressForUser("u1", "mike", "Online"));
  // Without a controller an enumeration is neither in progress nor done, so a caller must not read
  // one answer as the opposite of the other.
  EXPECT_FALSE(ds.isEnumerationDone("mike", "u1", "Online"));
  EXPECT_TRUE(ds.isSyncCheckDoneForUser("u1", "mike", "Online"));
  EXPECT_TRUE(ds.isSyncCheckDoneForUser("u1", "mike", 500, "Online"));
  // The defaults are not uniform: with no controller this says true, while the enumeration's own
  // progress above says false.
  EXPECT_TRUE(ds.isCdpChecksumInProgress("u1", "mike", "Online"));
  EXPECT_EQ(ds.isChecksumInsertionInProgressForUser("u1", "mike", "Online"), 0);
  EXPECT_TRUE(ds.didSkipSyncForUser("u1", "mike", "Online"));

  auto c = std::make_shared<FakeEnumeration>();
  c->progress = true;
  c->syncOffset = 100;
  c->checksumStatus = 1;
  ds.addEnumerationController(c, "mike", "u1", "Online");
  EXPECT_EQ(ds.getEnumerationControllerForProfile("mike", "anyone", "Online"), c);  // the user is not used
  EXPECT_EQ(ds.getEnumerationControllerForProfile("mike", "u1", "Local"), nullptr);
  EXPECT_EQ(ds.fileEnumerationControllers().count("mike_Online"), 1u);
  // The user is stored in the entry but is not part of the key, which is why the lookup above
  // found it under another name.
  EXPECT_EQ(ds.fileEnumerationControllers()["mike_Online"].userName, "u1");
  EXPECT_TRUE(ds.isEnumerationInProgressForUser("u1", "mike", "Online"));
  EXPECT_FALSE(ds.isEnumerationDone("mike", "u1", "Online"));
  EXPECT_FALSE(ds.isSyncCheckDoneForUser("u1", "mike", "Online"));
  // The batch question passes the offset on: 99 is below the controller's 100 and counts as
  // checked, while 100 does not.
  EXPECT_TRUE(ds.isSyncCheckDoneForUser("u1", "mike", 99, "Online"));
  EXPECT_FALSE(ds.isSyncCheckDoneForUser("u1", "mike", 100, "Online"));
  EXPECT_FALSE(ds.isCdpChecksumInProgress("u1", "mike", "Online"));
  EXPECT_EQ(ds.isChecksumInsertionInProgressForUser("u1", "mike", "Online"), 1);
  EXPECT_FALSE(ds.didSkipSyncForUser("u1", "mike", "Online"));
  c->progress = false;
  c->syncDone = true;
  // Done needs a controller that is no longer in progress; while progress was true, the same
  // question answered false.
  EXPECT_TRUE(ds.isEnumerationDone("mike", "u1", "Online"));
  // The fake still answers false for this batch, as 100 is not below 100. The finished sync check
  // decides before the offset is looked at.
  EXPECT_TRUE(ds.isSyncCheckDoneForUser("u1", "mike", 100, "Online"));

  ds.removeEnumerationControllerForProfile("mike", "Online");
  EXPECT_EQ(ds.getEnumerationControllerForProfile("mike", "u1", "Online"), nullptr);
}

// ---- Remote management ----

TEST(UserDSRemote, ANewSessionForAProfileStopsTheOneItReplaces) {
  UserDS ds;
  auto first = std::make_shared<FakeSession>();
  auto second = std::make_shared<FakeSession>();
  ds.addConnChannel(first, "mike");
  EXPECT_FALSE(first->stopped);
  ds.addConnChannel(second, "mike");
  // The old session is told to stop as it is replaced, because after that the registry can no
  // longer reach it by profile.
  EXPECT_TRUE(first->stopped);
  EXPECT_FALSE(second->stopped);
  EXPECT_EQ(ds.connChannelForProfile("mike"), second);
  ds.addConnChannel(std::make_shared<FakeSession>(), "anna");
  EXPECT_EQ(ds.allConnectedChannels().size(), 2u);
  ds.removeConnChannelsforProfile("mike");
  EXPECT_EQ(ds.connChannelForProfile("mike"), nullptr);
  ds.removeALLConnectedChannels();
  EXPECT_TRUE(ds.allConnectedChannels().empty());
}

TEST(UserDSRemote, SubAccountTablesDropEntriesThatBecomeEmpty) {
  UserDS ds;
  ds.addSubaccountName("sub1", "mike", "");  // no parent: nothing
  EXPECT_TRUE(ds.adminUsers().empty());
  ds.addSubaccountName("sub1", "mike", "parent");
  ds.addSubaccountName("sub1", "anna", "parent");
  ds.addSubaccountName("sub2", "mike", "parent");
  // Two tables are kept, parent to sub-accounts and sub-account to profiles. Adding sub1 on two
  // profiles still lists it once under its parent.
  EXPECT_EQ(ds.addedSubAccountsForParentAccount("parent"), (std::set<std::string>{"sub1", "sub2"}));
  EXPECT_EQ(ds.profilesForSubAccount("sub1"), (std::set<std::string>{"anna", "mike"}));
  EXPECT_TRUE(ds.addedSubAccountsForParentAccount("").empty());
  EXPECT_TRUE(ds.profilesForSubAccount("nobody").empty());

  ds.removeSubaccountName("sub2", "mike", "parent");
  // Mike was the only profile of sub2, so its whole entry goes; an empty set left behind would
  // still count here.
  EXPECT_EQ(ds.adminConsoleUserProfiles().count("sub2"), 0u);
  EXPECT_EQ(ds.addedSubAccountsForParentAccount("parent"), std::set<std::string>{"sub1"});
  ds.removeSubaccountName("sub1", "mike", "");  // no parent: nothing
  EXPECT_EQ(ds.profilesForSubAccount("sub1").size(), 2u);
  // The form without a profile removes the sub-account from all its profiles. As sub1 was the
  // parent's last one, the parent's entry goes too.
  ds.removeSubaccountName("sub1", "parent");  // the whole profile set goes
  EXPECT_TRUE(ds.adminUsers().empty());
  EXPECT_TRUE(ds.adminConsoleUserProfiles().empty());

  ds.addSubaccountName("sub1", "mike", "parent");
  ds.removeAdminUser("parent");
  EXPECT_TRUE(ds.adminUsers().empty());
  // Removing the parent leaves the sub-account's profiles in place; that table has to be cleared
  // by its own call.
  EXPECT_EQ(ds.profilesForSubAccount("sub1").size(), 1u);
  ds.removeALLUsersForAdminChannel();
  EXPECT_TRUE(ds.adminConsoleUserProfiles().empty());
}

TEST(UserDSRemote, BlockingAProfilePostsTheStatusEitherWay) {
  UserDS ds;
  std::vector<std::pair<std::string, platform::Value>> posted;
  ds.updateFactories([&](UserDSFactories& f) {
    f.postNotification = [&](const std::string& name, const platform::Value& info) {
      posted.emplace_back(name, info);
    };
  });
  ds.blockForProfile("mike", true, "u1");
  EXPECT_EQ(ds.profileBlockStatus(), std::set<std::string>{"mike"});
  ds.blockForProfile("mike", false, "u1");
  EXPECT_TRUE(ds.profileBlockStatus().empty());
  ASSERT_EQ(posted.size(), 2u);
  // The dictionaries are the same for blocking and unblocking, so a listener cannot tell them
  // apart by the notification and must ask profileBlockStatus.
  for (const auto& [name, info] : posted) {
    EXPECT_EQ(name, "logOperationStatus");
    EXPECT_EQ(info, platform::Value::dictionary({{"Type", "BlockProfile"}, {"ProfileName", "mike"}, {"UserName", "u1"}}));
  }
}

TEST(UserDSRemote, RemoteLoginIsDueOnlyMoreThanAnHourAfterTheLastCall) {
  UserDS ds;
  // A fixed moment, so the limits are tested exactly and without waiting.
  const platform::Date last{1'700'000'000.0};
  EXPECT_TRUE(ds.shouldCallRemoteLoginForUser("u1", last, "mike"));  // no entry
  ds.setRemoteLoginScriptDictForUser("u1", "mike", last);
  EXPECT_FALSE(ds.shouldCallRemoteLoginForUser("u1", platform::Date{last.secondsSince1970 + 60}, "mike"));
  // Exactly 3600 seconds is not yet due and 3600.5 is: the comparison is strictly greater.
  EXPECT_FALSE(ds.shouldCallRemoteLoginForUser("u1", platform::Date{last.secondsSince1970 + 3600}, "mike"));
  EXPECT_TRUE(ds.shouldCallRemoteLoginForUser("u1", platform::Date{last.secondsSince1970 + 3600.5}, "mike"));
  EXPECT_TRUE(ds.shouldCallRemoteLoginForUser("u2", last, "mike"));  // no date for that user
  // A new entry replaces the profile's table.
  ds.setRemoteLoginScriptDictForUser("u2", "mike", last);
  // Storing u2 dropped the date of u1 on this profile, so u1 is due again although no time has
  // passed.
  EXPECT_TRUE(ds.shouldCallRemoteLoginForUser("u1", last, "mike"));
  // Without a date the call is stamped now.
  ds.setRemoteLoginScriptDictForUser("u1", "anna", std::nullopt);
  // If the missing date had been stored as no date, the call would be due at once; false shows
  // that a current date was stored.
  EXPECT_FALSE(ds.shouldCallRemoteLoginForUser("u1", platform::Date::now(), "anna"));
}

TEST(UserDSRemote, PropagationListAndBackupTimers) {
  UserDS ds;
  ds.addUserForPropagation("u1");
  ds.addUserForPropagation("u2");
  ds.removeUserForPropagation("u1");
  EXPECT_EQ(ds.userPropagation(), std::vector<std::string>{"u2"});
  ds.removeAllUsersForPropagation();
  EXPECT_TRUE(ds.userPropagation().empty());

  ds.updateFactories([](UserDSFactories& f) {
    f.backupTimer = [](const std::string& user) { return std::make_shared<FakeTimer>(user); };
  });
  auto first = std::static_pointer_cast<FakeTimer>(
      ds.createTimerDataWithDetailsAndAdd(platform::Value::dictionary({{"profileName", "mike"}, {"userName", "u1"}})));
  ASSERT_NE(first, nullptr);
  // The factory is given the userName from the details, while the timer is kept under their
  // profileName.
  EXPECT_EQ(first->user, "u1");
  auto second = std::static_pointer_cast<FakeTimer>(
      ds.createTimerDataWithDetailsAndAdd(platform::Value::dictionary({{"profileName", "mike"}, {"userName", "u2"}})));
  // Same profile, other user: the later timer takes the entry.
  EXPECT_EQ(ds.GetTimerDataForProfileName("mike"), second);
  ds.RemoveTimerDataForProfile("mike");
  // Removal invalidates the timer as well as dropping it, so another holder of the pointer is not
  // left with one that still looks active.
  EXPECT_TRUE(second->invalidated);
  EXPECT_EQ(ds.GetTimerDataForProfileName("mike"), nullptr);
}

// ---- Account details ----

class UserDSAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    table.set("UserInfoPath", table.path("info/%@.plist"));
    table.set("DeduplicationSettingFilePath", table.path("dedup/%@.plist"));
    // This template has two places, filled with the home folder and then the user; the two above
    // take just the user.
    table.set("LoginDetailsFilePath", "%@/login/%@.plist");
    platform::fileio::createDirectories(table.path("info"));
    platform::fileio::createDirectories(table.path("dedup"));
    consoleHome = table.makeHome("console");
    platform::fileio::createDirectories(consoleHome + "/login");
    // Login details are looked up in the console user's home, so that user must be the one whose
    // home was made above.
    ds.updateFactories([](UserDSFactories& f) { f.consoleUser = [] { return std::string("console"); }; });
  }
  void writeInfo(const std::string& user, platform::Value v) {
    // A failed ASSERT in a helper ends the helper and not the test, which then runs on without the
    // file.
    ASSERT_TRUE(platform::plist::writeFile(table.path("info/" + user + ".plist"), v));
  }
  void writeLogin(const std::string& user, platform::Value v) {
    ASSERT_TRUE(platform::plist::writeFile(consoleHome + "/login/" + user + ".plist", v));
  }

  // Declared before the registry and so destroyed after it: the temporary folder and its keys last
  // as long as the registry does.
  plomartest::TempKeyTable table;
  std::string consoleHome;
  UserDS ds;
};

TEST_F(UserDSAccount, WithoutAnyFileTheKindIsTwoAndNotCachedUntilTheAccountInformationArrives) {
  TraceCapture traces;
  EXPECT_EQ(ds.typeOfUser("u1"), 2);
  EXPECT_EQ(ds.typeOfUser("u1"), 2);
  // Twice for two requests: the fallback kind is an answer for now and is not stored, so the file
  // is looked for each time.
  EXPECT_EQ(traces.countOf("Returning user type EUserTypeNon--, not data available yet"), 2u);
  EXPECT_EQ(traces.countOf("Checking File " + table.path("info/u1.plist") + " for user type for user u1 "), 2u);

  writeInfo("u1", platform::Value::dictionary({{"dedup", "off"}}));
  EXPECT_EQ(ds.typeOfUser("u1"), 0);
  EXPECT_EQ(traces.countOf("Setting user type for user : u1 0"), 1u);
  writeInfo("u1", platform::Value::dictionary({{"dedup", "on"}}));
  EXPECT_EQ(ds.typeOfUser("u1"), 0);  // cached
}

TEST_F(UserDSAccount, FilesThatAppearAfterAnAskWithoutThemAreReadOnTheNextAsk) {
  using platform::Value;
  EXPECT_EQ(ds.typeOfUser("late"), 2);
  writeLogin("late", Value::dictionary({{"isQarn", false}}));
  // The earlier answer of 2 was not kept. Login details with isQarn false and no account
  // information give kind 3.
  EXPECT_EQ(ds.typeOfUser("late"), 3);

  // Account information that is there but cannot be read is not taken for a missing file.
  ASSERT_TRUE(platform::fileio::atomicWrite(table.path("info/broken.plist"), std::string("not a list")));
  writeLogin("broken", Value::dictionary({{"isQarn", false}}));
  // Treating the broken file as missing would fall through to the login details and give 3. The
  // answer stays at the fallback instead, and is not stored.
  EXPECT_EQ(ds.typeOfUser("broken"), 2);
  writeInfo("broken", Value::dictionary({{"dedup", "off"}}));
  // Once the file can be read, its value is used, which would not happen if the 2 had been kept.
  EXPECT_EQ(ds.typeOfUser("broken"), 0);
}

TEST_F(UserDSAccount, KindFromTheFilesThatExist) {
  struct Case {
    const char* user;
    std::optional<platform::Value> info;
    std::optional<platform::Value> dedupSettings;
    std::optional<platform::Value> login;
    // The kind expected from the first request; the flag after it tells whether that kind is still
    // answered once the files are gone.
    long kind;
    bool cached;
  };
  using platform::Value;
  // The deduplication settings count only when enabled: "settings" becomes 1 in spite of its
  // "off", while "settingsoff" falls back to its "on" and becomes 2. In "infoplan" the account
  // information exists but says nothing of the kind; the login details are still not consulted, so
  // the answer is 0 and not 3.
  const std::vector<Case> cases = {
      {"on", Value::dictionary({{"dedup", "on"}}), std::nullopt, std::nullopt, 2, true},
      {"off", Value::dictionary({{"dedup", "off"}}), std::nullopt, std::nullopt, 0, true},
      {"settings", Value::dictionary({{"dedup", "off"}}), Value::dictionary({{"deduplicationEnabled", true}}),
       std::nullopt, 1, true},
      {"settingsoff", Value::dictionary({{"dedup", "on"}}), Value::dictionary({{"deduplicationEnabled", false}}),
       std::nullopt, 2, true},
      {"rsync", std::nullopt, std::nullopt, Value::dictionary({{"isQarn", false}}), 3, true},
      {"loginon", std::nullopt, std::nullopt, Value::dictionary({{"dedup", "on"}, {"isQarn", true}}), 2, true},
      {"qarnnone", std::nullopt, std::nullopt, Value::dictionary({{"isQarn", true}}), 0, false},
      {"odd", Value::dictionary({{"dedup", "maybe"}}), std::nullopt, std::nullopt, 0, false},
      // The kind kept for an rsync-protocol account; a "dedup" or a Qarn flag decides otherwise.
      {"keptrsync", Value::dictionary({{"isQarn", false}}), std::nullopt, std::nullopt, 3, true},
      {"keptrsyncdedup", Value::dictionary({{"isQarn", false}, {"dedup", "off"}}), std::nullopt, std::nullopt, 0, true},
      {"infoqarn", Value::dictionary({{"isQarn", true}}), std::nullopt, std::nullopt, 0, false},
      {"infoplan", Value::dictionary({{"plan_type", "Personal"}}), std::nullopt, Value::dictionary({{"isQarn", false}}), 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.info) writeInfo(c.user, *c.info);
    if (c.dedupSettings) {
      ASSERT_TRUE(platform::plist::writeFile(table.path(std::string("dedup/") + c.user + ".plist"), *c.dedupSettings));
    }
    if (c.login) writeLogin(c.user, *c.login);
    EXPECT_EQ(ds.typeOfUser(c.user), c.kind);
    // A cached kind survives the files going away.
    platform::fileio::removeFile(table.path(std::string("info/") + c.user + ".plist"));
    platform::fileio::removeFile(consoleHome + "/login/" + c.user + ".plist");
    // A kind that was not stored is worked out again without files and comes back as 2. The cases
    // marked as not cached all expect 0, so the change shows.
    EXPECT_EQ(ds.typeOfUser(c.user) == c.kind, c.cached);
  }
  EXPECT_FALSE(ds.shouldUpdateDedupType());  // lowered again after storing kind 1
}

TEST_F(UserDSAccount, AStoredKindChangesOnlyWhenUpdatesAreAllowed) {
  ds.setUserType(2, "u1");
  ds.setUserType(0, "u1");
  // The first value stored wins: the second call, with 0, has no effect until updates are allowed.
  EXPECT_EQ(ds.typeOfUser("u1"), 2);
  EXPECT_TRUE(ds.isDedupServerForUserName("u1"));
  ds.setShouldUpdateDedupType(true);
  ds.setUserType(0, "u1");
  EXPECT_EQ(ds.typeOfUser("u1"), 0);
  EXPECT_FALSE(ds.isDedupServerForUserName("u1"));
}

TEST_F(UserDSAccount, UnsafeUserNamesReadNoFiles) {
  writeInfo("u1", platform::Value::dictionary({{"dedup", "off"}}));
  // The name would lead back to the file just written, which says "off" and would give 0. Getting
  // 2 shows that the name was refused before any path was built from it.
  EXPECT_EQ(ds.typeOfUser("../info/u1"), 2);
}

TEST_F(UserDSAccount, StorageServerPortFromTheProfilesLastLoginDetails) {
  // The place is filled with the home folder of the profile, so each local account has its own
  // file.
  table.set("LastUserLoginDetailsFilePath", "%@/.plomar/last-login.plist");
  const std::string mike = table.makeHome("mike");
  table.makeHome("anna");
  platform::fileio::createDirectories(mike + "/.plomar");
  ASSERT_TRUE(platform::plist::writeFile(mike + "/.plomar/last-login.plist",
                                         platform::Value::dictionary({{"qarnsrvrport", "8443"}})));
  EXPECT_EQ(ds.getQarnSrvPort("mike"), "8443");
  EXPECT_EQ(ds.getQarnSrvPort("anna"), "443");    // no file
  EXPECT_EQ(ds.getQarnSrvPort("nohome"), "443");  // no such account
  // Not a plain account name, so it gets the default like an unknown account.
  EXPECT_EQ(ds.getQarnSrvPort(".."), "443");
  ASSERT_TRUE(platform::plist::writeFile(mike + "/.plomar/last-login.plist",
                                         platform::Value::dictionary({{"Username", "u1"}})));
  // The file was replaced after the first answer, so this also shows that the port is read anew on
  // each request.
  EXPECT_EQ(ds.getQarnSrvPort("mike"), "443");  // no "qarnsrvrport"

  // A table that names the file by its full path.
  table.set("LastUserLoginDetailsFilePath", table.path("last-login.plist"));
  ASSERT_TRUE(platform::plist::writeFile(table.path("last-login.plist"),
                                         platform::Value::dictionary({{"qarnsrvrport", "4437"}})));
  // The template has no place for a home folder, so the path is used as it stands; the file in
  // mike's home is not consulted.
  EXPECT_EQ(ds.getQarnSrvPort("mike"), "4437");
}

TEST_F(UserDSAccount, ComputerFolderNameFromTheStateFileElseTheMachineName) {
  table.set("MultiplePCStateFilePath", table.path("multi.plist"));
  // Fixes the fallback name, which otherwise comes from the machine that runs the test.
  ds.updateFactories([](UserDSFactories& f) { f.machineName = [] { return std::string("test-machine"); }; });
  EXPECT_EQ(ds.currentMPCNameForUser("u1"), "test-machine");
  ASSERT_TRUE(platform::plist::writeFile(
      table.path("multi.plist"),
      platform::Value::dictionary({{"u1", platform::Value::dictionary({{"MultipleMacFolderName", "Office Mac"}})}})));
  EXPECT_EQ(ds.currentMPCNameForUser("u1"), "Office Mac");
  // The fallback applies per user: the file now exists but has no entry for u2.
  EXPECT_EQ(ds.currentMPCNameForUser("u2"), "test-machine");
}

}  // namespace

// The restore manager: its argument sets, a run against engine-sim that completes exactly once,
// the tunnel rule for rsync-protocol accounts, and the staging folder that keeps the engine's
// writes away from links planted in the restore location.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "testing/operations/OperationsTestSupport.h"
#include "operations/RestoreRunForTesting.h"
#include "operations/RestoreStaging.h"
#include "testing/TestSupport.h"

namespace {

using namespace opstest;
using operations::NuberoOperationDataModel;
using operations::NuberoRestoreManager;
using operations::RestoreRunForTesting;

// Reduces an argument dictionary to its key names, so that a whole argument set is compared in one
// step and a missing option shows up as well as an extra one. The values are checked separately.
std::set<std::string> keysOf(const Value& v) {
  std::set<std::string> out;
  for (const auto& [k, _] : v.asDictionary()) out.insert(k);
  return out;
}

// Each test gets a fresh fixture with its own key table, temporary folder and account. Members are
// built in the order of their declaration, so dir has to stand before store, whose initializer
// takes its path; home stays empty until SetUp fills it.
class RestoreManager : public ::testing::Test {
 protected:
  // The simulator's store is named through an environment variable, which belongs to the whole
  // process, so the value left by an earlier test is overwritten here.
  void SetUp() override {
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    home = keys.makeHome("alice");
    // The capital letter matters: the tests expect svc in the server address and in the store's
    // folders, but an unchanged Svc in the restore location of the rsync case.
    user->setUserName("Svc");
    user->setQarnServerIP("127.0.0.1");
    // The two passwords differ so that a test can tell which of them reached the password file.
    // All three secrets share the mark XYZZY, so one search over the arguments finds a leak of any
    // of them.
    user->setEncodedPwd("pw-XYZZY1");
    user->setPassword("rs-XYZZY2");
    user->setEncodedPrivKey("key-XYZZY2");
    user->setPort("--port=443");
    user->setDeviceID("dev1");
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  std::string store = dir / "store";
  std::string home;
  std::shared_ptr<NuberoUserData> user = std::make_shared<NuberoUserData>();
};

// Builds the arguments without starting a restore and compares the full key set for five pairs of
// restore type and server type. The comparison is exact: an option added to the manager must also
// be added to the matching sets here.
TEST_F(RestoreManager, EachKindOfRestoreGetsTheArgumentSetOfItsCase) {
  const std::set<std::string> online0 = {"MCluPath", "MRelativeArgument", "MAddProgressArgument", "MEncodeArgument",
                                         "MPrivateKeyArgument", "MtempPathArgument", "MXmlOutputrgument",
                                         "MChkCancelArgument", "MUserAtServer", "MRestoreLocation",
                                         "MPasswordFileArgument", "MPortArgument", "MBandWidthArgument"};
  // Online dedup needs two keys more than a regular account, the device and the type; local dedup
  // further down adds the device alone.
  std::set<std::string> onlineDedup = online0;
  onlineDedup.insert({"MDeviceIdArgument", "MTypeArgument"});
  // Written out in full instead of derived from online0, because it drops the relative, encode,
  // private key, temporary path and bandwidth options and brings several of its own.
  const std::set<std::string> onlineRsync = {"MCluPath", "MProgressForRsyncArgument", "MV", "MT", "MCompress",
                                             "MBlockSize", "MXmlOutputrgument", "MChkCancelArgument",
                                             "MDeviceIdArgument", "MTypeArgument", "MUserAtServer", "MRestoreLocation",
                                             "MPasswordFileArgument", "MPortArgument"};
  const std::set<std::string> local0 = {"MCluPath", "MRelativeArgument", "MAddProgressArgument", "MEncodeArgument",
                                        "MPrivateKeyArgument", "MtempPathArgument", "MXmlOutputrgument",
                                        "MNoVersionArgument", "MNoAuthArgument", "MEncryptedFileOptionArgument",
                                        "MPortableArgument", "MMaskNameArgument", "MPortableDestinationArgument",
                                        "MUserAtServer", "MRestoreLocation", "MPasswordFileArgument", "MPortArgument",
                                        "MBandWidthArgument"};
  std::set<std::string> localDedup = local0;
  localDedup.insert("MDeviceIdArgument");
  // The type goes to the run and the server number to the operation. The location is the expected
  // MRestoreLocation for a restore to /r: regular accounts keep /r, dedup adds the computer name,
  // giving /r/Mac/, and rsync without a computer name falls back to the user name, giving /r/Svc/.
  struct Case {
    const char* name;
    int type, server;
    std::set<std::string> keys;
    std::string location;
  } cases[] = {
      {"online, regular", 2, 0, online0, "/r"},
      {"online, dedup", 2, 2, onlineDedup, "/r/Mac/"},
      {"online, rsync protocol without a computer name", 2, 3, onlineRsync, "/r/Svc/"},
      {"local, regular", 3, 0, local0, "/r"},
      {"local, dedup", 3, 2, localDedup, "/r/Mac/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account object is shared by all five cases, so the name has to be set in both
    // directions: emptied for rsync and put back for the case after it.
    user->setMpcName(c.server == 3 ? "" : "Mac");
    RestoreRunForTesting run(user, "alice", c.type, 2, "/r");
    run.op->setServerType(c.server);
    user->setIsSSL(false);
    run.manager->setRestoreArguments();
    const Value args = run.manager->opEngineArguments();
    EXPECT_EQ(keysOf(args), c.keys);
    EXPECT_EQ(args["MRestoreLocation"].asString(), c.location);
    // The engine reads the pause mark from the operation's throttle file (rsync reads none).
    if (c.server != 3) {
      EXPECT_EQ(args["MBandWidthArgument"].asString(), "--bw-file=" + run.manager->bandwidthThrottleEngineFilePath());
    }
    // The secrets travel in root-only files, never in the options themselves.
    for (const auto& [k, v] : args.asDictionary()) {
      EXPECT_EQ(v.asString().find("XYZZY"), std::string::npos) << k;
    }
    // The key comparison above does not end the test when it fails, so this guard keeps a set
    // without the option from being read as if it had one.
    if (args.contains("MPasswordFileArgument")) {
      // Cutting off the option name leaves the bare path of the file, whose contents are then
      // compared with the password expected for this server type.
      const std::string file = args["MPasswordFileArgument"].asString().substr(std::string("--password-file=").size());
      // rsync takes the plain account password from its own file.
      EXPECT_EQ(platform::fileio::readFile(file).value_or(""), c.server == 3 ? "rs-XYZZY2" : "pw-XYZZY1");
    }
    // The address is the same in all five cases: the user name in lower case, the server and the
    // home module.
    EXPECT_EQ(run.manager->getUserAtServerArgument(), "svc@127.0.0.1::home");
  }
}

// Covers both kinds of item in one request: a file given by name and a folder whose contents have
// to be searched for first.
TEST_F(RestoreManager, ARestoreOfFilesAndAFolderCompletesOnceWithTheFilesInPlace) {
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/home/Mac/a/one.txt", "1"));
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/home/Mac/b/sub/two.txt", "22"));
  user->setDeviceID("");  // a regular account: its searches name no device
  const std::string target = home + "/R";
  ASSERT_TRUE(platform::fileio::createDirectories(target));
  RestoreRunForTesting run(user, "alice", 2, 2, target);
  run.manager->setEngineTimings(EngineRunTimings::all(std::chrono::milliseconds(10)));
  // Despite its name, restoreSetSize carries the items themselves, each a dictionary with a path
  // and a type.
  run.start(Value::dictionary(
      {{"profileName", "alice"},
       {"operationData",
        Value::dictionary({{"restoreSetSize", Value::array({Value::dictionary({{"FileName", "/Mac/a/one.txt"}, {"FileType", "File"}}),
                                                            Value::dictionary({{"FileName", "/Mac/b"}, {"FileType", "Folder"}})})}})}}));
  ASSERT_TRUE(run.waitForCompletion());
  // The main loop runs on for 100 ms after the completion, so that a second completion would still
  // arrive and turn statuses into a list of two entries.
  platform::runMainLoopFor(std::chrono::milliseconds(100));
  ASSERT_EQ(run.statuses, (std::vector<int>{0})) << platform::json::serialize(run.lastData);
  // The file given by name lands directly in the target, without the Mac/a above it, while the
  // folder keeps its own name b and the tree below it.
  EXPECT_EQ(plomartest::readWholeFile(target + "/one.txt"), "1");
  EXPECT_EQ(plomartest::readWholeFile(target + "/b/sub/two.txt"), "22")
      << platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("");
  // The two are one.txt, named in the request, and two.txt, found in the folder; the folder itself
  // is not counted.
  EXPECT_EQ(run.lastData["statsData"]["fileCountConsideredForEngine"].asInt(), 2);
  // The working folders go unless they are to be kept.
  EXPECT_FALSE(platform::fileio::exists(run.manager->pathForOperationFolder()));
  EXPECT_FALSE(platform::fileio::exists(run.manager->stagingFolder()));
}

TEST_F(RestoreManager, AStopDuringTheEngineRunsEndsTheRestoreOnceAsCancelled) {
  user->setDeviceID("");
  // Forty files, together with the 50 ms delay set below, give the stop time to arrive while the
  // engine is still at work.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/home/Mac/big/f" + std::to_string(i), "x"));
  ::setenv("ENGINE_SIM_SLOW_MS", "50", 1);
  const std::string target = home + "/R";
  ASSERT_TRUE(platform::fileio::createDirectories(target));
  RestoreRunForTesting run(user, "alice", 2, 2, target);
  run.manager->setEngineTimings(EngineRunTimings::all(std::chrono::milliseconds(10)));
  run.start(Value::dictionary(
      {{"profileName", "alice"},
       {"operationData",
        Value::dictionary({{"restoreSetSize", Value::array({Value::dictionary({{"FileName", "/Mac/big"}, {"FileType", "Folder"}})})}})}}));
  // The restore moves on while the main loop runs, so the wait is cut into 5 ms slices. The
  // deadline ends it if no engine is ever launched.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (run.manager->enginesController()->numberOfEnginesLaunched() == 0 && std::chrono::steady_clock::now() < deadline) {
    platform::runMainLoopFor(std::chrono::milliseconds(5));
  }
  // Without a launched engine the cancel would exercise a different path and the test would prove
  // nothing about a running one, so this check is fatal.
  ASSERT_GT(run.manager->enginesController()->numberOfEnginesLaunched(), 0);
  run.manager->cancelOperation();
  ASSERT_TRUE(run.waitForCompletion());
  // Engines that are being stopped may still report late. The extra 200 ms give such a report time
  // to show up as a second status beside the 3 for cancelled.
  platform::runMainLoopFor(std::chrono::milliseconds(200));
  ::unsetenv("ENGINE_SIM_SLOW_MS");
  EXPECT_EQ(run.statuses, (std::vector<int>{3}));
}

TEST_F(RestoreManager, AnRsyncRestoreWhoseTunnelCannotStartFailsInsteadOfGoingOutInPlainText) {
  const std::string target = home + "/R";
  ASSERT_TRUE(platform::fileio::createDirectories(target));
  // A path with no program behind it makes the start of the tunnel fail.
  keys.set("SchedulerSTunnelPath", keys.path("no-such-tunnel-program"));
  RestoreRunForTesting run(user, "alice", 2, 2, target);
  // Server type 3 selects the rsync protocol. The request below names no items, and the expected
  // message shows that the run ends because of the tunnel and not because of an empty list.
  run.op->setServerType(3);
  run.start(Value::dictionary({{"profileName", "alice"}}));
  ASSERT_TRUE(run.waitForCompletion());
  ASSERT_EQ(run.statuses, (std::vector<int>{2}));
  EXPECT_EQ(run.lastData["errorData"]["errorDescription"].asString(), NuberoRestoreManager::kTunnelUnavailable);
}

TEST_F(RestoreManager, AnEmptyRestoreSetFailsWithNoFilesToRestore) {
  const std::string target = home + "/R";
  ASSERT_TRUE(platform::fileio::createDirectories(target));
  RestoreRunForTesting run(user, "alice", 2, 2, target);
  // The array is present but empty. The run has to end as failed, status 2, and not as a success
  // with zero files.
  run.start(Value::dictionary({{"profileName", "alice"}, {"operationData", Value::dictionary({{"restoreSetSize", Value::array()}})}}));
  ASSERT_TRUE(run.waitForCompletion());
  ASSERT_EQ(run.statuses, (std::vector<int>{2}));
  EXPECT_EQ(run.lastData["errorData"]["errorDescription"].asString(), "Reason: There are no files to restore");
}

TEST_F(RestoreManager, ARestoreFolderOnlyRootMayWriteFailsTheStartCheckOfAPlainAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
  // Opens the folders above the home, so that the plain account can reach it and the start check
  // fails for the target folder and for no other reason.
  for (const std::string& p : {keys.path(""), keys.homeRoot()}) ::chmod(p.c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string target = home + "/RootsFolder";
  ASSERT_TRUE(platform::fileio::createDirectories(target, 0755));  // made in the home, it went to the home's owner
  // With owner root and mode 0755 the account can enter and read the folder but not write to it.
  // The test process is root and could write there itself, so the expected failure shows that the
  // check goes by the account's rights.
  ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
  RestoreRunForTesting run(user, "alice", 2, 2, target);
  run.start(Value::dictionary({{"profileName", "alice"}}));
  ASSERT_TRUE(run.waitForCompletion());
  ASSERT_EQ(run.statuses, (std::vector<int>{2}));
  EXPECT_EQ(run.lastData["errorData"]["errorDescription"].asString(), "The destination folder selected does not have write permission");
}

// The location holds two links to places outside it, one folder with a file of the account's own,
// and a folder whose name clashes with a restored file. One merge then has to treat each of them
// by its own rule.
TEST(RestoreStaging, LinksPlantedInTheRestoreLocationAreReplacedNeverWrittenThroughAndTheAccountsItemsStay) {
  plomartest::TempDir dir;
  const std::string location = dir / "home/R";
  const std::string outside = dir / "outside";
  ASSERT_TRUE(platform::fileio::createDirectories(location));
  ASSERT_TRUE(plomartest::writeWholeFile(outside + "/notes.txt", "precious"));
  // One link stands where a restored folder will go, the other where a restored file will go.
  // Writing through either of them would change outside/notes.txt.
  ASSERT_EQ(::symlink(outside.c_str(), (location + "/Docs").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/notes.txt").c_str(), (location + "/notes.txt").c_str()), 0);
  ASSERT_TRUE(plomartest::writeWholeFile(location + "/Old/keep.txt", "mine"));
  ASSERT_TRUE(plomartest::writeWholeFile(location + "/Clash/inside.txt", "the account's folder"));

  const std::string staging = operations::makeRestoreStaging(location);
  ASSERT_FALSE(staging.empty());
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  // Mode 0700 keeps other accounts out of the staging folder while the engine's files lie in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(plomartest::writeWholeFile(staging + "/Docs/notes.txt", "restored doc"));
  ASSERT_TRUE(plomartest::writeWholeFile(staging + "/notes.txt", "restored notes"));
  ASSERT_TRUE(plomartest::writeWholeFile(staging + "/Old/new.txt", "new"));
  // A file in staging meets a folder of the same name in the location. Replacing the folder would
  // lose inside.txt, so this is the one item expected to stay out.
  ASSERT_TRUE(plomartest::writeWholeFile(staging + "/Clash", "a restored file of that name"));
  // Only root can give files to another owner, so a run as root uses the unprivileged id 65534 and
  // any other run keeps its own ids.
  const uid_t who = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  // The location and what it holds are the account's, the way to it open.
  for (const std::string& p : {location, location + "/Old", location + "/Old/keep.txt", location + "/Clash",
                               location + "/Clash/inside.txt", location + "/Docs", location + "/notes.txt"})
    ::lchown(p.c_str(), who, group);
  for (const std::string& p : {dir.path(), dir / "home"}) ::chmod(p.c_str(), 0755);
  // Everything arrives but the file that would replace the account's folder.
  std::vector<operations::RestoreItemLeftOut> leftOut;
  // The result is false as soon as one item is left out, although the others arrive; the list
  // tells which one it was, by its path relative to the staging folder.
  EXPECT_FALSE(operations::mergeRestoreStaging(staging, location, platform::AccountRights{who, group, {group}}, &leftOut));
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(leftOut[0].path, "Clash");
  EXPECT_EQ(plomartest::readWholeFile(location + "/Clash/inside.txt"), "the account's folder");

  EXPECT_EQ(plomartest::readWholeFile(outside + "/notes.txt"), "precious");
  // lstat looks at the entry itself. With stat, a link left in place would pass for the folder it
  // points to.
  EXPECT_EQ(::lstat((location + "/Docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, who);
  EXPECT_EQ(plomartest::readWholeFile(location + "/Docs/notes.txt"), "restored doc");
  EXPECT_EQ(::lstat((location + "/notes.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, who);
  EXPECT_EQ(plomartest::readWholeFile(location + "/notes.txt"), "restored notes");
  EXPECT_EQ(plomartest::readWholeFile(location + "/Old/keep.txt"), "mine");
  EXPECT_EQ(plomartest::readWholeFile(location + "/Old/new.txt"), "new");
  // The staging folder goes even when an item was left out, so a restored file that could not be
  // merged is not kept there.
  EXPECT_FALSE(platform::fileio::exists(staging));
}

// A restored folder new to the location moves at once: the whole tree below it, folders of many
// folders at every depth, arrives the account's own, with the engine's modes and contents.
TEST(RestoreStaging, ARestoredTreeOfManyFoldersArrivesWholeAndEveryItemInItIsTheAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
  constexpr uid_t kAccount = 65534;
  plomartest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string location = dir / "home";
  ASSERT_TRUE(platform::fileio::createDirectories(location));
  ::chown(location.c_str(), kAccount, kAccount);
  const std::string staging = operations::makeRestoreStaging(location);
  ASSERT_FALSE(staging.empty());
  // Makes 38 files: four in each of the nine d folders, one in data and one beside it. With Mac,
  // data, the nine d and the 27 e folders the tree has 76 items.
  std::vector<std::string> items;
  for (int a = 0; a < 9; ++a) {
    for (int b = 0; b < 3; ++b) items.push_back("Mac/data/d" + std::to_string(a) + "/e" + std::to_string(b) + "/f.txt");
    items.push_back("Mac/data/d" + std::to_string(a) + "/top.txt");
  }
  items.push_back("Mac/data/loose.txt");
  items.push_back("Mac/beside.txt");
  for (const std::string& item : items) ASSERT_TRUE(plomartest::writeWholeFile(staging + "/" + item, "restored " + item));
  // Two unusual modes, one on a file and one on a folder, let the test see whether the merge keeps
  // the modes found in staging or gives out its own.
  ASSERT_EQ(::chmod((staging + "/Mac/data/d4/top.txt").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((staging + "/Mac/data/d5").c_str(), 0750), 0);

  std::vector<operations::RestoreItemLeftOut> leftOut;
  EXPECT_TRUE(operations::mergeRestoreStaging(staging, location, platform::AccountRights{kAccount, kAccount, {kAccount}},
                                              &leftOut));
  EXPECT_TRUE(leftOut.empty());
  std::set<std::string> folders;
  for (const std::string& item : items) {
    EXPECT_EQ(plomartest::readWholeFile(location + "/" + item), "restored " + item) << item;
    // Collects each folder above the file. Mac/data/d0/e1/f.txt yields Mac, Mac/data, Mac/data/d0
    // and Mac/data/d0/e1; the set drops the repeats.
    for (std::size_t slash = item.find('/'); slash != std::string::npos; slash = item.find('/', slash + 1))
      folders.insert(item.substr(0, slash));
  }
  // From here on the set holds files as well as folders, so the ownership check below covers both.
  for (const std::string& item : items) folders.insert(item);
  for (const std::string& item : folders) {
    struct stat st {};
    ASSERT_EQ(::lstat((location + "/" + item).c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_uid, kAccount) << item;
    EXPECT_EQ(st.st_gid, kAccount) << item;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((location + "/Mac/data/d4/top.txt").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so an extra bit picked up on the
  // way would also fail the test.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::lstat((location + "/Mac/data/d5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(platform::fileio::exists(staging));
}

}  // namespace

namespace {

// What the account itself could not put in place stays out and is named: another account's file
// in a sticky folder, anything for an unknown account, anything in a location the account reaches
// only through another account's private folder.
TEST(RestoreStaging, OnlyWhatTheAccountCouldPutThereItselfArrivesAndTheRestIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
  constexpr uid_t kAccount = 65534;
  constexpr uid_t kOther = 64000;
  const platform::AccountRights account{kAccount, 65534, {65534}};
  // arrived and leftOut together name the three staged items, so no item goes unchecked. An empty
  // who stands for an account whose rights are not known.
  struct Case {
    const char* name;
    mode_t locationMode;
    bool behindAnotherAccount;
    std::optional<platform::AccountRights> who;
    std::vector<std::string> arrived;
    std::vector<std::string> leftOut;
  } cases[] = {
      {"a sticky shared folder", 01777, false, account, {"new.txt", "sub/inner.txt"}, {"theirs.txt"}},
      {"a plain shared folder", 0777, false, account, {"new.txt", "sub/inner.txt", "theirs.txt"}, {}},
      {"an unknown account", 01777, false, std::nullopt, {}, {"new.txt", "sub/inner.txt", "theirs.txt"}},
      {"behind another account's folder", 0777, true, account, {}, {"new.txt", "sub/inner.txt", "theirs.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plomartest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string location = dir / "shared";
    // The folder above the location belongs to another account with mode 0700. The location itself
    // is open to everybody, so what stops the account is the way to it.
    if (c.behindAnotherAccount) {
      ASSERT_TRUE(platform::fileio::createDirectories(dir / "theirs"));
      ::chown((dir / "theirs").c_str(), kOther, kOther);
      ::chmod((dir / "theirs").c_str(), 0700);
      location = dir / "theirs/shared";
    }
    // This write also brings the location itself into being, so the mode of the location can be
    // set only after it.
    ASSERT_TRUE(plomartest::writeWholeFile(location + "/theirs.txt", "another account's"));
    ::chown((location + "/theirs.txt").c_str(), kOther, kOther);
    ::chmod(location.c_str(), c.locationMode);
    const std::string staging = operations::makeRestoreStaging(location);
    ASSERT_FALSE(staging.empty());
    // theirs.txt exists in the location already and belongs to the other account. In a sticky
    // folder only the owner of the file or of the folder, or root, may replace it; in a plain 0777
    // folder whoever can write there may.
    for (const char* item : {"new.txt", "sub/inner.txt", "theirs.txt"})
      ASSERT_TRUE(plomartest::writeWholeFile(staging + "/" + item, std::string("restored ") + item));
    std::vector<operations::RestoreItemLeftOut> leftOut;
    EXPECT_EQ(operations::mergeRestoreStaging(staging, location, c.who, &leftOut), c.leftOut.empty());
    std::vector<std::string> named;
    for (const auto& item : leftOut) named.push_back(item.path);
    // The expected lists are in alphabetical order. Sorting keeps the test independent of the
    // order in which the merge meets the items.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, c.leftOut);
    for (const std::string& item : c.arrived) {
      EXPECT_EQ(plomartest::readWholeFile(location + "/" + item), "restored " + item) << item;
      struct stat st {};
      ASSERT_EQ(::lstat((location + "/" + item).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kAccount) << item;
    }
    // An item left out must leave no trace: theirs.txt keeps its old contents, and the two new
    // names must not exist.
    for (const std::string& item : c.leftOut) {
      if (item == "theirs.txt") EXPECT_EQ(plomartest::readWholeFile(location + "/theirs.txt"), "another account's");
      else EXPECT_FALSE(platform::fileio::exists(location + "/" + item)) << item;
    }
    EXPECT_FALSE(platform::fileio::exists(staging));
  }
}

}  // namespace

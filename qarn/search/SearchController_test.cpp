// The account search against the engine stand-in (its store plays the server, filled by real
// backup and delete runs) and against real destination indexes in a temporary folder.

#include "qarn/search/SearchController.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "foundation/accounts/ClientUser.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "testing/index_db/IndexTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/RsyncDaemon.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Value;
using qarntest::SearchEvents;

// Users of this file (the registry keeps a user's kind for the process).
const char* kDedupUser = "searchanna";
const char* kPlainUser = "searchbob";
// Backups pass this id as --device-id and the Recorder reports it as the delegate's device, so a
// search looks where the files were stored. A test that needs another device changes the
// Recorder's field, not this constant.
const char* kDevice = "dev1";

// Delegate that writes down each callback as an event, in the order of arrival, so that a test can
// compare the whole sequence afterwards. The plain fields at the end are the answers the
// controller gets when it asks its delegate what kind of restore this is; set them before the
// search starts.
class Recorder : public SearchControllerDelegateProtocol {
 public:
  void searchDidStart(SearchController& c) override {
    events.add({"start", {}, {}});
    // The event is stored before the hook runs, so a cancel made inside the hook is recorded after
    // "start" and not before it.
    if (onStart) onStart(c);
  }
  void searchDidReceiveData(const Array& records, SearchController& c) override {
    events.add({"data", records, {}});
    if (onData) onData(c);
  }
  void searchDidFinishSuccessfully(SearchController&) override { events.add({"finish", {}, {}}); }
  void searchDidFailWithError(const std::string& error, SearchController&) override {
    events.add({"fail", {}, error});
  }
  void searchDidCancel(SearchController&) override { events.add({"cancel", {}, {}}); }
  std::string deviceId() const override { return device; }
  bool isSnapShot() const override { return snapshot; }
  std::string snapShotEndDate() const override { return snapshotEnd; }
  bool delegateIsDedupTrashRestore() const override { return trash; }
  bool delegateIsSnapShot() const override { return snapshot; }
  void setMIsDBConnectionFailed(bool v) override { dbConnectionFailed = v; }

  SearchEvents events;
  std::function<void(SearchController&)> onStart, onData;
  std::string device = kDevice;
  bool snapshot = false, trash = false;
  std::string snapshotEnd;
  // Atomic because the callbacks can come from a search thread while the test thread reads the
  // flag.
  std::atomic<bool> dbConnectionFailed{false};
};

// The encoded password is the same text that SetUp writes into the file the backups use, so
// searches and backups present the same one. The port is kept as a whole option, "--port=443", and
// turns up in that form in the expected argument lists.
std::shared_ptr<ClientUser> account(const std::string& name) {
  auto u = std::make_shared<ClientUser>();
  u->setUserName(name);
  u->setEncodedPwd("encoded-password");
  u->setEncodedPvtKey("encoded-key");
  u->setPort("--port=443");
  u->setQarnServerIP("storage.test");
  u->setServerIP("127.0.0.1");
  return u;
}

// Each test gets its own temporary folder with the engine's store, the source files and the lists
// inside it, so nothing backed up by one test is visible to the next. Members are destroyed in
// reverse order: the environment settings go before the folder they point into.
class SearchControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDS::userDsObject().setUserType(1, kDedupUser);
    UserDS::userDsObject().setUserType(0, kPlainUser);
    env_.set("ENGINE_SIM_STORE", dir_ / "store");
    // Settings left in the calling shell would otherwise change the runs of every test, including
    // the backups that only prepare the store.
    for (const char* k : {"ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_EXIT_STATUS",
                          "ENGINE_SIM_SLOW_MS", "ENGINE_SIM_RSYNC_PORT", "ENGINE_SIM_FAIL_FIRST",
                          "ENGINE_SIM_FAIL_FIRST_AFTER", "ENGINE_SIM_FAULT_AFTER", "ENGINE_SIM_ARGS_LOG"})
      env_.unset(k);
    ASSERT_TRUE(plomartest::writeWholeFile(dir_ / "pw", "encoded-password"));
    src_ = dir_ / "src";
  }

  // Writing the same relative path again replaces the content, which is how a test makes a new
  // version before the next backup. An mtime of 0 means the file keeps the time at which it was
  // written; any other value is set as whole seconds since the epoch.
  std::string write(const std::string& rel, const std::string& bytes, std::int64_t mtime = 0) {
    const std::string path = src_ + "/" + rel;
    EXPECT_TRUE(plomartest::writeWholeFile(path, bytes));
    if (mtime) {
      const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    return path;
  }
  std::string listFile(const std::vector<std::string>& lines) {
    // The counter gives every list a new name, list-1, list-2 and so on, so a later run never
    // overwrites the list of an earlier one.
    const std::string path = dir_ / ("list-" + std::to_string(++lists_));
    EXPECT_TRUE(plomartest::writeWholeFile(path, platform::text::join(lines, "\n")));
    return path;
  }
  // Only the dedup account addresses a device. For any other user the result is empty and the
  // callers' loops add no option.
  std::vector<std::string> device(const std::string& user) const {
    return user == kDedupUser ? std::vector<std::string>{std::string("--device-id=") + kDevice}
                              : std::vector<std::string>{};
  }
  // Backs the files up for the user the way the engine stores them.
  void backup(const std::string& user, const std::vector<std::string>& paths) {
    // With --relative and "/" as the source, a file is stored under its full local path below
    // MyMac, which is the form remote() builds. The source and the destination must remain the
    // last two arguments, after the device option.
    std::vector<std::string> args = {"--files-from=" + listFile(paths), "--o=" + (dir_ / "b.out"),
                                     "--e=" + (dir_ / "b.err"), "--relative", "--xml-output",
                                     "--password-file=" + (dir_ / "pw")};
    for (const std::string& d : device(user)) args.push_back(d);
    args.insert(args.end(), {"/", "--port=443", user + "@storage.test::home/MyMac"});
    // A fatal check leaves only this helper, not the test that called it; the test goes on and
    // fails later on its own checks.
    ASSERT_EQ(qarntest::runEngine(args), 0) << plomartest::readWholeFile(dir_ / "b.err");
  }
  void remove(const std::string& user, const std::string& path) {
    // Here the listed path carries the /MyMac prefix itself, because the destination is "home/"
    // and not "home/MyMac" as in a backup.
    std::vector<std::string> args = {"--delete-items", "--no-relative", "--password-file=" + (dir_ / "pw"),
                                     "--files-from=" + listFile({"/MyMac" + path}), "--xml-output", "--port=443"};
    for (const std::string& d : device(user)) args.push_back(d);
    args.push_back(user + "@storage.test::home/");
    ASSERT_EQ(qarntest::runEngine(args), 0);
  }
  std::string remote(const std::string& local) const { return "/MyMac" + local; }

  // The controller is given a plain pointer to the recorder, so the recorder has to live longer.
  // Tests declare it first, and the root is passed on as it stands: callers supply the /MyMac
  // prefix and the closing slash.
  std::unique_ptr<SearchController> engineSearch(Recorder& r, const std::string& user, const std::string& root) {
    auto c = std::make_unique<SearchController>(account(user));
    c->setDelegate(&r);
    c->setExecutorPath(ENGINE_SIM_PATH);
    c->setPathRoot(root);
    return c;
  }

  plomartest::TempKeyTable keys_;
  plomartest::TempDir dir_{"qarn-search"};
  qarntest::ScopedEnv env_;
  std::string src_;
  int lists_ = 0;
};

// The store of the first test: a file in three versions, a deleted file, a sub-folder and
// hostile names, for both accounts.
TEST_F(SearchControllerTest, AFolderSearchGivesTheFilesOfEachRestoreKindAndNeverAFolder) {
  // The listing travels as XML, so these names hold quotes, tag characters, a literal "&amp;" that
  // must come back as those five characters, brackets, and bytes that are not valid UTF-8 next to
  // a name that is.
  const std::vector<std::string> hostile = {"quote\" and ' <x> &amp;.txt", "brackets ]] and ]", "cost $5: total",
                                            "r\xe9sum\xe9 \xff.txt", "caf\xc3\xa9.txt"};
  // The snapshot end used below, 1715000000, falls between the second and the third of these
  // times.
  const std::int64_t times[] = {1700000000, 1710000000, 1720000000};
  for (const std::string user : {kDedupUser, kPlainUser}) {
    // One backup per content: three runs store report.txt as versions 1, 2 and 3, each with its
    // own modification time. Writing all three before a single backup would leave one version.
    for (int v = 0; v < 3; ++v) backup(user, {write("docs/report.txt", "version " + std::to_string(v + 1), times[v])});
    std::vector<std::string> others = {write("docs/gone.txt", "deleted later"), write("docs/sub/b.txt", "below")};
    for (const std::string& name : hostile) others.push_back(write("docs/" + name, "odd"));
    backup(user, others);
    // The file has to be backed up first and deleted afterwards; only then does the store hold it
    // as an item in the trash.
    remove(user, src_ + "/docs/gone.txt");
  }
  const std::string docs = remote(src_ + "/docs");
  std::set<std::string> current = {docs + "/report.txt", docs + "/sub/b.txt"};
  for (const std::string& name : hostile) current.insert(docs + "/" + name);

  struct Case {
    const char* what;
    const char* user;
    bool trash, snapshot;
    // An empty map is a marker for "all current files" and is filled in by the loop below. The
    // names are full remote paths.
    std::map<std::string, std::pair<std::string, std::string>> expected;  // name -> {version, in trash}
  } cases[] = {
      {"plain account", kPlainUser, false, false, {}},
      {"dedup account", kDedupUser, false, false, {}},
      {"dedup trash restore", kDedupUser, true, false, {{docs + "/gone.txt", {"1", "1"}}}},
      {"dedup snapshot up to the second version", kDedupUser, false, true,
       {{docs + "/report.txt_HVVER002", {"2", "0"}}}},
  };
  for (Case& c : cases) {
    // Only report.txt was backed up more than once, so it is expected as version 3 and every other
    // file as version 1, none of them in the trash.
    if (c.expected.empty())
      for (const std::string& name : current) c.expected[name] = {name == docs + "/report.txt" ? "3" : "1", "0"};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.trash = c.trash;
    r.snapshot = c.snapshot;
    // Set for each case, but it should matter only where the snapshot flag is on. There version 2
    // of report.txt (1710000000) is the newest before the end, and version 3 (1720000000) is too
    // late. The other files carry the time of the test run, which is later still, so they are not
    // expected.
    r.snapshotEnd = "1715000000";
    auto search = engineSearch(r, c.user, docs + "/");
    search->startSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    EXPECT_EQ(r.events.end(), "finish") << r.events.error();
    EXPECT_EQ(r.events.kinds().front(), "start");
    std::map<std::string, Value> got = r.events.records();
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (const auto& [name, record] : got) {
      seen[name] = {record["VersionInfo"].asString(), record["InTrash"].asString()};
      EXPECT_FALSE(record["FileSize"].asString().empty()) << name;
      EXPECT_FALSE(record["FileModificationDate"].asString().empty()) << name;
      EXPECT_FALSE(record["RefId"].asString().empty()) << name;
    }
    EXPECT_EQ(seen, c.expected);
    // The map above is keyed by name and would hide a file sent twice; the record count does not,
    // so the controller's own count is compared with that.
    EXPECT_EQ(search->FileCount(), r.events.recordCount());
    // The path can still be asked for after the search, but the folder itself must be gone by the
    // time the end is reported.
    EXPECT_FALSE(search->searchFolderPath().empty());
    EXPECT_FALSE(fs::exists(search->searchFolderPath()));
  }
}

TEST_F(SearchControllerTest, EachRestoreKindRunsTheEngineWithItsOptionsInOrder) {
  backup(kDedupUser, {write("a.txt", "a")});
  backup(kPlainUser, {write("a.txt", "a")});
  // The options shared by every kind except the snapshot, whose list is written out in full
  // because it has --all in place of the early --case, puts --case after --proxy= and has no
  // --search.
  const std::string head[] = {"--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v(std::begin(head), std::end(head));
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::string dev = std::string("--device-id=") + kDevice;
  // The double slash is expected: "home/" is followed by a root that itself begins with "/MyMac".
  const std::string srcOf = "@storage.test::home//MyMac" + src_ + "/";
  struct Case {
    const char* what;
    const char* user;
    bool folderVersion, trash, snapshot;
    std::vector<std::string> expected;  // "PWD" and "KEY" stand for the secret file options
  } cases[] = {
      {"folder version, dedup", kDedupUser, true, false, false,
       with({"--file", "--prv-versions=7", "--proxy=", "PWD", "KEY", dev, "--port=443", kDedupUser + srcOf})},
      {"folder version, plain", kPlainUser, true, false, false,
       with({"--file", "--prv-versions=7", "--proxy=", "PWD", "KEY", "--port=443", kPlainUser + srcOf})},
      {"dedup trash", kDedupUser, false, true, false,
       with({"--trash", "--proxy=", "PWD", "KEY", dev, "--port=443", kDedupUser + srcOf})},
      {"dedup snapshot", kDedupUser, false, false, true,
       {"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0",
        "--snapshot-edate=1800000000", "--proxy=", "--case", "PWD", "KEY", dev, "--port=443", kDedupUser + srcOf}},
      {"dedup", kDedupUser, false, false, false,
       with({"--proxy=", "PWD", "KEY", dev, "--port=443", kDedupUser + srcOf})},
      {"plain, trash and snapshot asked of a plain account", kPlainUser, false, true, true,
       with({"--proxy=", "PWD", "KEY", "--port=443", kPlainUser + srcOf})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.trash = c.trash;
    r.snapshot = c.snapshot;
    r.snapshotEnd = "1800000000";
    auto search = engineSearch(r, c.user, "/MyMac" + src_ + "/");
    // The version number is set in all cases, yet --prv-versions=7 is expected only where this
    // flag is true. A version left over on the controller must not change the other kinds of
    // search.
    search->setIsFolderVersionRestore(c.folderVersion);
    search->setFolderVersion(7);
    search->startSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    std::vector<std::string> args = search->lastArguments();
    // Taken by reference, so the secret options are replaced in place. Their file paths are not
    // known beforehand, and the fixed words PWD and KEY let the whole list, order included, be
    // compared at once.
    for (std::string& a : args) {
      // The secrets stand there only as owner-only files.
      for (const auto& [option, name] : {std::pair{"--password-file=", "PWD"}, std::pair{"--pvt-key=", "KEY"}}) {
        if (!platform::text::startsWith(a, option)) continue;
        EXPECT_NE(a, std::string(option) + "encoded-password");
        a = name;
      }
    }
    EXPECT_EQ(args, c.expected);
  }
}

TEST_F(SearchControllerTest, OnlyACleanEndWithoutAFailurePhraseCountsAsSuccess) {
  // The second name contains a failure phrase on purpose. It is part of the listing in the clean
  // case, so a search that looked for phrases in the file names would fail there.
  backup(kDedupUser, {write("docs/a.txt", "a"), write("docs/invalid device id.txt", "a name, not a verdict")});
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string engine;
    const char* end;
    std::string error;  // the failure text it gives ("" for any)
  } cases[] = {
      {"a clean run, whose names hold a failure phrase", {}, ENGINE_SIM_PATH, "finish", ""},
      {"the engine's own error", {{"ENGINE_SIM_ERROR_TEXT", "nbqarn error: bad option"}}, ENGINE_SIM_PATH, "fail",
       "nbqarn error: bad option"},
      {"an unknown device", {{"ENGINE_SIM_ERROR_TEXT", "Invalid Device ID"}}, ENGINE_SIM_PATH, "fail",
       "Invalid Device ID"},
      {"a removed device", {{"ENGINE_SIM_ERROR_TEXT", "device is deleted/removed."}}, ENGINE_SIM_PATH, "fail", ""},
      {"no device information", {{"ENGINE_SIM_ERROR_TEXT", "Failed to get the device information"}}, ENGINE_SIM_PATH,
       "fail", ""},
      {"a wrong key", {{"ENGINE_SIM_ERROR_TEXT", "encryption verification failed"}}, ENGINE_SIM_PATH, "fail", ""},
      {"an engine that ends in failure without a word", {{"ENGINE_SIM_EXIT_STATUS", "3"}}, ENGINE_SIM_PATH, "fail",
       SearchController::kNotReached},
      {"an engine that cannot start", {}, dir_ / "no-such-engine", "fail", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own scope of settings, so an error text does not reach the next one. The
    // case with exit status 3 depends on this, since it must end without any text.
    qarntest::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    Recorder r;
    auto search = engineSearch(r, kDedupUser, "/MyMac" + src_ + "/docs/");
    // Replaces the path that engineSearch has set; it has to happen before the start.
    search->setExecutorPath(c.engine);
    search->startSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    EXPECT_EQ(r.events.end(), c.end) << r.events.error();
    if (std::string(c.end) == "fail") {
      EXPECT_FALSE(r.events.error().empty());
      if (!c.error.empty()) {
        // A substring is enough, so the reported error may hold more than the engine's text.
        EXPECT_NE(r.events.error().find(c.error), std::string::npos) << r.events.error();
      }
    } else {
      EXPECT_EQ(r.events.records().count("/MyMac" + src_ + "/docs/invalid device id.txt"), 1u);
    }
    EXPECT_FALSE(search->isRunning());
  }
}

TEST_F(SearchControllerTest, AFolderWithNothingToRestoreStillEndsTheSearch) {
  backup(kDedupUser, {write("docs/a.txt", "a")});
  Recorder r;
  // Nothing was ever written below this folder, so the engine has no file to list for it.
  auto search = engineSearch(r, kDedupUser, "/MyMac" + src_ + "/empty/");
  search->startSearch();
  ASSERT_TRUE(r.events.waitForEnd());
  // A listener still gets one data callback, with no records in it, before the end.
  EXPECT_EQ(r.events.kinds(), (std::vector<std::string>{"start", "data", "finish"}));
  EXPECT_EQ(r.events.recordCount(), 0u);
}

TEST_F(SearchControllerTest, ACancelMidRunEndsWithSearchDidCancelAndNoFurtherData) {
  std::vector<std::string> many;
  for (int i = 0; i < 1500; ++i) many.push_back(write("big/file-" + std::to_string(i) + ".txt", "x"));
  backup(kDedupUser, many);
  // Set only after the backup, so that the search alone is slowed and still has output to come
  // when the first batch arrives.
  env_.set("ENGINE_SIM_SLOW_MS", "3");
  Recorder r;
  auto search = engineSearch(r, kDedupUser, "/MyMac" + src_ + "/big/");
  std::atomic<int> batches{0};
  // The cancel comes from inside the first batch, so that every later callback is known to follow it.
  r.onData = [&](SearchController& c) {
    // Only the first batch cancels. A batch sent after it would show up as a second "data" in the
    // sequence compared below.
    if (batches++ == 0) c.cancelSearch();
  };
  search->startSearch();
  ASSERT_TRUE(r.events.waitForEnd(std::chrono::seconds(120)));
  EXPECT_EQ(r.events.kinds(), (std::vector<std::string>{"start", "data", "cancel"}));
  // Shows that the cancel really cut the listing short; if the first batch had held all 1500
  // files, the missing later data would prove nothing.
  EXPECT_LT(r.events.recordCount(), many.size());
  EXPECT_TRUE(search->searchWasCancelled());
  EXPECT_FALSE(fs::exists(search->searchFolderPath()));
}

TEST_F(SearchControllerTest, ARerunAfterANetworkErrorMidListingSendsEachFileOnce) {
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) files.push_back(write("many/a-file-with-a-name-long-enough-" + std::to_string(i), "x"));
  backup(kDedupUser, files);
  // The first run lists 600 files, enough to reach the search through chunk files, then loses the network.
  env_.set("ENGINE_SIM_FAIL_FIRST", "1");
  // All these settings follow the backup, so the failure falls on the search and the log holds
  // only the search's runs.
  env_.set("ENGINE_SIM_FAIL_KEY", "rerun-search");
  env_.set("ENGINE_SIM_FAIL_FIRST_AFTER", "600");
  env_.set("ENGINE_SIM_FAULT_AFTER", "1000000");
  env_.set("ENGINE_SIM_NETWORK_ERROR", "1");
  env_.set("ENGINE_SIM_ARGS_LOG", dir_ / "args.log");
  Recorder r;
  auto search = engineSearch(r, kDedupUser, "/MyMac" + src_ + "/many/");
  // Shortens the controller's timings to 10 ms so that the rerun follows quickly; to take effect
  // for this search it is set before the start.
  search->setTimings(EngineRunTimings::all(std::chrono::milliseconds(10)));
  search->startSearch();
  ASSERT_TRUE(r.events.waitForEnd());
  EXPECT_EQ(r.events.end(), "finish") << r.events.error();
  // This counts every record delivered, the next check counts distinct names. If the files of the
  // broken run were sent again, the count would be higher than 1000 while the names stayed at
  // 1000; if some were lost, both would be lower.
  EXPECT_EQ(r.events.recordCount(), files.size());
  EXPECT_EQ(r.events.records().size(), files.size());
  // Two runs: the second listed everything again.
  const std::vector<std::string> runs = platform::text::split(plomartest::readWholeFile(dir_ / "args.log"), "\n");
  // Splitting at line ends can leave an empty last piece, so only lines with text count as runs.
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const std::string& l) { return !l.empty(); }), 2);
}

TEST_F(SearchControllerTest, TwoSearchesAtOnceEachGetOnlyTheirOwnFiles) {
  std::map<std::string, std::set<std::string>> expected;
  for (const char* folder : {"left", "right"}) {
    std::vector<std::string> files;
    for (int i = 0; i < 700; ++i) {
      // Both folders use the same file names, f0 to f699, so a record that strays into the other
      // search is recognised by its folder alone.
      files.push_back(write(std::string(folder) + "/f" + std::to_string(i), folder));
      expected[folder].insert(remote(files.back()));
    }
    backup(kDedupUser, files);
  }
  Recorder left, right;
  auto a = engineSearch(left, kDedupUser, "/MyMac" + src_ + "/left/");
  auto b = engineSearch(right, kDedupUser, "/MyMac" + src_ + "/right/");
  a->startSearch();
  b->startSearch();
  ASSERT_TRUE(left.events.waitForEnd());
  ASSERT_TRUE(right.events.waitForEnd());
  EXPECT_NE(a->searchFolderPath(), b->searchFolderPath());
  for (auto [events, folder] : {std::pair{&left.events, "left"}, std::pair{&right.events, "right"}}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(events->end(), "finish");
    // More than one batch: the output went through chunk files of the search's own folder.
    int batches = 0;
    // Adds one for each data event that has records; an empty batch does not count.
    for (const auto& e : events->snapshot()) batches += e.kind == "data" && !e.records.empty();
    EXPECT_GT(batches, 1);
    std::set<std::string> names;
    for (const auto& [name, record] : events->records()) names.insert(name);
    EXPECT_EQ(names, expected[folder]);
    // Compares the number of deliveries with the number of files, since the set of names above
    // would not show a duplicate.
    EXPECT_EQ(events->recordCount(), expected[folder].size());
  }
}

TEST_F(SearchControllerTest, ALegacyAccountListsItsModuleAndKeepsOnlyMatchingFiles) {
  plomartest::RsyncDaemon rsync(kPlainUser, "legacy-secret");
  const std::string module = rsync.moduleFolder();
  // Two of the six files are expected to be left out: the one inside the restore-log folder and
  // filelist_final.ldb. The expected names are relative to the module, without a leading slash,
  // although the root is "/docs".
  for (const char* rel : {"docs/a.txt", "docs/B.TXT", "docs/notes.md", "docs/sub/c.txt",
                          "docs/backup_restore_logs_do_not_delete/x.txt", "docs/filelist_final.ldb"})
    ASSERT_TRUE(plomartest::writeWholeFile(module + "/" + rel, "content"));
  struct Case {
    const char* what;
    std::string password, key;
    const char* end;
    std::set<std::string> names;
  } cases[] = {
      {"every file below the folder", "legacy-secret", "", "finish",
       {"docs/a.txt", "docs/B.TXT", "docs/notes.md", "docs/sub/c.txt"}},
      {"a wrong password", "wrong", "", "fail", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto user = account(kPlainUser);
    // The account takes its password in encrypted form, so the case's plain text is encrypted
    // first. The address and port that account() filled in are then replaced by those of the local
    // daemon.
    user->setPassword(*NSStringHalvernExtension::encryptedString(c.password));
    user->setQarnServerIP("127.0.0.1");
    user->setPort("--port=" + std::to_string(rsync.port()));
    Recorder r;
    // Nothing was backed up into the engine's store in this test, so the names can come only from
    // the daemon's module, even though an engine path is set as well.
    SearchController search(false, user);
    search.setDelegate(&r);
    search.setExecutorPath(ENGINE_SIM_PATH);
    search.setPathRoot("/docs");
    search.setSearchKey(c.key);
    search.startSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    EXPECT_EQ(r.events.end(), c.end) << r.events.error();
    std::set<std::string> names;
    for (const auto& [name, record] : r.events.records()) names.insert(name);
    EXPECT_EQ(names, c.names);
    // After the end, failed login included, the password must not remain in this process's
    // environment, where child processes would inherit it.
    EXPECT_EQ(::getenv("RSYNC_PASSWORD"), nullptr);
  }
}

// ---- local searches ---------------------------------------------------------------------

// A destination-index batch record (12 values) of one file.
Value indexRecord(const std::string& path, int size) {
  // The values are read by position, so their order matters. The last one, "enc-" plus the path,
  // is what the tests use to recognise a row in the results.
  Value r = Value::array({});
  for (const Value& v : {Value(path), Value("2024/01/02 10:00:00"), Value(size), Value("AES"), Value("k"), Value(false),
                         Value("NA"), Value("NA"), Value(1), Value("F1"), Value("Mac1"), Value("enc-" + path)})
    r.push_back(v);
  return r;
}

// Searches that read an index on a destination drive instead of running the engine. The drive is
// an ordinary folder, so a test can take it away by deleting it.
class LocalSearch : public indexdbtest::IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    UserDS::userDsObject().setUserType(0, kPlainUser);
    // The resolver is shared by the whole process. This one calls every account plain, and
    // TearDown takes it out again so that it does not outlast the test.
    LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
    drive_ = keys_->path("media/disk");
    ASSERT_TRUE(platform::fileio::createDirectories(drive_, 0755));
    files_.setNuberoUserName(kPlainUser);
    files_.setDestinationDrive(drive_, false);
  }
  void TearDown() override { LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr); }

 public:
  // Always writes the index of the plain user, whatever user_ holds; the test with an odd account
  // name relies on that.
  void makeIndex(const std::vector<std::string>& paths) {
    const std::string folder = files_.pathForApplicationFile(77);
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder, kPlainUser, true));
    Array records;
    for (const std::string& p : paths) records.push_back(indexRecord(p, 10));
    ASSERT_TRUE(w.insertRecordIntoMainDB(records, folder + "/", kPlainUser, "Insert"));
  }
  std::unique_ptr<SearchController> make(Recorder& r) {
    // The account is built from user_ at the time of the call, so a change to user_ counts only
    // for controllers made afterwards.
    auto c = std::make_unique<SearchController>(account(user_));
    c->setDelegate(&r);
    c->setMNBSupportFileManger(&files_);
    return c;
  }

  // Public, because the last test changes these through a LocalSearch reference inside lambdas,
  // and a derived test class may not reach protected members that way.
  std::string drive_;
  std::string user_ = kPlainUser;
  NBSupportFileManager files_;
};

TEST_F(LocalSearch, EachKindOfLocalSearchReturnsTheIndexRowsItAsksFor) {
  // The second name, with quotes and brackets, must pass through the query unchanged.
  // /Other/report.txt matches the key "report" but lies outside /Docs, so the first case must not
  // return it.
  makeIndex({"/Docs/a.txt", "/Docs/report \"q\" ]].txt", "/Docs/sub/b.txt", "/Other/report.txt"});
  struct Case {
    const char* what;
    int opType;
    std::string root, key;
    std::vector<std::string> paths;  // for the search by paths
    std::set<std::string> encNames;
  } cases[] = {
      {"a key below a folder", 0, "/Docs", "report", {}, {"enc-/Docs/report \"q\" ]].txt"}},
      {"a folder's contents", 1, "/Docs", "", {}, {"enc-/Docs/a.txt", "enc-/Docs/report \"q\" ]].txt", "enc-/Docs/sub/b.txt"}},
      {"one path", 2, "/Docs/sub/b.txt", "", {}, {"enc-/Docs/sub/b.txt"}},
      {"a list of paths in two folders", -1, "", "", {"/Docs/a.txt", "/Other/report.txt", "/Docs/none.txt"},
       {"enc-/Docs/a.txt", "enc-/Other/report.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    auto search = make(r);
    search->setPathRoot(c.root);
    search->setSearchKey(c.key);
    search->setOpType(c.opType);
    // An opType of -1 marks the case that goes through the list of paths; the others use the root
    // and the key.
    if (c.opType < 0) search->startSearchForFiles(c.paths);
    else search->startLocalSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    EXPECT_EQ(r.events.end(), "finish") << r.events.error();
    std::set<std::string> names;
    for (const auto& e : r.events.snapshot())
      for (const Value& rec : e.records) names.insert(rec["encFilename"].asString());
    EXPECT_EQ(names, c.encNames);
  }
}

TEST_F(LocalSearch, AnEmptyListOfPathsOrAFolderWithoutFilesStillEndsTheSearch) {
  makeIndex({"/Docs/a.txt"});
  for (int op : {-1, 1}) {
    Recorder r;
    auto search = make(r);
    search->setPathRoot("/Nothing");
    search->setOpType(op);
    if (op < 0) search->startSearchForFiles({});
    else search->startLocalSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    // As with the engine, no rows means one empty data callback and then a normal end, both for an
    // empty list and for a folder that the index does not know.
    EXPECT_EQ(r.events.kinds(), (std::vector<std::string>{"start", "data", "finish"})) << op;
    EXPECT_EQ(r.events.recordCount(), 0u);
  }
}

TEST_F(LocalSearch, ACancelOrAClearedRunningStateEndsTheSearchAsCancelledWithoutRows) {
  makeIndex({"/Docs/a.txt"});
  const std::pair<const char*, std::function<void(SearchController&)>> cases[] = {
      {"cancelled", [](SearchController& c) { c.cancelSearch(); }},
      {"running state cleared", [](SearchController& c) { c.setRunningState(false); }},
  };
  for (const auto& [what, stop] : cases) {
    Recorder r;
    r.onStart = stop;  // before the query thread starts, so that the rows come after it
    auto search = make(r);
    search->setPathRoot("/Docs");
    search->setOpType(1);
    search->startLocalSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    // Clearing the running state counts as a cancel, not as a finish or a failure, and not even an
    // empty batch may come before it.
    EXPECT_EQ(r.events.kinds(), (std::vector<std::string>{"start", "cancel"})) << what;
  }
}

TEST_F(LocalSearch, ADedupAccountReadsTheIndexOfItsOwnDeviceOnTheDestination) {
  const std::string user = "searchdedup";
  UserDS::userDsObject().setUserType(1, user);
  // The account's kind is looked up in two places, the user registry and this resolver, and both
  // have to say dedup for this name.
  LocalNBDatabaseWrapper::setDedupResolverForTesting([user](const std::string& u) { return u == user; });
  // A copy, so that files_ keeps the plain user's name. The searches below are given files_, while
  // the account passed to their constructor is the dedup one.
  NBSupportFileManager files = files_;
  files.setNuberoUserName(user);
  // Where the backup's index writer keeps a dedup account's index: beside "ldb", per device.
  const std::string folder = fs::path(files.pathForApplicationFile(77)).parent_path().string() + "/LDBNEW/" + kDevice + "/";
  {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder, user, true));
    // A dedup record has 13 values: a checksum stands second, and everything after it is one place
    // further on than in indexRecord.
    Value record = Value::array({});
    for (const Value& v : {Value("/Docs/a.txt"), Value("checksum"), Value("2024/01/02 10:00:00"), Value(4), Value("AES"),
                           Value("k"), Value(false), Value("NA"), Value("NA"), Value(1), Value("F1"), Value("Mac1"),
                           Value("enc-dedup")})
      record.push_back(v);
    ASSERT_TRUE(w.insertRecordIntoMainDB({record}, folder, user, "Insert"));
  }
  struct Case {
    const char* what;
    std::string device;
    // "dev2" has no index. "../ldb" would lead from LDBNEW back into the neighbouring folder, so
    // an id of that form must end in failure.
    const char* end;
  } cases[] = {{"its device", kDevice, "finish"}, {"another device", "dev2", "fail"}, {"a device id that is a path", "../ldb", "fail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.device = c.device;
    SearchController search(account(user));
    search.setDelegate(&r);
    search.setMNBSupportFileManger(&files_);
    search.setPathRoot("/Docs");
    search.setOpType(1);
    search.startLocalSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    EXPECT_EQ(r.events.end(), c.end) << r.events.error();
    if (std::string(c.end) == "finish") {
      ASSERT_EQ(r.events.recordCount(), 1u);
      // Event 0 is "start", so the rows are in event 1.
      EXPECT_EQ(r.events.snapshot()[1].records[0]["encFilename"].asString(), "enc-dedup");
    }
  }
}

TEST_F(LocalSearch, AnUnmountedDestinationOrAnUnreadableIndexFailsTheSearch) {
  struct Case {
    const char* what;
    // Runs on a freshly made, empty drive and brings about the fault for its case.
    std::function<void(LocalSearch&)> arrange;
    std::string error;
    bool dbFailed;
  } cases[] = {
      {"the destination is not mounted", [](LocalSearch& t) { fs::remove_all(t.drive_); },
       SearchController::kDriveMissing, false},
      {"the destination holds no index", [](LocalSearch&) {}, SearchController::kIndexUnreadable, true},
      {"an account name that leaves the index folder",
       [](LocalSearch& t) {
         // Without the check the name would reach the plain account's index.
         t.user_ = "../ldb/" + std::string(kPlainUser);
         // A valid index is put in place, so the expected failure has to come from the name and
         // not from a missing file.
         t.makeIndex({"/Docs/a.txt"});
       },
       SearchController::kIndexUnreadable, true},
      {"the index is not a database",
       [](LocalSearch& t) {
         const std::string folder = t.files_.pathForApplicationFile(77);
         // The file exists under the name an index would have, but its 8192 bytes are all "z" and
         // cannot be opened as a database.
         ASSERT_TRUE(plomartest::writeWholeFile(folder + "/" + kPlainUser + ".hvenc", std::string(8192, 'z')));
       },
       SearchController::kIndexUnreadable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The end of each round deletes the drive, so it is made again here; in the first round it
    // already exists, which is accepted.
    ASSERT_TRUE(platform::fileio::createDirectories(drive_, 0755));
    c.arrange(*this);
    // All three kinds of local search have to fail alike, with no data callback before the
    // failure.
    for (int op : {0, 1, 2}) {
      Recorder r;
      auto search = make(r);
      search->setPathRoot("/Docs");
      search->setOpType(op);
      search->startLocalSearch();
      ASSERT_TRUE(r.events.waitForEnd());
      EXPECT_EQ(r.events.kinds(), (std::vector<std::string>{"start", "fail"})) << op;
      EXPECT_EQ(r.events.error(), c.error) << op;
      // The delegate's flag is raised only for an index that cannot be read; a missing drive is
      // reported by its error text alone.
      EXPECT_EQ(r.dbConnectionFailed.load(), c.dbFailed) << op;
    }
    // A read never makes an index on the destination.
    if (std::string(c.what) == "the destination holds no index") {
      EXPECT_FALSE(fs::exists(files_.pathForApplicationFile(77) + "/" + kPlainUser + ".hvenc"));
    }
    // Removes whatever the case left on the drive and restores the user name, so the cases do not
    // depend on their order.
    fs::remove_all(drive_);
    user_ = kPlainUser;
  }
}

}  // namespace

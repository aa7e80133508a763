// The interactive backup controller over the real manager and engine stand-in: frames to the
// application, session log and summary, day record, status notice and last status, and its end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/UserDSSeams.h"
#include "foundation/http/urlEncode.h"
#include "logging/ViewLogsXml.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/controllers/QarnOperationController.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;
using plomartest::readWholeFile;
using plomartest::writeWholeFile;

namespace {

// What the controller sent through the daemon's services.
struct Sent {
  // Frames to the user are recorded with an empty profile, because sendToUser passes none. The
  // arrival time serves the check on how often progress is sent.
  struct Frame {
    Value message;
    long tag;
    std::string profile;
    std::chrono::steady_clock::time_point at;
  };
  // Guards the frames, the notices and the finished count, since the services may be called from
  // the run's threads while the test thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Frame> frames;
  std::vector<Value> notices;
  int finished = 0;

  void add(Frame f) {
    std::lock_guard l(mutex);
    frames.push_back(std::move(f));
    // Wakes waitFor, which checks its condition again after each new frame.
    cv.notify_all();
  }
  // Gives false when the limit passes first. finished is not cleared by waiting, so a second run
  // needs reset() before it or this returns at once.
  bool waitFinished(std::chrono::seconds limit = 120s) {
    std::unique_lock l(mutex);
    return cv.wait_for(l, limit, [&] { return finished > 0; });
  }
  template <class P>
  bool waitFor(P pred, std::chrono::seconds limit = 60s) {
    // The condition runs with the mutex held. It must read frames directly; calling progress() or
    // states() from it would lock the same mutex twice and hang.
    std::unique_lock l(mutex);
    return cv.wait_for(l, limit, [&] { return pred(); });
  }
  // Returns copies, so the caller can go through them without the lock while more frames arrive.
  std::vector<Frame> progress() {
    std::lock_guard l(mutex);
    std::vector<Frame> out;
    for (const Frame& f : frames)
      if (f.message["type"].asString() == "Progress") out.push_back(f);
    return out;
  }
  std::vector<std::string> states() {
    // No lock is taken here because progress() takes it; holding it across that call would
    // deadlock.
    std::vector<std::string> out;
    for (const Frame& f : progress()) out.push_back(f.message["State"].asString());
    return out;
  }
  // Gives the first frame with this state, not the latest, so a state that is sent repeatedly
  // shows its earliest data.
  std::optional<Value> stateData(const std::string& state) {
    for (const Frame& f : progress())
      if (f.message["State"].asString() == state) return f.message["data"];
    return std::nullopt;
  }
  std::vector<std::string> logStatuses() {
    std::lock_guard l(mutex);
    std::vector<std::string> out;
    for (const Frame& f : frames)
      if (f.message["type"].asString() == "InProgressLog") out.push_back(f.message["data"]["Status"].asString());
    return out;
  }
};

// Keeps the calls in place of making thumbnails. It has its own mutex, so a test that reads the
// results must lock this one and not the one in Sent.
class RecordingThumbnails : public ThumbnailManager {
 public:
  void addToCraeteThumbnail(const std::string& path) override {
    std::lock_guard l(mutex);
    added.push_back(path);
  }
  void creatAndUploadResidualThumbnail() override {
    std::lock_guard l(mutex);
    ++residual;
  }
  std::mutex mutex;
  std::vector<std::string> added;
  int residual = 0;
};

// Makes files whose names are hard to pass through lists, logs and markup: quotes, brackets, a
// shell variable, a colon and bytes that are not valid UTF-8. The paths are returned in creation
// order, so a test can pick a name by its index.
std::vector<std::string> hostileTree(const std::string& root, int count) {
  static const std::vector<std::string> shapes = {"plain", "it's", "say \"hi\"", "a]]b", "tail]", "$HOME", "a:b",
                                                  "caf\xc3\xa9", "bad\xff\xfe", "[x]", "pic.JPG"};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Fifty files share a folder and the eleven shapes repeat. File 120 is in d2 and takes shape
    // 120 % 11 = 10, giving pic.JPG_120.JPG. The extension is added again for that shape because
    // the number would otherwise end the name.
    const std::string path = root + "/d" + std::to_string(i / 50) + "/" +
                             shapes[static_cast<std::size_t>(i) % shapes.size()] + "_" + std::to_string(i) +
                             (i % shapes.size() == shapes.size() - 1 ? ".JPG" : "");
    // The padding makes neighbouring files differ in size: file 3 holds "content of 3" and three
    // x, 15 bytes.
    EXPECT_TRUE(writeWholeFile(path, "content of " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 700), 'x')));
    out.push_back(path);
  }
  return out;
}

// Gives each test its own key table, folders and account, and catches what the controller sends in
// sent_. A test fills the source folder, calls run() and then compares the frames, notices and
// files left on disk.
class QarnControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    env_.set("ENGINE_SIM_STORE", dir_ / "store");
    // Clears settings that could come from the surrounding environment, or from an earlier pass
    // when a test calls SetUp again for each of its cases.
    for (const char* k : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_FIRST", "ENGINE_SIM_SLOW_MS", "ENGINE_SIM_QUOTA",
                          "ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_HANG", "ENGINE_SIM_FAULT_AFTER"})
      env_.unset(k);
    // Must come before the writes below, because userPath puts home_ into the paths.
    home_ = keys_.makeHome("anna");
    writeLogin(Value::dictionary({{"NuberoUsername", "svc"}, {"Username", "svc"}, {"Password", "pw"},
                                  {"serverName", "127.0.0.1"}, {"EncType", "DEFAULT"}}));
    qarnMarker(true);
    // The set names the source folder and not single files, so a test can fill the folder later
    // without writing the set again.
    writeSet({dir_ / "src"});
    qarn::QarnJobServices s;
    s.sendToApplication = [this](const Value& m, long tag, const std::string& profile, const std::string&) {
      sent_.add({m, tag, profile, std::chrono::steady_clock::now()});
    };
    s.sendToUser = [this](const Value& m, long tag, const std::string&) {
      sent_.add({m, tag, "", std::chrono::steady_clock::now()});
    };
    s.postNotification = [this](const std::string& name, const Value& info) {
      std::lock_guard l(sent_.mutex);
      // Notices with another name are dropped, so noticeStatuses() sees the final status notices
      // alone.
      if (name == "logOperationStatus") sent_.notices.push_back(info);
    };
    qarn::setQarnJobServices(std::move(s));
  }
  void TearDown() override {
    // The controller goes first, while the services it may still call exist. The services are then
    // replaced because their functions hold a pointer to this fixture.
    controller_.reset();
    qarn::setQarnJobServices({});
  }

  // Fills the home folder and the user into the key's pattern, then standardizes the result.
  // Patterns that take just the user are formatted directly in the tests.
  std::string userPath(const std::string& key) const {
    return platform::text::standardizePath(platform::text::format(keys_.value(key), {home_, "svc"}));
  }
  void writeLogin(const Value& v) {
    fs::create_directories(fs::path(userPath("LoginDetailsFilePath")).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(userPath("LoginDetailsFilePath"), v));
  }
  // Whether the file exists is what decides between the two kinds of account; its content is an
  // empty dictionary.
  void qarnMarker(bool present) {
    const std::string marker = platform::text::format(keys_.value("QarnUserDetails"), {"svc"});
    if (!present) {
      fs::remove(marker);
      return;
    }
    fs::create_directories(fs::path(marker).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
  }
  // An empty list still writes a file with an empty array, which is how the empty-set case differs
  // from a missing file.
  void writeSet(const std::vector<std::string>& paths) {
    Value set = Value::array();
    for (const std::string& p : paths) set.push_back(p);
    fs::create_directories(fs::path(userPath("BackupsetPath")).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(userPath("BackupsetPath"), set));
  }

  // Answers the controller's questions about home, account type, port and thumbnails with fixed
  // values, so a run does not depend on the machine's real accounts.
  QarnOperationController::Environment environment() {
    QarnOperationController::Environment e;
    e.homeOfProfile = [this](const std::string&) { return home_; };
    e.typeOfUser = [](const std::string&) { return 0L; };
    e.qarnServerPort = [](const std::string&) { return std::string("443"); };
    e.thumbnails = [this](const ClientUser&) { return thumbs_; };
    // Waits of milliseconds let retries, rechecks and progress ticks take place within the time
    // limits of the tests.
    QarnManagerTimings t;
    t.retryWait = 40ms;
    t.shortRetryWait = 10ms;
    t.recheckWait = 20ms;
    t.wifiCheckPeriod = 20ms;
    t.elapsedTick = 20ms;
    t.preparingListPeriod = 50ms;
    t.engine = EngineRunTimings::all(20ms);
    e.managerTimings = t;
    return e;
  }

  // The reference is valid until the next make(), reset() or TearDown, since each of them drops
  // the controller behind it.
  QarnOperationController& make() {
    OlderStyleJobSetup s;
    s.jobType = "IntBackup";
    s.user = "svc";
    s.profile = "anna";
    controller_ = std::make_shared<QarnOperationController>(s, [this] {
      std::lock_guard l(sent_.mutex);
      // Counting and notifying under the lock means waitFinished cannot miss the end between its
      // check and its wait.
      ++sent_.finished;
      sent_.cv.notify_all();
    }, environment());
    return *controller_;
  }
  // One whole run; the states the application saw.
  std::vector<std::string> run() {
    // The states are a snapshot taken when the run reports its end; a frame that arrives later is
    // not in it.
    make().start();
    EXPECT_TRUE(sent_.waitFinished());
    return sent_.states();
  }
  // The run's last state but the set's size, which its own calculation reports whenever it is done.
  static std::string lastRunState(const std::vector<std::string>& states) {
    // Searches from the back, so Start, Success, SizeCalculated gives Success. A list with no
    // other state gives an empty string.
    for (auto it = states.rbegin(); it != states.rend(); ++it)
      if (*it != "SizeCalculated") return *it;
    return {};
  }
  void reset() {
    // Dropped before the lock is taken, so a callback still on its way can enter sent_ and not
    // wait on this thread. Files on disk stay, which lets the next run find the store of the
    // previous one.
    controller_.reset();
    std::lock_guard l(sent_.mutex);
    sent_.frames.clear();
    sent_.notices.clear();
    sent_.finished = 0;
  }

  // Files below the store with `name`.
  std::size_t storedNamed(const std::string& name) const {
    std::size_t n = 0;
    // With the error code a missing store counts as zero files and does not throw.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_ / "store", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file() && it->path().filename() == name;
    return n;
  }
  // Finds the file through the same ViewLogsXml path functions the controller writes with. The
  // result is empty when the file cannot be read, so tests check it before using the records.
  std::optional<std::vector<LogNode>> dayRecords() const {
    return ViewLogsXml::readDayFile(ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false));
  }
  std::string summary() const {
    std::error_code ec;
    // Takes the first summary met, and directory order is not fixed, so the answer is definite
    // only while a single run has left its files.
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec))
      if (e.path().extension() == ".summary") return readWholeFile(e.path().string());
    return {};
  }
  std::string sessionLog() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec)) {
      const std::string n = e.path().filename().string();
      // The log itself is the file without an extension; the one ending in _info also has none and
      // must be excluded by name.
      if (e.path().extension().empty() && !platform::text::endsWith(n, "_info")) return readWholeFile(e.path().string());
    }
    return {};
  }
  std::vector<std::string> noticeStatuses() {
    std::lock_guard l(sent_.mutex);
    std::vector<std::string> out;
    for (const Value& n : sent_.notices) out.push_back(n["Data"]["Status"].asString());
    return out;
  }

  plomartest::TempKeyTable keys_;
  plomartest::TempDir dir_{"qarn-controller"};
  qarntest::ScopedEnv env_;
  std::string home_;
  Sent sent_;
  std::shared_ptr<RecordingThumbnails> thumbs_ = std::make_shared<RecordingThumbnails>();
  // Declared last and therefore destroyed first, before sent_ and the other members that its
  // callbacks use.
  std::shared_ptr<QarnOperationController> controller_;
};

// ---- whole runs ----

TEST_F(QarnControllerTest, ABackupSendsItsFramesLeavesItsLogsAndASecondRunSendsOnlyTheChangedFile) {
  const std::vector<std::string> files = hostileTree(dir_ / "src", 400);
  env_.set("ENGINE_SIM_SLOW_MS", "3");  // long enough for several progress frames
  const std::string failDays = platform::text::format(keys_.value("BackupFailCountFilePath"), {"svc"});
  fs::create_directories(fs::path(failDays).parent_path());
  // The count is there to show later that recording a success leaves the other keys of this file
  // alone.
  ASSERT_TRUE(platform::plist::writeFile(failDays, Value::dictionary({{"FailCount", 2}})));
  const std::vector<std::string> states = run();
  ASSERT_FALSE(states.empty());
  // A bandwidth frame may come ahead of the run, so Start has to be the first state other than
  // that one.
  EXPECT_EQ(*std::find_if(states.begin(), states.end(), [](const std::string& s) { return s != "BandwidthChanged"; }),
            "Start");
  EXPECT_EQ(lastRunState(states), "Success");
  EXPECT_NE(std::find(states.begin(), states.end(), "SizeCalculated"), states.end());
  const Value success = *sent_.stateData("Success");
  EXPECT_EQ(success["succesFileCount"].asString(), "400");
  EXPECT_EQ(success["failureFileCount"].asString(), "0");
  EXPECT_EQ(success["Profile"].asString(), "anna");
  // File 3 is named a]]b_3. Finding it exactly once shows that the brackets reached the store
  // unchanged.
  EXPECT_EQ(storedNamed(platform::text::lastPathComponent(files[3])), 1u);
  // "InProgress" goes to the profile only, at most 4 in any second.
  std::vector<std::chrono::steady_clock::time_point> inProgress;
  for (const Sent::Frame& f : sent_.progress()) {
    if (f.message["State"].asString() != "InProgress") {
      EXPECT_EQ(f.profile, "") << f.message["State"].asString();
      continue;
    }
    EXPECT_EQ(f.profile, "anna");
    inProgress.push_back(f.at);
  }
  EXPECT_FALSE(inProgress.empty());
  // Each frame opens a window of one second and the frames inside it are counted, itself included.
  // This catches a burst at any moment, which counting by whole clock seconds would miss when it
  // straddles two of them.
  for (std::size_t i = 0; i < inProgress.size(); ++i) {
    std::size_t inWindow = 0;
    for (std::size_t j = i; j < inProgress.size() && inProgress[j] - inProgress[i] < 1s; ++j) ++inWindow;
    EXPECT_LE(inWindow, 4u);
  }
  EXPECT_NE(sessionLog().find("File: " + files[0]), std::string::npos) << sessionLog();
  EXPECT_NE(sessionLog().find("Backed up successfully"), std::string::npos);
  EXPECT_NE(summary().find("Files backed up now: 400, Size:"), std::string::npos) << summary();
  std::optional<std::vector<LogNode>> day = dayRecords();
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ(day->front().status(), "Success");
  EXPECT_EQ(day->front().files(), "400");
  // The whole list is compared, so a repeated or additional log message also fails the test.
  EXPECT_EQ(sent_.logStatuses(), (std::vector<std::string>{"Inprogress", "Success"}));
  // The first 0 is the notice code for success; the second is the fixed ending.
  EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"0_0"});
  const Value failRecord = platform::plist::readFile(failDays).value_or(Value());
  EXPECT_TRUE(failRecord["BackupSuccessTime"].asDate()) << failDays;
  // Still readable by the account's monitor, which shows the last run from it.
  EXPECT_EQ(fs::status(failDays).permissions() & fs::perms::others_read, fs::perms::others_read);
  // Still 2, because the success time is added to the record that was read and does not replace
  // it.
  EXPECT_EQ(failRecord["FailCount"].asInt(), 2);
  // The session upload's files for the service, in the account's own folder.
  const std::string uploads = platform::text::format(keys_.value("RootUserFolder"), {"svc"}) + "/SessionUpload";
  std::optional<Value> counts;
  std::error_code ec;
  // The upload folder carries the computer's name, which differs between machines, so the test
  // looks for the folder that holds the counts.
  for (const auto& e : fs::directory_iterator(uploads, ec))
    if (fs::exists(e.path() / "FileCountInfo.plist")) counts = platform::plist::readFile((e.path() / "FileCountInfo.plist").string());
  ASSERT_TRUE(counts) << uploads;
  EXPECT_EQ((*counts)["SuccessCount"].asString(), "400");
  EXPECT_EQ((*counts)["opType"].asString(), "Backup");
  {
    std::lock_guard l(thumbs_->mutex);
    // One shape in eleven ends in .JPG: files 10, 21 and so on up to 395, which makes 36, the same
    // as 400 / 11 in whole numbers.
    EXPECT_EQ(thumbs_->added.size(), 400u / 11);
    EXPECT_EQ(thumbs_->residual, 1);
  }

  // Clears the recorded frames but not the store, so the next run compares against the 400 files
  // already there.
  reset();
  env_.unset("ENGINE_SIM_SLOW_MS");
  // The new text has 27 bytes and the old one 19, so the size changes along with the content.
  ASSERT_TRUE(writeWholeFile(files[7], "changed since the first run"));
  ASSERT_EQ(lastRunState(run()), "Success") << (sent_.stateData("FailWithError") ? (*sent_.stateData("FailWithError"))["ErrorString"].asString() : std::string());
  const Value again = *sent_.stateData("Success");
  EXPECT_EQ(again["succesFileCount"].asString(), "1");
  // The other 399 files count as already present, so the two numbers together still give the 400
  // files of the set.
  EXPECT_EQ(again["incSuccessFileCount"].asString(), "399");
  // The second run adds its record to the same day file and does not overwrite the first.
  EXPECT_EQ(dayRecords()->size(), 2u);
}

// Another writer's record with a different tail stays whole; the day folder is no one else's to write.
TEST_F(QarnControllerTest, TheDayRecordJoinsAnotherWritersFileWithoutCuttingIt) {
  hostileTree(dir_ / "src", 10);
  const std::string folder = ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath"));
  fs::create_directories(folder);
  const std::string day = ViewLogsXml::dayFilePath(folder, false);
  // The content splits "]]>" over two CDATA sections, the usual way to hold that sequence, and
  // blank lines follow the closing tag. A writer that assumed a fixed tail length would cut into
  // the existing record here.
  ASSERT_TRUE(writeWholeFile(day, std::string(ViewLogsXml::kDeclaration) +
                                      "<records><record><uname>other</uname><status>Success</status>"
                                      "<content><![CDATA[a ]]]]><![CDATA[> b]]></content></record></records>\n\n   \n"));
  ASSERT_EQ(lastRunState(run()), "Success");
  std::optional<std::vector<LogNode>> records = dayRecords();
  ASSERT_TRUE(records) << readWholeFile(day);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->at(0).uname(), "other");
  // Reading back "a ]]> b" shows that both CDATA sections came through whole and were joined.
  EXPECT_EQ(records->at(0).content(), "a ]]> b");
  EXPECT_EQ(records->at(1).uname(), "svc");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The bit 0002 is write permission for others; it must be off for the folder here and for the
  // day file below.
  EXPECT_EQ(st.st_mode & 0002, 0u);
  ASSERT_EQ(::stat(day.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
}

// Each case spoils one thing the run needs before it can start. The end must still be reported
// once, with the reason in the frame and a failure notice.
TEST_F(QarnControllerTest, RunsThatCannotStartStillEndWithAFailureReport) {
  struct Case {
    const char* name;
    std::function<void(QarnControllerTest&)> arrange;
    const char* reason;
  } cases[] = {
      {"missing login", [](QarnControllerTest& t) { fs::remove(t.userPath("LoginDetailsFilePath")); },
       QarnOperationController::kUnreadableLogin},
      {"unreadable login", [](QarnControllerTest& t) { writeWholeFile(t.userPath("LoginDetailsFilePath"), "<plist"); },
       QarnOperationController::kUnreadableLogin},
      {"empty set", [](QarnControllerTest& t) { t.writeSet({}); }, QarnOperationController::kEmptySet},
  };
  for (const Case& c : cases) {
    // Restores the login, marker and set that the previous case damaged. The test framework has
    // already called it once before the body, so the first pass merely repeats that work.
    SetUp();
    c.arrange(*this);
    const std::vector<std::string> states = run();
    EXPECT_EQ(states.back(), "FailWithError") << c.name;
    // A Start frame would tell the application that a run is under way, which must not happen when
    // the account or the set is unusable.
    EXPECT_EQ(std::count(states.begin(), states.end(), "Start"), 0) << c.name;
    EXPECT_EQ(sent_.stateData("FailWithError").value_or(Value())["ErrorString"].asString(), c.reason) << c.name;
    EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"1_0"}) << c.name;
    // No folder for the account in the store means that nothing was sent before the failure was
    // found.
    EXPECT_FALSE(fs::exists(dir_ / "store/svc")) << c.name;
    reset();
  }
}

TEST_F(QarnControllerTest, AnEngineFaultEndsWithTheErrorTheCountsAFailedDayRecordAndAFailedNotice) {
  hostileTree(dir_ / "src", 50);
  ASSERT_TRUE(writeWholeFile(dir_ / "store/svc/account-error", "@ERROR: account is under maintenance\n"));
  const std::vector<std::string> states = run();
  EXPECT_EQ(lastRunState(states), "FailWithError");
  const Value d = *sent_.stateData("FailWithError");
  // The "@ERROR: " mark and the newline are gone and the first letter is a capital; the frame, the
  // summary and the day record below all show this same wording.
  EXPECT_EQ(d["ErrorString"].asString(), "Account is under maintenance");
  // The counts must come with the error too, so the application can show how far the run got.
  EXPECT_TRUE(d.contains("succesFileCount") && d.contains("failureFileCount"));
  EXPECT_NE(summary().find("Reason: Account is under maintenance."), std::string::npos) << summary();
  ASSERT_TRUE(dayRecords());
  EXPECT_EQ(dayRecords()->front().status(), "Failure");
  EXPECT_EQ(dayRecords()->front().alert(), "Account is under maintenance");
  EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"1_0"});
}

TEST_F(QarnControllerTest, OverQuotaEndsWithItsOwnFrameAndTheDashboardNeverHearsSuccess) {
  plomartest::FixtureHttpsServer server;
  // Lets transfers accept the certificate of the local server. The setting is shared by the
  // process, so it is taken back further down.
  URLTransfer::setExtraCABundleFile(server.caFile());
  const unsigned port = server.port();
  const std::string serverTime = urlEncode::encryptServerTime("1700000000123456");
  // The lookup is shared by the process as well and must be cleared before the test ends, or later
  // tests would push to a server that is gone.
  QarnOperationManager::setStatusChannelLookup([port, serverTime](const std::string&, const std::string&)
                                                   -> std::optional<QarnStatusChannel> {
    return QarnStatusChannel{"127.0.0.1", port, serverTime, "MAC1", {}};
  });
  hostileTree(dir_ / "src", 600);
  env_.set("ENGINE_SIM_QUOTA", "20000");
  const std::vector<std::string> states = run();
  EXPECT_EQ(lastRunState(states), "FailWithOverQuota");
  EXPECT_EQ(std::count(states.begin(), states.end(), "Success"), 0);
  // This end has its own frame and sends no status notice, in contrast to the other failures.
  EXPECT_TRUE(noticeStatuses().empty());
  EXPECT_NE(summary().find("Backup operation failed with over quota"), std::string::npos);
  // The manager's start item, then the controller's two end items: none of the ends says 0.
  for (int i = 0; i < 400 && server.requestCount("/push") < 3; ++i) std::this_thread::sleep_for(25ms);
  // The shared settings are restored before the checks on the requests, which read what the server
  // has already collected.
  QarnOperationManager::setStatusChannelLookup(nullptr);
  URLTransfer::setExtraCABundleFile(std::nullopt);
  int ends = 0;
  for (const auto& r : server.requests("/push")) {
    EXPECT_EQ(r.method, "POST");
    // The form carries the server time still encrypted, as the channel supplied it.
    EXPECT_EQ(r.form.at("st"), serverTime);
    const std::string item = urlEncode::decodePerRequirement(r.form.at("content"));
    // The start item is still in progress and is passed over; what remains are the items that end
    // the run.
    if (item.find("inprogress=\"0\"") == std::string::npos) continue;
    ++ends;
    EXPECT_NE(item.find("status=\"1\""), std::string::npos) << item;
  }
  // Also guards the loop above, which would pass without checking a single status if no end item
  // had arrived.
  EXPECT_EQ(ends, 2);
}

// A last status the channel server did not take is kept for the remote session to send again.
TEST_F(QarnControllerTest, ALastStatusTheServerDidNotTakeIsKeptInTheLastStatusFile) {
  const std::string serverTime = urlEncode::encryptServerTime("1700000000123456");
  QarnOperationManager::setStatusChannelLookup([serverTime](const std::string&, const std::string&)
                                                   -> std::optional<QarnStatusChannel> {
    return QarnStatusChannel{"127.0.0.1", 9, serverTime, "MAC1", {}};  // nothing listens there
  });
  hostileTree(dir_ / "src", 5);
  ASSERT_EQ(lastRunState(run()), "Success");
  const std::string kept = platform::text::format(keys_.value("LastBackupStatus"), {"svc"});
  // The file is written when the push fails, which can be after the run has reported its end, so
  // the test polls for up to 400 times 25 ms, ten seconds.
  for (int i = 0; i < 400 && !fs::exists(kept); ++i) std::this_thread::sleep_for(25ms);
  QarnOperationManager::setStatusChannelLookup(nullptr);
  const std::string item = readWholeFile(kept);
  EXPECT_NE(item.find("inprogress=\"0\" status=\"0\""), std::string::npos) << item;
  // The kept item holds the server time in decrypted form, while the channel keeps it encrypted.
  EXPECT_NE(item.find(urlEncode::decrtyptServerTime(serverTime)), std::string::npos) << item;
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // No permission for group or others may be set, which matches the 0600 the file is written with.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(QarnControllerTest, PauseResumeAndStopActOnTheRunningEngines) {
  hostileTree(dir_ / "src", 300);
  // Slows the engines so that 300 files are still being sent when pause, resume and stop are
  // called.
  env_.set("ENGINE_SIM_SLOW_MS", "20");
  QarnOperationController& c = make();
  c.start();
  // Waits for real progress, so the calls below act on a running engine and not on a run that is
  // still preparing. The condition reads frames directly because the lock is already held.
  ASSERT_TRUE(sent_.waitFor([&] {
    return std::any_of(sent_.frames.begin(), sent_.frames.end(),
                       [](const Sent::Frame& f) { return f.message["State"].asString() == "InProgress"; });
  }));
  // The engines read the throttle file: "-1" holds them, the throttle value lets them go on.
  const std::string throttle = platform::text::format(keys_.value("RootUserFolder"), {"svc"}) + "/Operation/Backup/HVThrottle";
  c.pauseProcess();
  EXPECT_TRUE(c.mBackupPaused());
  EXPECT_EQ(platform::text::trim(readWholeFile(throttle)), "-1");
  c.resumeProcess();
  EXPECT_FALSE(c.mBackupPaused());
  EXPECT_NE(platform::text::trim(readWholeFile(throttle)), "-1");
  // Must be set before the stop, since the end of the run chooses its cancel reason from this
  // flag.
  c.setIsBackupSetChange(true);
  c.stopProcess();
  ASSERT_TRUE(sent_.waitFinished());
  const std::vector<std::string> states = sent_.states();
  EXPECT_NE(std::find(states.begin(), states.end(), "Resume"), states.end());
  EXPECT_EQ(states.back(), "Cancel");
  EXPECT_EQ(sent_.stateData("Cancel")->operator[]("IsBackupSetChange").asString(), "Progress");
  EXPECT_NE(summary().find("Backup operation cancelled since backup set is changed during on going backup\n"),
            std::string::npos)
      << summary();
  // The code is 2 and not 1: a cancelled run counts as success for the notice and is then
  // recognised by its sentence.
  EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"2_0"});
  EXPECT_EQ(dayRecords()->front().status(), "Cancelled");
}

// ---- the account and the set ----

TEST_F(QarnControllerTest, TheAccountReadFollowsTheMarkerAndTheLoginDetails) {
  // The expectations for port and key type turn on the marker: without it EncType is ignored and
  // the key counts as default. A sub-account needs all of an unpaid plan, a filled planspecial and
  // no named parent; the last four rows cover one pass and three ways to miss.
  struct Case {
    const char* name;
    bool marker;
    Value login;
    std::string port;
    bool defaultKey, subAccount;
  } cases[] = {
      {"legacy ignores EncType", false,
       Value::dictionary({{"Username", "svc"}, {"NuberoPassword", "np"}, {"EncType", "PRIVATE"}}), "--port=65368", true,
       false},
      {"qarn private key", true, Value::dictionary({{"Username", "svc"}, {"EncType", "PRIVATE"}}), "--port=443", false,
       false},
      {"qarn default key", true, Value::dictionary({{"Username", "svc"}, {"EncType", "DEFAULT"}}), "--port=443", true,
       false},
      {"unpaid special plan", true,
       Value::dictionary({{"Username", "svc"}, {"Plan", "Unpaid"}, {"planspecial", "team"}}), "--port=443", false, true},
      {"unpaid plain plan", true, Value::dictionary({{"Username", "svc"}, {"Plan", "Unpaid"}, {"planspecial", ""}}),
       "--port=443", false, false},
      {"personal plan", true, Value::dictionary({{"Username", "svc"}, {"Plan", "Personal"}, {"planspecial", "x"}}),
       "--port=443", false, false},
      {"parent named", true,
       Value::dictionary({{"Username", "svc"}, {"Plan", "Unpaid"}, {"planspecial", "x"}, {"ParentAccount", "boss"}}),
       "--port=443", false, false},
  };
  for (const Case& c : cases) {
    // The marker and login are rewritten and a new controller is made for each row, so a value
    // read for one row cannot leak into the next.
    qarnMarker(c.marker);
    writeLogin(c.login);
    QarnOperationController& ctl = make();
    ASSERT_TRUE(ctl.setUserDetails("svc")) << c.name;
    EXPECT_EQ(ctl.account().isQarnUser(), c.marker) << c.name;
    EXPECT_EQ(ctl.account().Port(), c.port) << c.name;
    EXPECT_EQ(ctl.account().isDefaultKey(), c.defaultKey) << c.name;
    EXPECT_EQ(ctl.account().isSubAccount(), c.subAccount) << c.name;
  }
  // Before setUserDetails the account exists but is empty, so asking for its name is allowed and
  // gives an empty string.
  EXPECT_EQ(make().account().UserName(), "");
}

TEST_F(QarnControllerTest, TheDestinationComesFromTheMultipleComputerStateAndTheThrottleIsStoredWhole) {
  QarnOperationController& c = make();
  ASSERT_TRUE(c.setUserDetails("svc"));
  const std::string state = platform::text::standardizePath(keys_.value("MultiplePCStateFilePath"));
  fs::create_directories(fs::path(state).parent_path());
  // The state file is keyed by user. An entry for someone else must not become this account's
  // destination.
  ASSERT_TRUE(platform::plist::writeFile(state, Value::dictionary({{"other", Value::dictionary({{"MultipleMacFolderName", "Else"}})}})));
  EXPECT_NE(c.mpcName(), "/Else");
  ASSERT_TRUE(platform::plist::writeFile(state, Value::dictionary({{"svc", Value::dictionary({{"MultipleMacFolderName", "Office"}})}})));
  // The stored name has no slash; it is added when the name becomes a destination folder.
  EXPECT_EQ(c.mpcName(), "/Office");

  const std::string prefs = platform::text::standardizePath(keys_.value("DeamonPreferencePath"));
  fs::create_directories(fs::path(prefs).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(prefs, Value::dictionary({{"Other", 3}})));
  // Names the preference key that the next call, which passes a bare value, stores under.
  c.bandwidthThrottleValueDidChanged("50", "BandwidthThrottleAutoPauseKey");
  c.bandwidthThrottleChange(Value("75.9"));
  const Value written = platform::plist::readFile(prefs).value_or(Value());
  // The fraction is cut and not rounded: "75.9" is stored as 75.
  EXPECT_EQ(written["BandwidthThrottleAutoPauseKey"].asInt(), 75);
  // An unrelated preference in the same file must survive the write.
  EXPECT_EQ(written["Other"].asInt(), 3);
  EXPECT_EQ(sent_.stateData("BandwidthChanged").value_or(Value()),
            Value::array({"BandwidthThrottleAutoPauseKey", "50"}));
}

TEST(QarnControllerSet, APathListedTwiceGoesToTheManagerOnce) {
  // The first place of each path counts, so the order of the set is kept: /b stays second although
  // it is listed again at the end.
  EXPECT_EQ(QarnOperationController::withoutDuplicates({"/a", "/b", "/a", "/c", "/b"}),
            (std::vector<std::string>{"/a", "/b", "/c"}));
}

// ---- the end sequences' decisions ----

TEST(QarnControllerDecisions, TheFailureVerdictHonoursTheThresholdAndTheConnectionFailure) {
  // Failures equal to the threshold still pass, as the rows with 5 and 10 show, while 6 against 5
  // fails. An error text or a lost connection overrides good counts. The last row has just 3
  // failures but nothing backed up, and that is a Failure.
  struct Case {
    int failures, backedUp, threshold;
    const char* text;
    const char* verdict;
  } cases[] = {
      {2, 98, 5, "", "Success*"},
      {6, 94, 5, "", "Failure"},
      {5, 95, 5, "", "Success*"},
      {0, 100, 5, "Unexpected error", "Failure"},
      {1, 99, 5, "Unable: connection failed. unable to connect to the server. try later", "Failure"},
      {10, 90, 10, "", "Success*"},
      {3, 0, 5, "", "Failure"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QarnOperationController::failureVerdict(c.failures, c.backedUp, c.threshold, c.text), c.verdict)
        << c.failures << "/" << c.backedUp << " " << c.text;
}

TEST(QarnControllerDecisions, TheCancelReasonFollowsTheFirstMatchingFlags) {
  // The set flag opens the choice: without it the reason is the user, whatever the rest say. With
  // it, verify comes before exclude and exclude before timer, and timer alone again gives the
  // user's sentence. The changed-set reason is left for when none of the three is set.
  struct Case {
    bool set, verify, exclude, timer;
    const char* starts;
  } cases[] = {
      {false, true, true, true, "Backup operation cancelled by the user\n"},
      {true, true, true, false, "Unable to continue the backup operation. Reason : Backup operation cancelled since user clicked on Verify Now"},
      {true, false, true, true, "Unable to continue the backup operation. Reason : Backup operation cancelled since exclude settings"},
      {true, false, false, true, "Backup operation cancelled by the user\n"},
      {true, false, false, false, "Backup operation cancelled since backup set is changed during on going backup\n"},
  };
  // Compares the beginning of the reason, so text that follows these words is not fixed by this
  // test.
  for (const Case& c : cases)
    EXPECT_TRUE(platform::text::startsWith(QarnOperationController::cancelReason(c.set, c.verify, c.exclude, c.timer), c.starts))
        << c.starts;
}

TEST(QarnControllerDecisions, NoticeCodesDayNamesDurationsAndImageTypes) {
  EXPECT_EQ(QarnOperationController::noticeCode(true, ""), "0");
  // A cancel sentence changes the code only together with success; the same kind of text with
  // false gives 1 three lines further down.
  EXPECT_EQ(QarnOperationController::noticeCode(true, "Backup operation cancelled force fully"), "2");
  EXPECT_EQ(QarnOperationController::noticeCode(true, "Backup operation cancelled by the user"), "2");
  EXPECT_EQ(QarnOperationController::noticeCode(false, "Backup operation cancelled by the user"), "1");
  EXPECT_EQ(QarnOperationController::logfileDay("/logs/Backup/03-14-2024-09-05-00"), "03-14-2024");
  EXPECT_EQ(QarnOperationController::logfileDay(""), "");
  EXPECT_EQ(QarnOperationController::durationText(0), "--:--:--");
  EXPECT_EQ(QarnOperationController::durationText(3 * 3600 + 4 * 60 + 5), "03:04:05");
  // The extension counts in capitals too, which is what the .JPG files in the whole-run test rely
  // on for their thumbnails.
  EXPECT_TRUE(QarnOperationController::isSupportedFileType("/p/photo.JPG"));
  EXPECT_FALSE(QarnOperationController::isSupportedFileType("/p/photo.heic"));
  // Even a path that looks like such a backup folder gives an empty list.
  EXPECT_TRUE(QarnOperationController::platformBackupFolderTrees({"/media/TM/Backups.backupdb/Mac"}).empty());
}

}  // namespace

// The local-disk backup controller over the real manager and engine stand-in, to a tmpfs the
// controller sees as a mounted drive: the drive's layout, frames, logs, day records, the index
// reports, the ends that cannot start and a drive unmounted mid-run.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDSSeams.h"
#include "logging/ViewLogsXml.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/controllers/QarnLocalOperationController.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;
using plomartest::readWholeFile;
using plomartest::writeWholeFile;

namespace {

// Collects what the controller sends out, possibly from other threads, while the test thread waits
// and reads. The mutex guards the frames, the notices and the finish count; the condition variable
// wakes a waiter after a new frame or a finish.
struct Sent {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Value> frames, notices;
  int finished = 0;

  void add(Value v) {
    std::lock_guard l(mutex);
    frames.push_back(std::move(v));
    cv.notify_all();
  }
  // Waits for a count above zero, so a finish that came before the call is still seen. Between two
  // runs reset() has to zero the count, or the second wait returns at once.
  bool waitFinished(std::chrono::seconds limit = 180s) {
    std::unique_lock l(mutex);
    return cv.wait_for(l, limit, [&] { return finished > 0; });
  }
  template <class P>
  bool waitFor(P pred, std::chrono::seconds limit = 60s) {
    // The predicate runs with the mutex held. It may read the frames directly, but must not call
    // states() or last(), which would lock the same non-recursive mutex again and deadlock.
    std::unique_lock l(mutex);
    return cv.wait_for(l, limit, [&] { return pred(); });
  }
  // Leaves out frames of other types, such as "InProgressLog", so back() on the result is the
  // state of the latest "Progress" frame even when a log frame followed it.
  std::vector<std::string> states() {
    std::lock_guard l(mutex);
    std::vector<std::string> out;
    for (const Value& f : frames)
      if (f["type"].asString() == "Progress") out.push_back(f["State"].asString());
    return out;
  }
  // Searches from the newest frame backwards and returns a copy of its data, which stays usable
  // after the lock is gone. An empty state matches every frame of the type.
  std::optional<Value> last(const std::string& type, const std::string& state = "") {
    std::lock_guard l(mutex);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if ((*it)["type"].asString() != type) continue;
      if (!state.empty() && (*it)["State"].asString() != state) continue;
      return (*it)["data"];
    }
    return std::nullopt;
  }
};

// The index manager's side of the run: what it was told.
class RecordingIndex : public IndexUpdateManager {
 public:
  // Accepted and dropped: no test here looks at this setting.
  void setIsDedupServer(bool) override {}
  void setCoreOperationUserObject(const IndexedOperation& op) override {
    std::lock_guard l(mutex);
    drive = op.localBackupDrivePath;
  }
  void addBackedUpFile(const Value& file) override {
    std::lock_guard l(mutex);
    // Keyed by source path, so a file reported twice still counts once and the size of the map is
    // the number of distinct files. The value is the stored place, "<folderID>/<encFilename>",
    // which a test appends to the destination to read the copy.
    files[file["filename"].asString()] = file["folderID"].asString() + "/" + file["encFilename"].asString();
  }
  void setMIsLocalBackupRunning(bool r) override {
    std::lock_guard l(mutex);
    running = r;
  }
  void backupOperationFinished() override {
    std::lock_guard l(mutex);
    // A count rather than a flag, so that a run which reported its end twice would show.
    ++finishedRuns;
  }
  void stopDBOperation() override {
    std::lock_guard l(mutex);
    stopped = true;
  }
  std::mutex mutex;
  std::map<std::string, std::string> files;  // source path -> place below the destination
  std::string drive;
  bool running = false, stopped = false;
  int finishedRuns = 0;
};

// Writes `count` files, 100 to a folder, with names that strain quoting, log markup and text
// decoding: quotes, brackets, "$", ":", "<&>" and bytes that are not valid UTF-8. For i = 205 the
// folder is d2, the shape is number 205 % 11 = 7, and the content is "content 205" followed by 205
// times "x". The number in the content makes each file differ, so a copy stored under the wrong
// record fails the comparison.
std::vector<std::string> hostileTree(const std::string& root, int count) {
  static const std::vector<std::string> shapes = {"plain", "it's", "say \"hi\"", "a]]b", "tail]", "$HOME", "a:b",
                                                  "caf\xc3\xa9", "bad\xff\xfe", "[x]", "<&>"};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string path = root + "/d" + std::to_string(i / 100) + "/" +
                             shapes[static_cast<std::size_t>(i) % shapes.size()] + "_" + std::to_string(i);
    // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions that
    // return void.
    EXPECT_TRUE(writeWholeFile(path, "content " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x')));
    out.push_back(path);
  }
  return out;
}

// Gives each test its own home for the profile "anna" with service user "svc", a media root of its
// own, and job services that feed sent_. The usual order is mountDrive, writeSet,
// make(...).start(), waitFinished, then the checks, with reset() before another run. Mounting
// tmpfs drives needs the rights of root.
class QarnLocalControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    env_.set("ENGINE_SIM_STORE", dir_ / "store");
    ASSERT_TRUE(plomartest::makeEngineStore(dir_ / "store"));
    for (const char* k : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_FIRST", "ENGINE_SIM_SLOW_MS", "ENGINE_SIM_QUOTA",
                          "ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_HANG", "ENGINE_SIM_FAULT_AFTER"})
      env_.unset(k);
    // Points the search for mounted volumes at a folder of the test, so a drive name such as
    // "Backup1" resolves below it and not to a real disk.
    env_.set("PLOMAR_MEDIA_ROOTS", dir_ / "media");
    // As /media is: the account reaches its drives through it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = keys_.makeHome("anna");
    ASSERT_TRUE(platform::plist::writeFile(
        userPath("LoginDetailsFilePath"),
        Value::dictionary({{"Username", "svc"}, {"Password", "pw"}, {"serverName", "127.0.0.1"}, {"EncType", "DEFAULT"}})));
    qarn::QarnJobServices s;
    // Frames for the application and frames for the user land in the same list, in the order they
    // are sent.
    s.sendToApplication = [this](const Value& m, long, const std::string&, const std::string&) { sent_.add(m); };
    s.sendToUser = [this](const Value& m, long, const std::string&) { sent_.add(m); };
    s.postNotification = [this](const std::string& name, const Value& info) {
      std::lock_guard l(sent_.mutex);
      // Other notifications are dropped, so the exact comparisons of noticeStatuses() see
      // backup-status notices alone.
      if (name == "logOperationStatus") sent_.notices.push_back(info);
    };
    // The services are global to the process and their callbacks hold `this`; TearDown has to
    // replace them before the fixture goes away.
    qarn::setQarnJobServices(std::move(s));
  }
  void TearDown() override {
    // The controller goes first, while the services, the drive and the other members it may still
    // reach are in place.
    controller_.reset();
    qarn::setQarnJobServices({});
    // Unmounts in reverse order and before the main drive, because a later mount may lie inside an
    // earlier one: one test mounts a second tmpfs on a folder of drive_. MNT_DETACH also works
    // while a file there is still open.
    for (auto it = otherMounts_.rbegin(); it != otherMounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (mounted_) ::umount2(drive_.c_str(), MNT_DETACH);
  }

  // Fills the home and user into the key's path pattern. It also creates the parent folder, though
  // not the path itself, so callers can write the file straight away.
  std::string userPath(const std::string& key) const {
    const std::string p = platform::text::standardizePath(platform::text::format(keys_.value(key), {home_, "svc"}));
    fs::create_directories(fs::path(p).parent_path());
    return p;
  }
  void writeSet(const std::vector<std::string>& paths) {
    // An empty vector still writes a property list, holding an empty array; the empty-set case
    // depends on that.
    Value set = Value::array();
    for (const std::string& p : paths) set.push_back(p);
    ASSERT_TRUE(platform::plist::writeFile(userPath("LocalBackupsetPath"), set));
  }
  // A tmpfs under the media root: a mounted drive as the controller finds drives, the desktop
  // account's as the desktop mounts it for that account.
  void mountDrive(const std::string& name, const std::string& size = "256m") {
    drive_ = dir_ / ("media/" + name);
    fs::create_directories(drive_);
    // The option text becomes, for example, "size=256m,mode=0755,uid=1000,gid=1000".
    // ownedByTheAccount() begins with a comma, so it can only follow other options.
    ASSERT_EQ(::mount("tmpfs", drive_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755" + ownedByTheAccount()).c_str()),
              0);
    // Reached only after the mount succeeded, so TearDown never tries to unmount a plain folder.
    mounted_ = true;
  }
  // Another tmpfs at `at`, mounted with `options` (its owner and mode among them) and `flags`.
  std::string mountOther(const std::string& at, const std::string& options, unsigned long flags = 0) {
    fs::create_directories(at);
    EXPECT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()), 0) << at;
    // Remembered even when the mount failed; the later umount2 then just returns an error, which
    // TearDown ignores.
    otherMounts_.push_back(at);
    return at;
  }
  // The mount options that hand a drive's root to the desktop account.
  std::string ownedByTheAccount() const {
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home_);
    return ",uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
  }

  // Builds the controller without starting it, and replaces the one held before. The returned
  // reference is good until the next make() or reset().
  QarnLocalOperationController& make(const std::string& driveName, const std::string& mpc = "pc1", bool wifi = false) {
    OlderStyleJobSetup s;
    s.jobType = "IntLocalBackup";
    s.user = "svc";
    s.profile = "anna";
    s.driveName = driveName;
    s.mpcName = mpc;
    s.isWifiDevice = wifi;
    QarnLocalOperationController::Environment e;
    e.homeOfProfile = [this](const std::string&) { return home_; };
    e.typeOfUser = [](const std::string&) { return 0L; };
    e.qarnServerPort = [](const std::string&) { return std::string("443"); };
    // Every controller of a test gets the same index object, and reset() does not empty it, so its
    // records add up over the runs.
    e.localIndex = [this](const std::string&) { return index_; };
    // The default period is 1000 ms. The short one here and the short manager waits below let
    // retries and the loss of a drive show quickly.
    e.mountCheckPeriod = 20ms;
    QarnManagerTimings t;
    t.retryWait = 40ms;
    t.shortRetryWait = 10ms;
    t.recheckWait = 20ms;
    t.wifiCheckPeriod = 20ms;
    t.elapsedTick = 20ms;
    t.preparingListPeriod = 50ms;
    t.engine = EngineRunTimings::all(20ms);
    e.managerTimings = t;
    // Only counts and wakes. The controller is not released here, so a test can still ask it for
    // destinationPath() after the end.
    controller_ = std::make_shared<QarnLocalOperationController>(s, [this] {
      std::lock_guard l(sent_.mutex);
      ++sent_.finished;
      sent_.cv.notify_all();
    }, e);
    return *controller_;
  }
  void reset() {
    // Destroyed before the lock is taken: a frame sent during destruction needs the same mutex,
    // and clearing afterwards removes that frame too.
    controller_.reset();
    std::lock_guard l(sent_.mutex);
    sent_.frames.clear();
    sent_.notices.clear();
    sent_.finished = 0;
  }
  // Reads the day file from disk, which reset() leaves alone. Its records therefore cover all runs
  // of the test so far.
  std::optional<std::vector<LogNode>> dayRecords() const {
    return ViewLogsXml::readDayFile(
        ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")), false));
  }
  // Returns the first summary the directory walk meets, in no fixed order. It is meaningful while
  // a single run has left one, so the first test calls it before its second run.
  std::string summary() const {
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup"))
      if (e.path().extension() == ".summary") return readWholeFile(e.path().string());
    return {};
  }
  std::vector<std::string> noticeStatuses() {
    std::lock_guard l(sent_.mutex);
    std::vector<std::string> out;
    for (const Value& n : sent_.notices) out.push_back(n["Data"]["Status"].asString());
    return out;
  }
  // Regular files below `root` whose names hold no "." (the engine's side files do).
  static std::set<std::string> storedNames(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    // With the error_code forms, a missing root or a failed step ends the walk instead of
    // throwing, and what was found so far is returned.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.insert(it->path().filename().string());
    return out;
  }

  plomartest::TempKeyTable keys_;
  plomartest::TempDir dir_{"qarn-local"};
  qarntest::ScopedEnv env_;
  std::string home_, drive_;
  bool mounted_ = false;
  // Kept in mount order, which TearDown walks backwards.
  std::vector<std::string> otherMounts_;
  Sent sent_;
  std::shared_ptr<RecordingIndex> index_ = std::make_shared<RecordingIndex>();
  std::shared_ptr<QarnLocalOperationController> controller_;
};

// The first run must copy all 600 files. The second, over the same set and drive, must copy none
// and count the 600 as already in place.
TEST_F(QarnLocalControllerTest, ABackupFillsTheDriveInItsLayoutAndASecondRunCopiesNothing) {
  mountDrive("Backup1");
  const std::vector<std::string> files = hostileTree(dir_ / "src", 600);
  writeSet({dir_ / "src"});

  make("Backup1").start();
  ASSERT_TRUE(sent_.waitFinished());
  const std::string dest = drive_ + "/" + keys_.value("ApplicationName") + "Local/svc/pc1";
  EXPECT_EQ(controller_->destinationPath(), dest);
  std::vector<std::string> states = sent_.states();
  ASSERT_FALSE(states.empty());
  // The manager's throttle frames may come first; no progress comes before the start.
  const auto startAt = std::find(states.begin(), states.end(), "Start");
  ASSERT_NE(startAt, states.end());
  // The search covers just the states before "Start"; getting its end back means that no
  // "InProgress" was among them.
  EXPECT_EQ(std::find(states.begin(), startAt, "InProgress"), startAt);
  EXPECT_EQ(states.back(), "Success");
  const Value end = *sent_.last("Progress", "Success");
  EXPECT_EQ(end["succesFileCount"].asString(), "600");
  EXPECT_EQ(end["failureFileCount"].asString(), "0");

  // The index heard of every file, and each sits on the drive byte for byte at the place its
  // record names ("<destination>/<folderID>/<encFilename>").
  {
    // The block ends the lock before the second run. Held any longer, it would stop that run's
    // first report to the index and the test would hang.
    std::lock_guard l(index_->mutex);
    EXPECT_EQ(index_->files.size(), files.size());
    for (const std::string& f : files) {
      auto it = index_->files.find(f);
      ASSERT_NE(it, index_->files.end()) << f;
      EXPECT_EQ(readWholeFile(dest + "/" + it->second), readWholeFile(f)) << f;
    }
    // The index is given the mount point of the drive, not the destination folder below it.
    EXPECT_EQ(index_->drive, drive_);
    EXPECT_FALSE(index_->running);
    EXPECT_EQ(index_->finishedRuns, 1);
  }
  // The end's monitor message carries the real count and a duration.
  const Value log = *sent_.last("InProgressLog");
  EXPECT_EQ(log["Status"].asString(), "Success");
  EXPECT_EQ(log["TotalFileCount"].asString(), "600");
  EXPECT_TRUE(log.contains("duration"));
  // Comparing the whole list also proves that the run posted one notice and no more.
  EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"0_1"});
  EXPECT_NE(summary().find("Files backed up now: 600"), std::string::npos);

  // The drive, the home and the stored files stay, which is what lets the next run find everything
  // already backed up.
  reset();
  make("Backup1").start();
  ASSERT_TRUE(sent_.waitFinished());
  const Value again = *sent_.last("Progress", "Success");
  EXPECT_EQ(again["succesFileCount"].asString(), "0");
  EXPECT_EQ(again["incSuccessFileCount"].asString(), "600");

  // Two runs, two records in a day file that parses; the folder is nobody else's to write.
  const std::optional<std::vector<LogNode>> records = dayRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].files(), "600");
  EXPECT_EQ((*records)[0].optype(), "13");
  EXPECT_EQ((*records)[1].filesinsync(), "600");
  // The start-time form the log windows sort by.
  for (const LogNode& r : *records) {
    // Nineteen characters with dashes at 2 and 5 and a colon at 13 fit the form NN-NN-NNNN
    // NN:NN:NN. The length is asserted first because the next checks index into the text.
    ASSERT_EQ(r.datetime().size(), 19u) << r.datetime();
    EXPECT_EQ(r.datetime()[2], '-');
    EXPECT_EQ(r.datetime()[5], '-');
    EXPECT_EQ(r.datetime()[13], ':');
  }
  struct stat st {};
  ASSERT_EQ(::stat(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath")).c_str(), &st), 0);
  // Tests the write bit for others alone; the group's bit is not looked at.
  EXPECT_EQ(st.st_mode & 0002, 0u);
}

// Each case must stop before the engine starts, yet still report like a run that ended: one
// failure frame with the reason, one notice and one day record.
TEST_F(QarnLocalControllerTest, AJobThatCannotStartEndsWithItsReason) {
  mountDrive("Backup1");
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  // A real folder under the media root with nothing mounted on it, so that the existence of the
  // path is not enough to pass for a drive.
  fs::create_directories(dir_ / "media/NotMounted");
  // Drives mounted for root alone and for another account: the account may not write either.
  const std::string rootsDrive = mountOther(dir_ / "media/RootsOnly", "size=8m,mode=0755");
  // Mode 0700 with owner 1 shuts out the desktop account, while the test process, running as root,
  // could write here. The refusal must therefore rest on the account's rights.
  const std::string othersDrive = mountOther(dir_ / "media/Others", "size=8m,mode=0700,uid=1,gid=1");
  struct Case {
    const char* name;
    std::vector<std::string> set;
    std::string drive, mpc;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty set", {}, "Backup1", "pc1", QarnLocalOperationController::kEmptySet},
      {"a folder that is no mount", {dir_ / "src"}, "NotMounted", "pc1", QarnLocalOperationController::kNoDrive},
      {"no such drive", {dir_ / "src"}, "Gone", "pc1", QarnLocalOperationController::kNoDrive},
      {"a drive name that climbs", {dir_ / "src"}, "../media/Backup1", "pc1", QarnLocalOperationController::kNoDrive},
      {"a computer folder that climbs", {dir_ / "src"}, "Backup1", "../../x", QarnLocalOperationController::kNoDrive},
      {"a drive only root may write", {dir_ / "src"}, "RootsOnly", "pc1", QarnLocalOperationController::kNoDrive},
      {"the same drive by its path", {dir_ / "src"}, rootsDrive, "pc1", QarnLocalOperationController::kNoDrive},
      {"another account's drive", {dir_ / "src"}, "Others", "pc1", QarnLocalOperationController::kNoDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the frames and notices of the case before, so the exact lists below belong to this
    // case alone.
    reset();
    writeSet(c.set);
    make(c.drive, c.mpc).start();
    ASSERT_TRUE(sent_.waitFinished(30s));
    // The whole list is a single state: no "Start" went out ahead of the failure.
    EXPECT_EQ(sent_.states(), std::vector<std::string>{"FailWithError"});
    EXPECT_EQ((*sent_.last("Progress", "FailWithError"))["ErrorString"].asString(), c.reason);
    EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"1_1"});
  }
  EXPECT_TRUE(storedNames(drive_).empty());
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // No engine ran: not even a folder on the drives the account may not write.
  EXPECT_TRUE(fs::is_empty(rootsDrive));
  EXPECT_TRUE(fs::is_empty(othersDrive));
  {
    std::lock_guard l(index_->mutex);
    // The index serves all the cases, so being empty here shows that not one of them named a drive
    // to it.
    EXPECT_TRUE(index_->drive.empty());
    EXPECT_TRUE(index_->files.empty());
    EXPECT_EQ(index_->finishedRuns, 0);
  }
  const std::optional<std::vector<LogNode>> records = dayRecords();
  ASSERT_TRUE(records);
  // A refused start still leaves its record: eight cases, eight records.
  EXPECT_EQ(records->size(), cases.size());
}

TEST_F(QarnLocalControllerTest, ADriveUnmountedMidRunFailsTheJobWithTheEjectedDiskText) {
  mountDrive("Backup1");
  hostileTree(dir_ / "src", 300);
  writeSet({dir_ / "src"});
  // Slows the engine so that the 300 files are still being copied when the drive goes away.
  env_.set("ENGINE_SIM_SLOW_MS", "20");
  make("Backup1").start();
  // Waits until copying is reported, since an unmount before that would test the refusal at the
  // start and not the loss of a drive in use.
  ASSERT_TRUE(sent_.waitFor([&] {
    for (const Value& f : sent_.frames)
      if (f["State"].asString() == "InProgress") return true;
    return false;
  }));
  // A plain unmount would fail with EBUSY while the engine has files open. The lazy one takes the
  // drive out of the tree at once and leaves the empty folder behind, so the path still exists.
  ASSERT_EQ(::umount2(drive_.c_str(), MNT_DETACH), 0);
  // Keeps TearDown from unmounting a second time.
  mounted_ = false;
  ASSERT_TRUE(sent_.waitFinished());
  EXPECT_EQ(sent_.states().back(), "FailWithError");
  // The text has to be the ejected-disk one, not whatever write error the engine may meet when its
  // target disappears.
  EXPECT_EQ((*sent_.last("Progress", "FailWithError"))["ErrorString"].asString(), QarnLocalOperationController::kEjected);
  EXPECT_EQ(noticeStatuses(), std::vector<std::string>{"1_1"});
  EXPECT_NE(summary().find(QarnLocalOperationController::kEjected), std::string::npos);
  const std::optional<std::vector<LogNode>> records = dayRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].status(), "Failure");
  std::lock_guard l(index_->mutex);
  EXPECT_TRUE(index_->stopped);
}

TEST_F(QarnLocalControllerTest, AFailedRunLeavesAFailureRecordThatCarriesItsErrorText) {
  mountDrive("Backup1");
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  writeSet({dir_ / "src"});
  // The text holds "<&>" and "]]>", which would break an XML record written without care. The
  // alert read back below must equal the text of the failure frame.
  env_.set("ENGINE_SIM_ERROR_TEXT", "IOERROR [/x], : No space left on device <&> ]]>");
  make("Backup1").start();
  ASSERT_TRUE(sent_.waitFinished());
  const std::optional<Value> failed = sent_.last("Progress", "FailWithError");
  // Stops here if no failure frame came, because the optional is dereferenced further down.
  ASSERT_TRUE(failed);
  const std::optional<std::vector<LogNode>> records = dayRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].alert(), (*failed)["ErrorString"].asString());
  EXPECT_EQ((*records)[0].status(), "Failure");
}

TEST_F(QarnLocalControllerTest, AFullDriveFailsTheRunWithTheNoSpaceText) {
  mountDrive("Small", "2m");
  // 6 MiB of data (6 << 20 = 6291456 bytes) against a drive of 2 MiB, so the copy must run out of
  // space.
  ASSERT_TRUE(writeWholeFile(dir_ / "src/big", std::string(6u << 20, 'b')));
  writeSet({dir_ / "src"});
  make("Small").start();
  ASSERT_TRUE(sent_.waitFinished());
  EXPECT_EQ(sent_.states().back(), "FailWithError");
  EXPECT_NE((*sent_.last("Progress", "FailWithError"))["ErrorString"].asString().find("No space left on device"),
            std::string::npos);
  std::lock_guard l(index_->mutex);
  // A file that did not fit must not be reported to the index as backed up.
  EXPECT_TRUE(index_->files.empty());
}

// A file over 4 GiB (sparse here) cannot sit on a FAT drive: skipped by name with the FAT text
// there, and only there. The drive's type is what the mount table names it.
class QarnLocalFatDriveTest : public QarnLocalControllerTest {
 protected:
  void TearDown() override {
    // The volume sources are global to the process. Resetting them here also covers a test that
    // stopped early at a failed assertion, so the altered mount table does not reach later tests.
    HVUtility::setVolumeSourcesForTesting({});
    QarnLocalControllerTest::TearDown();
  }
  void backUpTheHugeFileAndOneSmallOne() {
    const std::string big = dir_ / "src/huge it's \"big\"";
    ASSERT_TRUE(writeWholeFile(big, ""));
    // (4 << 30) + 1 is 4294967297 bytes, one more than 4 GiB. truncate only sets the length, so
    // the file takes up almost no disk space.
    ASSERT_EQ(::truncate(big.c_str(), (4LL << 30) + 1), 0);
    ASSERT_TRUE(writeWholeFile(dir_ / "src/small", "small"));
    writeSet({dir_ / "src"});
    make("FATDRIVE").start();
    ASSERT_TRUE(sent_.waitFinished());
    std::string session;
    // The session log is the file without an extension whose name does not end in "_info"; the
    // summary and the info file lie in the same folder.
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup"))
      if (e.path().extension().empty() && !platform::text::endsWith(e.path().filename().string(), "_info"))
        session = readWholeFile(e.path().string());
    // The comma after the path makes sure the whole name was logged, with its quotes and spaces.
    EXPECT_NE(session.find("[Skipped] File: " + big + ","), std::string::npos) << session;
    EXPECT_NE(session.find("FAT32"), std::string::npos);
    std::lock_guard l(index_->mutex);
    // The small file must still go through: skipping the large one does not end the run.
    EXPECT_EQ(index_->files.size(), 1u);
    EXPECT_TRUE(index_->files.count(dir_ / "src/small"));
  }
};

TEST_F(QarnLocalFatDriveTest, AFileOver4GiBIsSkippedByNameOnAVfatLoopMountOnly) {
  if (::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.vfat is not installed";
  // Each line of /proc/filesystems ends in a tab and the type's name, so the tab and newline match
  // "vfat" as a whole word. A type whose module is not loaded is not listed, and the test is then
  // skipped.
  if (readWholeFile("/proc/filesystems").find("\tvfat\n") == std::string::npos) {
    GTEST_SKIP() << "this kernel cannot mount vfat (the mount-table test below covers the rule)";
  }
  const std::string image = dir_ / "fat.img";
  // The comma expression creates the empty image first and then yields its path, which truncate
  // grows to 32 MiB (33554432 bytes).
  ASSERT_EQ(::truncate((writeWholeFile(image, ""), image.c_str()), 32 << 20), 0);
  ASSERT_EQ(::system(("mkfs.vfat -F 32 '" + image + "' >/dev/null 2>&1").c_str()), 0);
  drive_ = dir_ / "media/FATDRIVE";
  fs::create_directories(drive_);
  const plomartest::AccountIds owner = plomartest::ownerOfHome(home_);
  // FAT stores no owners, so the mount options must hand the files to the desktop account;
  // otherwise the drive would be refused as not writable.
  ASSERT_EQ(::system(("mount -o loop,uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid) + " '" +
                      image + "' '" + drive_ + "'")
                         .c_str()),
            0);
  mounted_ = true;
  EXPECT_FALSE(HVUtility::isFATFileSystem(dir_.path()));
  backUpTheHugeFileAndOneSmallOne();
  ::umount2(drive_.c_str(), MNT_DETACH);
  mounted_ = false;
}

// Where the kernel has no vfat: the same drive as a tmpfs that a copy of this process's mount table
// names "vfat", the table the controller reads the drive's type from.
TEST_F(QarnLocalFatDriveTest, AFileOver4GiBIsSkippedByNameOnADriveTheMountTableNamesVfat) {
  mountDrive("FATDRIVE");
  // Shows that the drive is not seen as FAT before the table is swapped, so the later result comes
  // from the table.
  EXPECT_FALSE(HVUtility::isFATFileSystem(drive_));
  std::string table;
  std::istringstream real(readWholeFile("/proc/self/mountinfo"));
  bool named = false;
  for (std::string line; std::getline(real, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // In mountinfo the fifth field is the mount point. The table writes a space in a path as \040,
    // so the comparison below relies on a path without one.
    fields >> id >> parent >> device >> root >> point;
    // The number of optional fields before " - " varies, so the type is found from this separator
    // and not by counting fields.
    const std::size_t dash = line.find(" - ");
    if (point == drive_ && dash != std::string::npos) {
      const std::size_t type = dash + 3;
      // Swaps just the type: "... - tmpfs tmpfs rw" becomes "... - vfat tmpfs rw". The other lines
      // are copied unchanged, so the other volumes keep their real types.
      line = line.substr(0, type) + "vfat" + line.substr(line.find(' ', type));
      named = true;
    }
    table += line + "\n";
  }
  // Without this check, a drive that was not found would leave an unaltered table, and the failure
  // would appear much later.
  ASSERT_TRUE(named) << "the drive is not in the mount table";
  const std::string fixture = dir_ / "mountinfo";
  ASSERT_TRUE(writeWholeFile(fixture, table));
  HVUtility::VolumeSources sources;
  sources.mountInfoPath = fixture;
  HVUtility::setVolumeSourcesForTesting(sources);
  ASSERT_TRUE(HVUtility::isFATFileSystem(drive_));
  EXPECT_FALSE(HVUtility::isFATFileSystem(dir_.path()));
  backUpTheHugeFileAndOneSmallOne();
}

// A pure calculation on text: no drive is mounted, and "/m/Backup1" need not exist. An empty
// computer name drops the last level, while a user or computer folder that would climb or add a
// level gives no destination.
TEST(QarnLocalDestination, TheDestinationIsTheDriveApplicationUserAndComputer) {
  EXPECT_EQ(QarnLocalOperationController::destinationFor("/m/Backup1", "App", "u1", "pc1"), "/m/Backup1/AppLocal/u1/pc1");
  EXPECT_EQ(QarnLocalOperationController::destinationFor("/m/Backup1", "App", "u1", ""), "/m/Backup1/AppLocal/u1");
  EXPECT_EQ(QarnLocalOperationController::destinationFor("/m/Backup1", "App", "..", "pc1"), std::nullopt);
  EXPECT_EQ(QarnLocalOperationController::destinationFor("/m/Backup1", "App", "u1", "a/b"), std::nullopt);
}

}  // namespace

// A Wi-Fi device that is not the product's own: the staged small files reach its folder in
// numbered archives, unpacked there in the drive's layout; nothing of the staging is left.
TEST_F(QarnLocalControllerTest, AnOtherWifiDeviceGetsEverySmallFileFromArchivesUnpackedInTheDriveLayout) {
  mountDrive("Wifi1");
  const std::vector<std::string> files = hostileTree(dir_ / "src", 1100);
  writeSet({dir_ / "src"});
  // The third argument marks the target as a Wi-Fi storage device, which sends the small files by
  // way of staging and archives.
  make("Wifi1", "pc1", true).start();
  ASSERT_TRUE(sent_.waitFinished());
  EXPECT_EQ(sent_.states().back(), "Success");
  const Value end = *sent_.last("Progress", "Success");
  EXPECT_EQ(end["succesFileCount"].asString(), "1100");
  EXPECT_EQ(end["failureFileCount"].asString(), "0");
  const std::string dest = drive_ + "/" + keys_.value("ApplicationName") + "Local/svc/pc1";
  {
    std::lock_guard l(index_->mutex);
    EXPECT_EQ(index_->files.size(), files.size());
    for (const std::string& f : files) {
      auto it = index_->files.find(f);
      ASSERT_NE(it, index_->files.end()) << f;
      // The same layout check as for a disk: unpacking on the device has to put each file at the
      // place its index record names.
      EXPECT_EQ(readWholeFile(dest + "/" + it->second), readWholeFile(f)) << f;
    }
  }
  std::size_t onDevice = 0;
  for (auto it = fs::recursive_directory_iterator(drive_); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    EXPECT_EQ(name.find("zipFile_"), std::string::npos) << name;
    // Adds 1 for a regular file whose name does not end in "_.chk", and 0 for folders and for
    // those check files, so the total can be compared with the 1100 sources.
    onDevice += it->is_regular_file() && !platform::text::endsWith(name, "_.chk");
  }
  // Only what the archives held: the staged files, no side files of the engine.
  EXPECT_EQ(onDevice, files.size());
  EXPECT_FALSE(fs::exists(userPath("UserFolder") + "/TempVuroZedazaLocation"));
}

// An archive that cannot be put on the device fails each of its files by name, counts them, and
// marks none of them backed up.
TEST_F(QarnLocalControllerTest, ADeviceFolderThatTakesNoArchiveFailsEveryFileOfItAndMarksNoneBackedUp) {
  mountDrive("Wifi1");
  const std::vector<std::string> files = hostileTree(dir_ / "src", 40);
  writeSet({dir_ / "src"});
  const std::string dest = drive_ + "/" + keys_.value("ApplicationName") + "Local/svc/pc1";
  // The drive is the account's to write; the device folder on it takes nothing.
  mountOther(dest, "size=1m,mode=0755" + ownedByTheAccount(), MS_RDONLY);
  make("Wifi1", "pc1", true).start();
  ASSERT_TRUE(sent_.waitFinished());
  EXPECT_EQ(sent_.states().back(), "FailWithError");
  const Value end = *sent_.last("Progress", "FailWithError");
  // The staged files must count as failed, not as backed up, although the trouble came after
  // staging, at the transfer.
  EXPECT_EQ(end["succesFileCount"].asString(), "0");
  EXPECT_EQ(end["failureFileCount"].asString(), "40");
  {
    std::lock_guard l(index_->mutex);
    EXPECT_TRUE(index_->files.empty());
  }
  std::string session;
  for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup"))
    if (e.path().extension().empty()) session += readWholeFile(e.path().string());
  std::size_t named = 0;
  // Counts the occurrences: each search starts one character past the last hit, and the loop ends
  // when none is left. There must be one line for each of the 40 files, not one for the archive.
  for (std::size_t at = 0; (at = session.find("[Error Info] error in transfer to device : ", at)) != std::string::npos; ++at)
    ++named;
  EXPECT_EQ(named, files.size());
}

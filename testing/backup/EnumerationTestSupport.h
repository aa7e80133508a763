/*
 * Builds a DedupFileEnumeration on the fixture's database and lets a test inspect what it reports.
 * A test first writes its files, backup set and settings, then calls enumeration(), which wires
 * the database, a folder walker, the recording delegate and an optional runner maker together and
 * shortens the waits. The results are read from the delegate, under its mutex while the
 * enumeration may still be calling it. TearDown drops the enumeration before the base fixture
 * cleans up.
 */
#pragma once
// Fixture of the enumeration tests: the backup-set database fixture plus a generated tree in the
// profile's home, the real folder walker with its pauses at 0, and a delegate that records what
// the enumeration hands on.

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "backup/DedupFileEnumeration.h"
#include "testing/backupset_db/BackupSetTestSupport.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "watch/FolderEnumerator.h"

namespace enumtest {

using namespace bsdbtest;
namespace text = platform::text;

// Each override takes the mutex, which is public so that a test can hold it while reading the
// records or changing runningBackup.
class RecordingDelegate : public DedupFileEnumerationDelegate {
 public:
  std::mutex mutex;
  std::vector<std::vector<std::string>> checksumSlices;
  std::vector<Value> messages;
  std::vector<Value> sizeDetails;
  std::vector<std::string> newlineNames;
  void startCheckSumCalculationForDedupUser(DedupFileEnumeration&, const std::vector<std::string>& paths) override {
    std::lock_guard lock(mutex);
    checksumSlices.push_back(paths);
  }
  void sendTCPToClientSpecifiedProfileWithData(const Value& m, long, const std::string&, const std::string&) override {
    std::lock_guard lock(mutex);
    messages.push_back(m);
  }
  void updateBackupSetSizeDetails(bool, const std::string&, const std::string&, const Value& d, bool) override {
    std::lock_guard lock(mutex);
    sizeDetails.push_back(d);
  }
  void handleFileNamesWithNewline(DedupFileEnumeration&, const std::vector<std::string>& names) override {
    std::lock_guard lock(mutex);
    // Keeps the names of the latest call only, while the other records grow with each call.
    newlineNames = names;
  }
  // The detailed type of the user's running online backup (none by default).
  std::optional<int> runningBackup;
  std::optional<int> runningOnlineBackupDetailedType(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex);
    return runningBackup;
  }
};

// An engine that cannot be spawned.
class UnstartableRunner : public ChecksumEngineRunner {
 public:
  // Fails at once with a fixed message and starts no process, for the path where the engine does
  // not run.
  ChecksumRunResult run(const ChecksumRunRequest&) override { return {false, "", "The command could not be started"}; }
  bool isRunning() const override { return false; }
  void stopProcess() override {}
};

class EnumerationTest : public BackupSetDBTest {
 public:
  void SetUp() override {
    // The base comes first: keys_ and home_, used below, belong to it.
    BackupSetDBTest::SetUp();
    platform::plist::writeFile(keys_->value("FileEnumerationSettings"),
                               Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}}));
    // No default exclusions beyond the built-in partial names.
    settings(Value::dictionary({}));
    delegate_ = std::make_shared<RecordingDelegate>();
  }
  void TearDown() override {
    // The enumeration's database pointer does not own db_, so the enumeration has to go before the
    // base fixture is torn down.
    enumeration_.reset();
    BackupSetDBTest::TearDown();
  }

  // The user's entry of the application default settings file.
  void settings(const Value& entry) {
    const std::string path = text::format(keys_->value("ApplicationUserDefault"), {home_});
    platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
    // Replaces the whole file, so a later call drops the entry written by SetUp or by an earlier
    // call.
    platform::plist::writeFile(path, Value::dictionary({{kUser, entry}}));
  }
  // Makes or empties the file and gives it `size` zero bytes without writing any data. A file that
  // cannot be opened is passed over silently, so a test notices it only by its absence.
  static void touch(const std::string& path, std::size_t size = 1, std::int64_t mtime = 1600000000) {
    platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (size) (void)::ftruncate(fd, static_cast<off_t>(size));
      // The times are set after the resizing, which would itself move the modification time. The
      // fixed default gives files made in different runs the same time.
      struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::futimens(fd, times);
      ::close(fd);
    }
  }
  // Writes the list in one of two forms: for {"/a", "/b"}, dedup gives the dictionary {"0": "/a",
  // "1": "/b"}, otherwise a plain array in the same order.
  void backupSet(const std::vector<std::string>& items, bool dedup) {
    if (dedup) {
      Value order = Value::dictionary({});
      for (std::size_t i = 0; i < items.size(); ++i) order[std::to_string(i)] = items[i];
      platform::plist::writeFile(text::format(keys_->value("DedupBackupsetOrder"), {home_, kUser}), order);
    } else {
      platform::Array list;
      for (const auto& i : items) list.push_back(i);
      platform::plist::writeFile(text::format(keys_->value("BackupsetPath"), {home_, kUser}), Value(list));
    }
  }
  // Each call replaces the previous enumeration, so a reference from an earlier call is no longer
  // valid. The new object is constructed before the old one is destroyed.
  DedupFileEnumeration& enumeration(int kind) {
    DedupFileEnumeration::Setup s;
    s.userName = kUser;
    s.profileName = kProfile;
    s.accountKind = kind;
    // The empty deleter leaves db_ with the fixture; a normal shared_ptr would delete it a second
    // time.
    s.database = std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {});
    s.makeWalker = [] { return std::make_unique<FolderEnumerator>(); };
    s.delegate = delegate_;
    // Read only here, so a test sets runnerMaker_ before calling enumeration().
    if (runnerMaker_) s.makeRunner = runnerMaker_;
    enumeration_ = std::make_unique<DedupFileEnumeration>(std::move(s));
    DedupFileEnumeration::Timing t;
    t.orderFileWait = std::chrono::milliseconds(1);
    t.emptyListWait = std::chrono::milliseconds(1);
    t.pageWait = std::chrono::milliseconds(20);
    t.cdpTimerStartDelay = std::chrono::hours(1);  // tests drive the ticks themselves
    t.cdpPassWait = std::chrono::milliseconds(20);
    t.excludePageWait = std::chrono::milliseconds(1);
    t.backupTimerDelay = std::chrono::milliseconds(1);
    // The short waits are in place before the caller gets the reference and can start any work.
    enumeration_->setTiming(t);
    return *enumeration_;
  }
  // Fits only keys whose pattern takes the home first and the user second.
  std::string userFile(const char* key) { return text::format(keys_->value(key), {home_, kUser}); }

  std::shared_ptr<RecordingDelegate> delegate_;
  std::function<std::unique_ptr<ChecksumEngineRunner>()> runnerMaker_;  // default: the real engine stand-in
  std::unique_ptr<DedupFileEnumeration> enumeration_;
};

}  // namespace enumtest

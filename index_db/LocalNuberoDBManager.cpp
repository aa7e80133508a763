/*
 * Collects the files a backup reports and records them in batches in the index kept on the
 * backup's own destination. Reports pile up in two maps until there are enough of them or the
 * backup ends; both maps then move into a batch that a detached thread turns into rows and hands
 * to the SQL queue of that index. A batch that finds no usable destination or index puts its files
 * back, so a later batch carries them. The operation has to be bound first, since user,
 * destination and index folder come from it. Separate locks guard the bound fields, the waiting
 * files, the count of running batches and the writing itself.
 */
#include "index_db/LocalNuberoDBManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace text = platform::text;

namespace {

// Atomic because a test may change it while a batch thread is reading it.
std::atomic<long long> gPauseUs{2000};

void daemonTrace(const std::string& m) { platform::trace(platform::TraceKind::Daemon, m, true); }

std::string localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
  return buf;
}

// An empty folder stays empty, so "not known" never turns into "/", the root.
std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The search resumes after the inserted text, so turning ' into '' does not find its own output
// again. `from` must not be empty: an empty string matches everywhere and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

void LocalNuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds pause) { gPauseUs = pause.count(); }

LocalNuberoDBManager::LocalNuberoDBManager(UserDS* registry) : registry_(registry) {}

LocalNuberoDBManager::~LocalNuberoDBManager() = default;

UserDS& LocalNuberoDBManager::registry() const { return registry_ ? *registry_ : UserDS::userDsObject(); }

// These getters return copies made under the lock, because batch threads change fields such as the
// disk identifier and the index folder while others read them.
std::string LocalNuberoDBManager::userName() const {
  std::lock_guard lock(fieldsMutex_);
  return userName_;
}
std::string LocalNuberoDBManager::pathToUpdate() const {
  std::lock_guard lock(fieldsMutex_);
  return pathToUpdate_;
}
std::string LocalNuberoDBManager::diskId() const {
  std::lock_guard lock(fieldsMutex_);
  return diskId_;
}
std::string LocalNuberoDBManager::dbPath() const {
  std::lock_guard lock(fieldsMutex_);
  return dbPath_;
}

std::size_t LocalNuberoDBManager::waitingFileCount() const {
  std::lock_guard lock(mBLock_);
  return mFilesToBackup_.size();
}

namespace {
// A folder is a mount of its own when it lies on another device than its parent.
bool isOwnMount(const std::string& folder) {
  // The root has no parent to compare with. Here and below, whatever cannot be examined counts as
  // not being a mount.
  if (folder.empty() || folder == "/") return false;
  struct stat here {}, parent {};
  if (::stat(folder.c_str(), &here) != 0) return false;
  const std::string up = text::deletingLastPathComponent(text::standardizePath(folder));
  if (::stat(up.empty() ? "/" : up.c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}
}  // namespace

// Binds the manager to one operation. The fields are filled under the lock, which is released
// before setPathToUpdate because that takes it again; the path is derived from the support file
// manager, so it has to come after the setters below.
void LocalNuberoDBManager::setCoreOperationUserObject(const IndexedOperation& operation) {
  {
    std::lock_guard lock(fieldsMutex_);
    userData_ = operation.userObject;
    mpcName_ = operation.mpcName;
    userName_ = operation.userName.empty() && userData_ ? userData_->userName() : operation.userName;
    destination_ = operation.localBackupDrivePath;
    // Remembered now so that a batch can later tell an unmounted drive from a destination that was
    // a plain folder all along.
    destinationWasMount_ = isOwnMount(destination_);
    isQarnUser_ = operation.serverType == 0;
    // The operation's server type is this account's kind; the registry's first guess may have
    // been made before the account's files could be read.
    if (operation.serverType == 1 || operation.serverType == 2) isDedupServer_ = true;
    // A server type outside 0 to 3 leaves the earlier guess as it is.
    if (operation.serverType == 0 || operation.serverType == 3) isDedupServer_ = false;
    // Starting from a fresh object keeps settings of a previous operation from leaking into this
    // one.
    mIDsupportFileManager_ = NBSupportFileManager();
    mIDsupportFileManager_.setNuberoUserName(userName_);
    mIDsupportFileManager_.setProfileName(operation.profile);
    mIDsupportFileManager_.setDestinationDrive(destination_, false);
  }
  setPathToUpdate();
  startDBOperation();
  setLDBDetailsPList();
}

void LocalNuberoDBManager::setPathToUpdate() {
  // The destination drive is the mount point itself on this system, so the path needs no media
  // root in front.
  std::lock_guard lock(fieldsMutex_);
  const std::string folder = mIDsupportFileManager_.pathForApplicationFile(77);
  // An empty result is kept empty; threadToUpDateBackupFiles takes it as "no destination known"
  // and lets the files wait.
  pathToUpdate_ = folder.empty() ? folder : withSlash(text::standardizePath(folder));
}

// Copies what it needs under the lock and updates the details file after releasing it, so file
// access does not hold up threads that need the fields.
void LocalNuberoDBManager::setLDBDetailsPList() {
  std::shared_ptr<NuberoUserData> account;
  std::string user;
  bool qarn;
  {
    std::lock_guard lock(fieldsMutex_);
    account = userData_;
    user = userName_;
    qarn = isQarnUser_;
  }
  FileIndexDetailsFile(FileIndexDetailsFile::localPathForUser(user))
      .update(
          [&](Value& d) {
            if (!account) return;
            d.set(fileindex::kUserName, account->userName().empty() ? user : account->userName());
            d.set(fileindex::kServerAddress, account->qarnServerIP());
            d.set(fileindex::kWebDAVServer, account->webServerIP());
            d.set(fileindex::kServerIP, account->qarnServerIP());
            d.set(fileindex::kAccountType, qarn);
            // Records just the kind of key, "NA" for a default-key account and "key" otherwise;
            // the key itself is not written here.
            if (qarn) d.set(fileindex::kEncryptionKey, account->isDefaultKeyAccount() ? "NA" : "key");
          },
          true);
}

void LocalNuberoDBManager::resolveDestination() {
  // A driver may bind the operation before it has read its destination drive: the drive is then
  // the one the user's destination-drive file names.
  {
    std::lock_guard lock(fieldsMutex_);
    // Each batch with files calls this, so a destination that is already known ends it at once.
    if (!destination_.empty()) return;
    // The user name becomes part of a file path, so it must be a single safe component; otherwise
    // no file is looked up.
    const std::string file = mIDsupportFileManager_.homeFolder().empty() || !text::isSafePathComponent(userName_)
                                 ? std::string()
                                 : text::standardizePath(text::format(HVLocalizedString("DestinationDrivePath"),
                                                                      {mIDsupportFileManager_.homeFolder(), userName_}));
    if (file.empty()) return;
    std::optional<std::string> drive = platform::safefile::readFile(file, 64 * 1024);
    // A missing or blank file leaves the destination empty, and the next batch tries again.
    if (!drive || text::trim(*drive).empty()) return;
    destination_ = text::standardizePath(text::trim(*drive));
    destinationWasMount_ = isOwnMount(destination_);
    mIDsupportFileManager_.setDestinationDrive(destination_, false);
  }
  setPathToUpdate();
}

void LocalNuberoDBManager::startDBOperation() {
  stopDBOperation_ = false;
  stopDBOperationImmidietly_ = false;
}

// Runs with mBLock_ held through to the end, and addFilesToDB locks it again on the same thread,
// so that mutex has to allow recursive locking.
void LocalNuberoDBManager::addBackedUpFile(const Value& progress) {
  if (!progress.isDictionary()) return;
  std::lock_guard lock(mBLock_);
  const std::string name = progress["filename"].asString();
  if (name.empty()) return;
  // A repeated report of a file replaces the earlier one, so a file takes one place in the batch.
  mQarnInfo_[name] = progress;
  // The engine's version of the file ("version" in the base's record of it).
  const Value& version = progress.contains("VersionNumber") ? progress["VersionNumber"] : progress["version"];
  // Paths under /private/ keep their report but are not queued as files, so they get no row and do
  // not count towards the limit below.
  if (!text::startsWith(name, "/private/")) mFilesToBackup_[name] = version.toString();
  // The limit is exceeded, not reached: 1000 distinct paths still wait, and the 1001st sends them
  // all off.
  if (mFilesToBackup_.size() > 1000) addFilesToDB();
}

void LocalNuberoDBManager::addFilesToDB() {
  Batch batch;
  {
    std::lock_guard lock(mBLock_);
    // Swapping takes both maps in one step and leaves empty ones behind, so reports arriving from
    // now on belong to the next batch.
    batch.qarnInfo.swap(mQarnInfo_);
    batch.files.swap(mFilesToBackup_);
  }
  if (!batch.files.empty()) startBatch(std::move(batch));
}

void LocalNuberoDBManager::backupOperationFinished() {
  // A backup whose driver sends no completion still has its last files written.
  addFilesToDB();
  mIsWifiDevice_ = false;
}

void LocalNuberoDBManager::addFileToDelete(const std::string& path) {
  std::lock_guard lock(mDLock_);
  mFilesToDelete_.insert(path);
}

// Counts the batch before its thread exists, so a wait that begins right after this call already
// sees it. The object must be owned by a shared_ptr: the thread's copy keeps it alive until the
// detached work is over.
void LocalNuberoDBManager::startBatch(Batch batch) {
  {
    std::lock_guard lock(batchesMutex_);
    ++runningBatches_;
  }
  std::shared_ptr<LocalNuberoDBManager> self = shared_from_this();
  std::thread([self, batch = std::move(batch)] {
    {
      // Batches write one at a time. A failed one returns its files before the count drops, so
      // whoever waits for the count to reach zero then finds them among the waiting files.
      std::lock_guard write(self->batchWriteMutex_);
      if (!self->threadToUpDateBackupFiles(batch)) self->keep(batch);
    }
    {
      std::lock_guard lock(self->batchesMutex_);
      --self->runningBatches_;
    }
    self->batchesDone_.notify_all();
  }).detach();
}

void LocalNuberoDBManager::waitForBatches() {
  std::unique_lock lock(batchesMutex_);
  batchesDone_.wait(lock, [this] { return runningBatches_ == 0; });
}

// True means that no batch is running, not that every file was written, as a failed batch also
// ends. `stop` is called with batchesMutex_ held, so it must not start or wait for batches.
bool LocalNuberoDBManager::waitUntilRecorded(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(batchesMutex_);
  while (runningBatches_ != 0) {
    if (stop && stop()) return false;
    // Sleeps in slices of at most 100 ms so that `stop` is asked regularly: a limit of 250 ms
    // gives waits of about 100, 100 and 50 ms.
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (batchesDone_.wait_until(lock, next) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline)
      return runningBatches_ == 0;
  }
  return true;
}

// Does not start a new batch itself, so a missing destination causes no endless retries; the files
// go out with the next addFilesToDB.
void LocalNuberoDBManager::keep(const Batch& batch) {
  std::lock_guard lock(mBLock_);
  // Later reports of the same file win over the kept ones.
  for (const auto& [path, info] : batch.qarnInfo) mQarnInfo_.emplace(path, info);
  for (const auto& [path, version] : batch.files) mFilesToBackup_.emplace(path, version);
}

// Without a path the result is the prefix in backslash form with quotes doubled: "/pc/x" gives
// "\\pc\x". For a backup the path gets its prefix once: with "/pc", both "/pc/a" and "pc/a" give
// "/pc/a", and "/a" gives "/pc/a" too. Dedup accounts get "/" and the disk identifier in front
// instead.
std::string LocalNuberoDBManager::ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup) {
  std::string mpc;
  {
    std::lock_guard lock(fieldsMutex_);
    mpc = mpcName_;
  }
  if (!path) {
    if (mpc.empty()) return mpc;
    return "\\" + replaceAll(replaceAll(mpc, "/", "\\"), "'", "''");
  }
  const std::string& p = *path;
  if (!forBackup) return p;
  if (isDedupServer_) {
    if (diskId().empty()) getDiskId();
    return "/" + diskId() + p;
  }
  if (mpc.empty() || text::startsWith(p, mpc)) return p;
  if (text::startsWith(p, mpc.substr(1))) return "/" + p;
  return mpc + p;
}

// Reads the locator beside the index folder. Each entry overwrites the one before, so the last
// wins, which is where writeDestinationIndexLocator puts the current account.
void LocalNuberoDBManager::getDiskId() {
  const std::string folder = pathToUpdate();
  if (folder.empty()) return;
  const std::string parent = withSlash(text::deletingLastPathComponent(text::standardizePath(folder)));
  const std::string locator = parent + "dbpaths.xml";
  if (!platform::fileio::exists(locator)) return;
  for (const Value& entry : LocalNBDatabaseWrapper::readDestinationIndexLocator(locator)) {
    std::lock_guard lock(fieldsMutex_);
    if (entry.contains("serverroot")) diskId_ = entry["serverroot"].asString();
    if (entry.contains("dbpath")) {
      std::string dbFolder = text::deletingLastPathComponent(entry["dbpath"].asString());
      // The stored path is relative to the locator's folder: "/LDBNEW/d1/u.hvenc" beside
      // "/D/x/dbpaths.xml" gives "/D/x/LDBNEW/d1/".
      if (!dbFolder.empty() && dbFolder[0] == '/') dbFolder.erase(0, 1);
      dbPath_ = withSlash(parent + dbFolder);
    }
  }
}

// Runs on the batch thread under batchWriteMutex_. False tells startBatch to put the files back,
// so it is returned only before anything has been handed to the queue.
bool LocalNuberoDBManager::threadToUpDateBackupFiles(const Batch& batch) {
  if (batch.files.empty()) return true;
  const bool dedup = isDedupServer_;
  resolveDestination();
  std::string destination, user, folder;
  bool wasMount;
  {
    std::lock_guard lock(fieldsMutex_);
    destination = destination_;
    wasMount = destinationWasMount_;
    user = userName_;
    folder = pathToUpdate_;
  }
  if (folder.empty() || !text::isSafePathComponent(user)) {
    // Only the first failure is traced; the flag is cleared once an index opens, so a drive that
    // stays away does not fill the log.
    if (!failureTraced_.exchange(true))
      daemonTrace(text::format("No destination is known for the index of %@; %@ files wait",
                               {user, std::to_string(batch.files.size())}));
    return false;
  }
  // A mount point's folder can remain after the drive is gone. Being a directory is therefore not
  // enough: what was a mount must still be one, or the index would land on the disk underneath.
  if (!platform::fileio::isDirectory(destination) || (wasMount && !isOwnMount(destination))) {
    // An unmounted or missing destination: nothing is made in its place; the files wait.
    if (!failureTraced_.exchange(true))
      daemonTrace(text::format("Destination %@ is not there; %@ files wait for its index",
                               {destination, std::to_string(batch.files.size())}));
    return false;
  }
  std::string indexFolder = folder;
  if (dedup) {
    // One file's report names the disk for the whole batch, as all its rows go into a single
    // index. The name becomes a folder, hence the check that it is a safe component.
    const auto first = batch.qarnInfo.find(batch.files.begin()->first);
    const std::string disk = first == batch.qarnInfo.end() ? std::string() : first->second["mpcName"].asString();
    if (!text::isSafePathComponent(disk)) {
      if (!failureTraced_.exchange(true))
        daemonTrace(text::format("No disk identifier for the destination index of %@; %@ files wait",
                                 {user, std::to_string(batch.files.size())}));
      return false;
    }
    std::lock_guard lock(fieldsMutex_);
    diskId_ = disk;
    // The dedup index lies beside the usual folder: "/D/x/LDB/" with disk "d1" gives
    // "/D/x/LDBNEW/d1/".
    indexFolder = withSlash(text::deletingLastPathComponent(text::standardizePath(folder))) + "LDBNEW/" + disk + "/";
    dbPath_ = indexFolder;
  } else {
    std::lock_guard lock(fieldsMutex_);
    dbPath_ = indexFolder;
  }

  platform::Array rows;
  std::size_t count = 0;
  for (const auto& [path, version] : batch.files) {
    if (stopDBOperationImmidietly_) break;
    const Value empty;
    const auto it = batch.qarnInfo.find(path);
    const Value& info = it == batch.qarnInfo.end() ? empty : it->second;
    const bool idxlist = text::endsWith(path, ".idxlist");
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    // Directories and files that have vanished since the backup get no row. An .idxlist is
    // recorded even when it is gone, with the current time and the reported size.
    if ((present && !S_ISDIR(st.st_mode)) || idxlist) {
      const std::string modified = localTime(present ? st.st_mtime : std::time(nullptr));
      const long long size = present ? static_cast<long long>(st.st_size) : info["filesize"].toInt();
      // Values are matched by position, so their order matters: 13 for dedup accounts, with the
      // checksum second, and 12 otherwise.
      std::vector<std::optional<Value>> values;
      // The engines of some backups report no server details for a file: it is still recorded,
      // as version 1 with empty details, so a local restore finds it.
      auto opt = [&](const char* key) -> std::optional<Value> { return Value(info[key].toString()); };
      const std::string fileVersion = version.empty() ? std::string("1") : version;
      if (dedup) {
        values = {Value("/" + info["mpcName"].asString() + path),
                  Value(info["checkSum"].asString()),
                  Value(modified),
                  Value(size),
                  Value("NA"),
                  Value("NA"),
                  Value(false),
                  Value("NA"),
                  Value("NA"),
                  Value(fileVersion),
                  opt("folderID"),
                  opt("mpcName"),
                  opt("encFilename")};
      } else {
        std::string form = ldbWindowsPathWithString(path, true);
        if (form.empty() || form[0] != '/') form = "/" + form;
        values = {Value(form), Value(modified), Value(size),      Value("NA"),        Value("NA"),
                  Value(false), Value("NA"),    Value("NA"),      Value(fileVersion), opt("folderID"),
                  opt("mpcName"), opt("encFilename")};
      }
      Value row = Value::array();
      for (const auto& v : values) {
        if (!v) break;
        row.push_back(*v);
      }
      rows.push_back(row);
    }
    // Pauses after every second file, skipped ones included, to spread the load: at 2000
    // microseconds, 1001 files make 500 pauses, about one second in all.
    if (++count % 2 == 0 && gPauseUs.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(gPauseUs.load()));
  }

  const std::string index = indexFolder + user + ".hvenc";
  // The cast yields null when the registry returns another kind of wrapper, which is handled like
  // an index that did not open.
  auto queue = std::dynamic_pointer_cast<LocalSQLQueueWrapper>(registry().getLocalSQLQueueWrapperObject(index, dedup));
  if (!queue || !queue->isOpen()) {
    registry().removeEntryForLocalSQLPath(index);
    if (!failureTraced_.exchange(true))
      daemonTrace(text::format("Destination index %@ could not be opened; %@ files wait for the next batch",
                               {index, std::to_string(batch.files.size())}));
    return false;
  }
  failureTraced_ = false;
  queue->updateLocalDatabase(rows, 0);
  // The local pointer keeps the queue alive here even after the registry drops its entry.
  registry().removeEntryForLocalSQLPath(index);
  return true;
}

// A short list never exceeds the limit in addBackedUpFile, so with the manager above it is
// backupOperationFinished that sends the records off; it has to follow the last of them.
void recordOneShotUpload(IndexUpdateManager& index, const std::vector<platform::Value>& records) {
  index.setMIsLocalBackupRunning(true);
  for (const platform::Value& r : records) index.addBackedUpFile(r);
  index.setMIsLocalBackupRunning(false);
  index.backupOperationFinished();
  index.stopDBOperation();
}

/*
 * Gathers index records during a backup and writes them in batches on background queues: into the
 * account mirror if it has been downloaded, otherwise into the backup-set database's checksum
 * table. A backup calls startServerDBWatcher() first, then adds records, then
 * setCompletionStatus() to flush what is left, and updateMasterDBOnBackupCompletion() last. The
 * record lists have a lock each, while the completion flag, the counters and the release flag are
 * atomics read by the queued jobs.
 */
#include "index_db/NBServerDatabaseUpdater.h"

#include "backupset_db/DataBaseController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseController.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

void daemonTrace(const std::string& m) { platform::trace(platform::TraceKind::Daemon, m, true); }
std::string fmt(std::string_view f, const std::vector<std::string>& a) { return platform::text::format(f, a); }
std::string num(long long v) { return std::to_string(v); }

}  // namespace

NBServerDatabaseUpdater::NBServerDatabaseUpdater(std::string userName, std::string profileName, Sources sources)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      sources_(std::move(sources)),
      backupUpdateQueue_(std::make_unique<Queue>("backupUpdateQueue")),
      linkUpdateQueue_(std::make_unique<Queue>("linkUpdateQueue")),
      masterDBUpdates_(std::make_unique<Queue>("masterDBUpdates")) {}

NBServerDatabaseUpdater::~NBServerDatabaseUpdater() {
  // Set before the queues go, so jobs still waiting do nothing; one that is already past the check
  // finishes its write. Batches skipped this way are lost, so call waitForQueuedUpdates() first if
  // they matter.
  released_.store(true);
  backupUpdateQueue_.reset();
  linkUpdateQueue_.reset();
  masterDBUpdates_.reset();
}

// May return null, also when the registry's object is of another type; the jobs treat that as a
// failed write.
std::shared_ptr<NBServerDatabaseController> NBServerDatabaseUpdater::accountMirror() {
  if (sources_.accountMirror) return sources_.accountMirror();
  return std::dynamic_pointer_cast<NBServerDatabaseController>(
      UserDS::userDsObject().serverAccountDatabaseControllerForUser(userName_, profileName_));
}

std::shared_ptr<DataBaseController> NBServerDatabaseUpdater::backupSetDatabase() {
  if (sources_.backupSetDatabase) return sources_.backupSetDatabase();
  return std::dynamic_pointer_cast<DataBaseController>(UserDS::userDsObject().dbControllerForUser(userName_, profileName_));
}

bool NBServerDatabaseUpdater::isAccountMirrorDownloaded() {
  if (sources_.isAccountMirrorDownloaded) return sources_.isAccountMirrorDownloaded();
  return HVUtility::isAccountDBDownloadedForUser(userName_);
}

void NBServerDatabaseUpdater::run(Queue& q, std::function<void()> job) {
  // Counted before the job is queued, so the isRunning checks cannot see zero between queueing and
  // start.
  ++q.jobs;
  q.queue.async([this, &q, job = std::move(job)] {
    if (!released_.load()) job();
    --q.jobs;
  });
}

// An empty sync job returns once the jobs ahead of it are done. Records still gathering below
// kBatchSize are not queued yet and are not waited for.
void NBServerDatabaseUpdater::waitForQueuedUpdates() {
  for (Queue* q : {backupUpdateQueue_.get(), linkUpdateQueue_.get(), masterDBUpdates_.get()}) q->queue.sync([] {});
  // Jobs of one queue may have been queued by another's.
  for (Queue* q : {backupUpdateQueue_.get(), linkUpdateQueue_.get(), masterDBUpdates_.get()}) q->queue.sync([] {});
}

// "<account state folder>/backup-running-<profile>" while a backup of the profile runs.
std::string NBServerDatabaseUpdater::runningMarkPath() const {
  // Both names become parts of a path, so a name unfit for that gives an empty path, and callers
  // then leave the mark alone.
  if (!platform::text::isSafePathComponent(userName_) || !platform::text::isSafePathComponent(profileName_)) return {};
  const std::string folder = HVLocalizedString("RootUserFolder");
  if (folder.empty()) return {};
  return fmt(folder, {userName_}) + "/backup-running-" + profileName_;
}

void NBServerDatabaseUpdater::startServerDBWatcher() {
  didComplete_.store(false);
  updateCount_.store(0);
  if (const std::string mark = runningMarkPath(); !mark.empty()) {
    // Must be read before the mark is written below: a mark found here was left by a backup that
    // never reached its last completion job.
    previousBackupUnfinished_.store(platform::fileio::exists(mark));
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(mark), 0700);
    platform::fileio::atomicWrite(mark, "", 0600);
  }
  daemonTrace(fmt("ServerDBUpdater:Starting for user :%@ profile:%@", {userName_, profileName_}));
}

void NBServerDatabaseUpdater::addBackupRecords(const platform::Value& record) {
  std::lock_guard lock(dbUpdateLock_);
  backupRecords_.push_back(record);
  // The list is swapped for an empty one and queued under the lock, so no record lands in two
  // batches and batches are queued in the order they filled.
  if (backupRecords_.size() >= kBatchSize) updateBackupRecordsIntoServerDB(std::exchange(backupRecords_, {}));
}

void NBServerDatabaseUpdater::addLinkRecords(const platform::Value& record) {
  std::lock_guard lock(linkUpdateLock_);
  linkRecords_.push_back(record);
  if (linkRecords_.size() >= kBatchSize) updateLinkRecordsIntoServerDB(std::exchange(linkRecords_, {}));
}

void NBServerDatabaseUpdater::completePedingBackupRecordsUpdates() {
  daemonTrace("ServerDBUpdater:completePedingBackupRecordsUpdates Insert/Update records");
  std::lock_guard lock(dbUpdateLock_);
  if (!backupRecords_.empty()) updateBackupRecordsIntoServerDB(std::exchange(backupRecords_, {}));
}

// Sees records not yet queued; batches already queued show in isBackupUpdatesRunning(). Backup
// updates are done when both are false.
bool NBServerDatabaseUpdater::hasPendingBackupRecords() {
  std::lock_guard lock(dbUpdateLock_);
  return !backupRecords_.empty();
}

bool NBServerDatabaseUpdater::isBackupUpdatesRunning() const {
  // Both queues count because a backup batch goes to one or the other, depending on the mirror.
  return backupUpdateQueue_->jobs.load() > 0 || masterDBUpdates_->jobs.load() > 0;
}

bool NBServerDatabaseUpdater::isDBUpdateRunning() const {
  return isBackupUpdatesRunning() || linkUpdateQueue_->jobs.load() > 0;
}

void NBServerDatabaseUpdater::setCompletionStatus() {
  // Set before the flush, so the last batch no longer goes to the checksum table, not even as a
  // fallback. Batches queued earlier see the flag too if they run after this.
  didComplete_.store(true);
  {
    std::lock_guard lock(dbUpdateLock_);
    updateBackupRecordsIntoServerDB(std::exchange(backupRecords_, {}));
  }
  std::lock_guard lock(linkUpdateLock_);
  updateLinkRecordsIntoServerDB(std::exchange(linkRecords_, {}));
}

bool NBServerDatabaseUpdater::writeChecksumTable(const platform::Array& batch) {
  auto db = backupSetDatabase();
  return db && db->updateBackupDetailsIntoChekcksumTable(batch);
}

void NBServerDatabaseUpdater::updateBackupRecordsIntoServerDB(platform::Array batch) {
  // Asked anew for each batch, so a mirror that finishes downloading during the backup takes the
  // batches from then on.
  if (isAccountMirrorDownloaded()) {
    run(*backupUpdateQueue_, [this, batch = std::move(batch)] {
      if (batch.empty()) return;
      auto mirror = accountMirror();
      const bool ok = mirror && mirror->updateDataIntoAccountDB(batch);
      // Counts records handled, not records written: a batch of 3 adds 3 even when the mirror
      // refuses it.
      updateCount_ += static_cast<std::int64_t>(batch.size());
      if (!ok && !didComplete_.load()) {
        const bool result = writeChecksumTable(batch);
        daemonTrace(fmt("CheckSumUpdater:Server db update failed,Insert/Update records count:%@ result:%@ updateCount:%@",
                        {num(static_cast<long long>(batch.size())), result ? "1" : "0", num(updateCount_.load())}));
      } else {
        daemonTrace(fmt("ServerDBUpdater:Backup:Server db update records count:%@ result:%@ updatecount:%@",
                        {num(static_cast<long long>(batch.size())), ok ? "1" : "0", num(updateCount_.load())}));
      }
    });
  } else if (!didComplete_.load()) {
    // Uses the queue that later clears the table, so these writes come before a clear queued after
    // them.
    run(*masterDBUpdates_, [this, batch = std::move(batch)] {
      if (batch.empty()) return;
      const bool result = writeChecksumTable(batch);
      daemonTrace(fmt("CheckSumUpdater:Insert/Update records count:%@ result:%@",
                      {num(static_cast<long long>(batch.size())), result ? "1" : "0"}));
    });
  }
  // Otherwise dropped: the checksum table is emptied at the end of the backup anyway.
}

void NBServerDatabaseUpdater::updateLinkRecordsIntoServerDB(platform::Array batch) {
  // Link records have no fallback: without a downloaded mirror they are dropped, and a failed
  // write is just traced.
  if (!isAccountMirrorDownloaded()) return;
  run(*linkUpdateQueue_, [this, batch = std::move(batch)] {
    if (batch.empty()) return;
    auto mirror = accountMirror();
    const bool ok = mirror && mirror->updateDataIntoAccountDB(batch);
    updateCount_ += static_cast<std::int64_t>(batch.size());
    daemonTrace(fmt("ServerDBUpdater:Link:Insert/Update records count:%@ updateCount:%@ result:%@",
                    {num(static_cast<long long>(batch.size())), num(updateCount_.load()), ok ? "1" : "0"}));
  });
}

void NBServerDatabaseUpdater::updateMasterDBOnBackupCompletion() {
  run(*masterDBUpdates_, [this] {
    auto db = backupSetDatabase();
    const bool r = db && db->deleteAllHashValuesFromHvChecksumTable();
    daemonTrace(fmt("MasterDBUpdater:Clear checksum result %@", {r ? "1" : "0"}));
  });
  // Queued behind the clear on the same queue, so the mark goes after both database steps,
  // whatever their results. If the updater is released first, the mark stays and the next start
  // reports an unfinished backup.
  run(*masterDBUpdates_, [this] {
    auto db = backupSetDatabase();
    const bool r = db && db->resetLinkConsideredForNonBackedUpFiles();
    daemonTrace(fmt("MasterDBUpdater:reset flag status %@", {r ? "1" : "0"}));
    if (const std::string mark = runningMarkPath(); !mark.empty()) platform::fileio::removeFile(mark);
  });
}

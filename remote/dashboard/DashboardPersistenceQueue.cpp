/*
 * Holds a list of records in memory, mirrors it to a JSON journal, and hands the records one by
 * one to a sender supplied by the caller. The constructor reads the journal back; after that each
 * append and each removal in a drain changes the list under the mutex and rewrites the whole
 * journal. Ids rise in append order, and the drain relies on that to find its place again after
 * releasing the lock for a send. Two free functions stand beside the queue: one maps a record type
 * to its polling channel, the other decides from file times whether a log folder is due for
 * upload.
 */
#include "remote/dashboard/DashboardPersistenceQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/ChannelTransport.h"

namespace remote {

namespace {

// 64 MiB (64 x 1,048,576 = 67,108,864 bytes), the read limit passed for both the journal and the
// ".refused" side file.
constexpr std::size_t kJournalReadCap = 64u << 20;

}  // namespace

DashboardPersistenceQueue::DashboardPersistenceQueue(std::string journalPath, std::string traceName)
    : journalPath_(std::move(journalPath)), traceName_(std::move(traceName)) {
  load();
}

void DashboardPersistenceQueue::traceLine(const std::string& text) const {
  platform::trace(platform::TraceKind::Remote, text + (traceName_.empty() ? "" : " " + traceName_), true);
}

// Runs from the constructor only, before another thread can hold the object, so it takes no lock.
void DashboardPersistenceQueue::load() {
  if (journalPath_.empty() || !platform::fileio::exists(journalPath_)) return;
  auto text = platform::fileio::readFile(journalPath_, kJournalReadCap);
  std::optional<platform::Value> journal = text ? platform::json::parse(*text) : std::nullopt;
  if (!journal || !journal->isDictionary() || !(*journal)["records"].isArray()) {
    std::error_code ec;
    // Moving the file away matters because the next append writes a fresh journal at this path.
    // The error code overload keeps a failed rename from throwing out of the constructor.
    std::filesystem::rename(journalPath_, journalPath_ + ".unreadable", ec);
    traceLine("Dashboard queue journal unreadable, set aside: " + journalPath_);
    return;
  }
  for (const platform::Value& r : (*journal)["records"].asArray()) {
    // One malformed entry costs only itself; the entries around it are still loaded.
    if (!r["type"].isString() || !r["id"].isInteger()) continue;
    records_.push_back({r["id"].asInt(), r["type"].asString(), r["data"]});
    nextId_ = std::max(nextId_, r["id"].asInt() + 1);
  }
  // The stored counter matters when the journal holds few or no records: with "next" at 8 and an
  // empty list, numbering goes on at 8 instead of restarting at 1.
  nextId_ = std::max(nextId_, (*journal)["next"].asInt(1));
  traceLine("Dashboard queue read back with " + std::to_string(records_.size()) + " records");
}

// The caller must hold mutex_. A memory-only queue counts as written, so append() returns true for
// it.
bool DashboardPersistenceQueue::persistLocked() {
  if (journalPath_.empty()) return true;
  platform::Value records = platform::Value::array();
  for (const DashboardRecord& r : records_)
    records.push_back(platform::Value::dictionary({{"id", r.id}, {"type", r.type}, {"data", r.data}}));
  const platform::Value journal = platform::Value::dictionary({{"next", nextId_}, {"records", records}});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(journalPath_), 0755);
  if (platform::fileio::atomicWrite(journalPath_, platform::json::serialize(journal), 0600)) return true;
  traceLine("Dashboard queue journal not written: " + journalPath_);
  return false;
}

// The caller must hold mutex_. The side file is read, extended and rewritten as a whole; if it is
// absent or does not parse as an array, a new list is started.
void DashboardPersistenceQueue::setAsideLocked(const DashboardRecord& record) {
  if (journalPath_.empty()) return;
  const std::string path = journalPath_ + ".refused";
  platform::Value kept = platform::Value::array();
  if (auto text = platform::fileio::readFile(path, kJournalReadCap))
    if (std::optional<platform::Value> old = platform::json::parse(*text); old && old->isArray()) kept = *old;
  kept.push_back(platform::Value::dictionary({{"id", record.id}, {"type", record.type}, {"data", record.data}}));
  platform::Value last = platform::Value::array();
  // Index of the first entry to keep. With 35 entries and a limit of 32 it is 3, so entries 3 to
  // 34 stay and the three oldest go.
  const std::size_t from = kept.size() > kMaxRefused ? kept.size() - kMaxRefused : 0;
  for (std::size_t i = from; i < kept.size(); ++i) last.push_back(kept.at(i));
  if (!platform::fileio::atomicWrite(path, platform::json::serialize(last), 0600))
    traceLine("Dashboard queue refused records not written: " + path);
}

bool DashboardPersistenceQueue::append(const std::string& type, platform::Value data) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMaxRecords) {
    auto same = std::find_if(records_.begin(), records_.end(), [&](const DashboardRecord& r) { return r.type == type; });
    // The newcomer does not take the place of the dropped record: it goes to the back with a new
    // id, so ids keep rising along the list.
    auto dropped = same != records_.end() ? same : records_.begin();
    traceLine("Dashboard queue full: record " + dropped->type + " replaced by a newer " + type);
    records_.erase(dropped);
  }
  records_.push_back({nextId_++, type, std::move(data)});
  return persistLocked();
}

// The outer loop makes rounds over the queue, the inner one offers one record per pass. The lock
// is taken to pick a record and again to apply the outcome, never across send().
std::size_t DashboardPersistenceQueue::drain(const Sender& send) {
  {
    std::lock_guard lock(mutex_);
    if (draining_) {
      drainAgain_ = true;
      // The caller gets 0 even though its records may go out: the running drain sends them and
      // counts them.
      return 0;
    }
    draining_ = true;
  }
  std::size_t sent = 0;
  for (;;) {
    std::int64_t after = 0;  // records up to this id were passed over in this round
    bool failed = false;
    for (;;) {
      std::optional<DashboardRecord> next;
      {
        std::lock_guard lock(mutex_);
        for (const DashboardRecord& r : records_) {
          if (r.id > after) {
            // A copy, because append() may drop or move the stored record while send() works
            // without the lock.
            next = r;
            break;
          }
        }
      }
      if (!next) break;
      const SendOutcome outcome = send(*next);
      std::lock_guard lock(mutex_);
      if (outcome == SendOutcome::Sent) {
        // Looked up by id, not by position: a full queue may have dropped this very record during
        // the send, and then nothing is erased.
        records_.erase(std::remove_if(records_.begin(), records_.end(), [&](const DashboardRecord& r) { return r.id == next->id; }),
                       records_.end());
        persistLocked();
        ++sent;
      } else if (outcome == SendOutcome::Refused) {
        traceLine("Dashboard record " + next->type + " refused by the dashboard; set aside, the next records go on");
        // Written to the side file before it is erased from the queue, so a kill between the two
        // steps leaves the record in both places and not in neither.
        setAsideLocked(*next);
        records_.erase(std::remove_if(records_.begin(), records_.end(), [&](const DashboardRecord& r) { return r.id == next->id; }),
                       records_.end());
        persistLocked();
      } else if (outcome == SendOutcome::Failed) {
        traceLine("Dashboard record " + next->type + " not sent; kept for the next flush");
        failed = true;
        break;
      } else if (passedOver_.insert(next->id).second) {
        traceLine("Dashboard record " + next->type + " has no channel in this flow; kept");
      }
      after = next->id;
    }
    // The check and the clearing of draining_ share one lock. A concurrent drain() call therefore
    // either sets drainAgain_ in time for another round or finds draining_ false and runs itself.
    std::lock_guard lock(mutex_);
    // After a failure a pending request is dropped too; going round again would offer the same
    // failed record at once.
    if (failed || !drainAgain_) {
      draining_ = false;
      drainAgain_ = false;
      return sent;
    }
    drainAgain_ = false;
  }
}

std::vector<DashboardRecord> DashboardPersistenceQueue::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t DashboardPersistenceQueue::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Types match by exact case: "ArchiveCleanup" has a channel, "archivecleanup" has none.
std::optional<std::string> pollingChannelForRecordType(const std::string& type, const std::string& user,
                                                      const std::string& machineID, const std::string& profile) {
  if (type == "LocalBackupSet") return channelnames::localBackupSet(user, machineID, profile);
  if (type == "OnlineBackupSet") return channelnames::onlineBackupSet(user, machineID, profile);
  if (type == "BackupStatus") return channelnames::bkpStatus(user, machineID, profile);
  // The only channel here built without the profile, so all profiles of the user on this computer
  // share it.
  if (type == "Log") return channelnames::log(user, machineID);
  if (type == "Scheduler") return channelnames::schedules(user, machineID, profile);
  if (type == "Settings") return channelnames::settings(user, machineID, profile);
  if (type == "AccountStatus") return channelnames::accStatus(user, machineID, profile);
  if (type == "ArchiveCleanup") return channelnames::archiveCleanup(user, machineID, profile);
  if (type == "BackupSetFailure") return channelnames::backupSetFailure(user, machineID, profile);
  return std::nullopt;
}

bool logFolderWantsUpload(const std::string& folder, double now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A missing folder ends here as well, so it asks for an upload just as an empty one does.
  if (ec) return true;
  bool any = false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    any = true;
    struct stat st {};
    // lstat() reads a symbolic link's own time, not its target's. An item that vanished since it
    // was listed is skipped but still counts as present.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // Both ends are included: a change 10 seconds old counts, one 11 seconds old does not, and
    // neither does a time ahead of now.
    if (modified >= now - 10 && modified <= now) return true;
  }
  return !any;
}

}  // namespace remote

/*
 * Drives the merge of finished journals into a destination index and wraps one
 * LocalNBDatabaseWrapper for the owner's transactions. A merge pass takes a process-wide flag,
 * probes the journals in the order JournalLedger returns them, hands the fitting ones to a merger
 * of its own and deletes those that went through. Afterwards it tells the registered notifier,
 * with the flag still held. The owner's interface object takes no part in that merge.
 */
#include "index_db/DataBaseWrapper.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "index_db/JournalLedger.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// Shared by the whole process, unlike mLock, which guards one object. It is tested first so that a
// second caller returns at once instead of waiting on the lock.
std::atomic<bool> shouldGoInSide{false};
std::mutex gHooksMutex;
std::function<void(const std::string&, const std::string&)> gNotifier;

void dedupTrace(const std::string& m) { platform::trace(platform::TraceKind::Dedup, m, true); }

}  // namespace

DataBaseWrapper::DataBaseWrapper() : FlEnumDatabaseInterface(std::make_unique<LocalNBDatabaseWrapper>()) {}
DataBaseWrapper::~DataBaseWrapper() = default;

void DataBaseWrapper::setRestoreViewNotifier(std::function<void(const std::string&, const std::string&)> notifier) {
  std::lock_guard lock(gHooksMutex);
  gNotifier = std::move(notifier);
}

bool DataBaseWrapper::updateMasterDataBase(const std::string& folder, const std::string& user) {
  bool expected = false;
  if (!shouldGoInSide.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lock(mLock);
  bool result = false, touched = false;
  const std::vector<std::string> journals = JournalLedger::finishedJournals(folder);
  // Identities of the journals found at the start of the pass; each merge gets the full set,
  // including those already merged and deleted in this pass.
  std::set<std::string> present;
  for (const auto& j : journals) present.insert(JournalLedger::identity(j));
  for (const std::string& path : journals) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Set before the probe, so the notifier is called even when no journal could be read, while
    // the result stays false.
    touched = true;
    {
      SQLConnection check(path);
      if (!check.open()) {
        dedupTrace(platform::text::format("DB Error tempDB %@ code %@",
                                          {check.lastErrorMessage(), std::to_string(check.lastErrorCode())}));
        continue;
      }
      SQLResultSet rs = check.executeQuery("SELECT * FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'INSERT' order by FILEPATH");
      const int code = check.lastErrorCode();
      // These codes pass over the journal even if the result set looks valid; another nonzero code
      // is only traced. The enclosing block ends the probe's connection before the merge and the
      // removal touch the same file.
      if (!rs.isValid() || code == 5 || code == 14 || code == 6 || code == 1) {
        dedupTrace(platform::text::format("DB Error tempDB1 %@ code %@", {check.lastErrorMessage(), std::to_string(code)}));
        continue;
      }
      if (code != 0)
        dedupTrace(platform::text::format("DB Error tempDB2 %@ code %@", {check.lastErrorMessage(), std::to_string(code)}));
      // Only a destination journal (13 columns) merges here.
      if (rs.columnCount() != 13) continue;
    }
    // The merge decides the account kind from the user name itself.
    LocalNBDatabaseWrapper merger;
    std::string error;
    const bool merged = merger.mergeJournal(folder, name, user, present, &error);
    // Set before the outcome is looked at: a failed merge also counts as one that was reached.
    result = true;
    if (!merged) {
      dedupTrace(platform::text::format("Local DB path %@ merge error %@ DB Error : %@", {folder, "0", error}));
      break;  // in their order only: the later journals wait for this one
    }
    merger.removeDataBaseAtPath(path);
  }
  if (touched) {
    std::function<void(const std::string&, const std::string&)> notify;
    {
      // The notifier is copied under the lock and called outside it, so it may register a new
      // notifier without a deadlock.
      std::lock_guard hooks(gHooksMutex);
      notify = gNotifier;
    }
    if (notify) notify(HVLocalizedString("updateRestoreView"), user);
  }
  shouldGoInSide.store(false);
  return result;
}

bool DataBaseWrapper::initializewithDatabase(const std::string& folder, const std::string& user) {
  mBackupsetFileCount = 0;
  // Makes a new interface after unInitializeDatabase() has dropped the old one; in between, the
  // transaction calls do nothing.
  if (!FlEnumDatabaseInterface) FlEnumDatabaseInterface = std::make_unique<LocalNBDatabaseWrapper>();
  return FlEnumDatabaseInterface->initializeDatabaseAtPath(folder, user, false);
}

void DataBaseWrapper::unInitializeDatabase() {
  if (FlEnumDatabaseInterface) FlEnumDatabaseInterface->unInitializeDatabase();
  FlEnumDatabaseInterface.reset();
}

void DataBaseWrapper::beginTransaction() {
  if (FlEnumDatabaseInterface) FlEnumDatabaseInterface->beginTransaction();
}

void DataBaseWrapper::commitTransaction() {
  if (FlEnumDatabaseInterface) FlEnumDatabaseInterface->commitTransaction();
}

std::string DataBaseWrapper::ldbWindowsPathWithString(const std::string& path, bool) {
  // For example a/b'c becomes \a\b''c.
  std::string out = "\\";
  for (char c : path) {
    if (c == '/') out += '\\';
    else if (c == '\'') out += "''";
    else out += c;
  }
  return path.empty() ? std::string() : out;
}

std::string DataBaseWrapper::ldbMacPathForString(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  // For example C:\x\y becomes C:/x/y and then /x/y. Doubled quotes are not undone.
  return out.size() <= 2 ? std::string() : out.substr(2);
}

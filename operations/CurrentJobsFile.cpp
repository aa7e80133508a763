/*
 * Stores the running jobs of each service user in one property-list file. addJob and removeJob
 * only pass a lambda to update, which locks, reads, repairs, applies the lambda, drops empty users
 * and writes, in that order. read takes no lock itself; update calls it with the locks already
 * taken, so the lambda works on the newest state.
 */
#include "operations/CurrentJobsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;

namespace {

// An account's older-style jobs ({job type: profile}) as records of the list form.
Value olderStyleRecords(const Value& jobs) {
  Value list = Value::array();
  for (const auto& [type, profile] : jobs.asDictionary()) {
    const bool known = type == "IntBackup" || type == "IntLocalBackup" || type == "IntRestore" || type == "LocalIntRestore";
    // Unknown types and profiles that are not strings are dropped, so a conversion does not carry
    // them over.
    if (!known || !profile.isString()) continue;
    // Example: {"IntRestore": "p1"} becomes one record with detailed type 2, operation type 2 and
    // start type 0, while IntBackup falls through to 0 in both columns.
    const int detailed = type == "IntLocalBackup" ? 8 : type == "IntRestore" ? 2 : type == "LocalIntRestore" ? 10 : 0;
    const int operation = type == "IntLocalBackup" ? 1 : type == "IntRestore" ? 2 : type == "LocalIntRestore" ? 3 : 0;
    list.push_back(Value::dictionary({{"profileName", profile},
                                      {"jobType", type},
                                      {"operationDetailedType", detailed},
                                      {"operationType", operation},
                                      {"operationStartType", 0}}));
  }
  return list;
}

}  // namespace

std::string CurrentJobsFile::path() { return platform::text::standardizePath(HVLocalizedString("CurrentJobs")); }

Value CurrentJobsFile::read() {
  std::optional<Value> v = platform::plist::readFile(path());
  return v && v->isDictionary() ? *v : Value::dictionary();
}

bool CurrentJobsFile::update(const std::function<void(Value&)>& change) {
  // One mutex serves all callers, so threads of this process take turns even when the lock file
  // cannot be opened.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string file = path();
  if (file.empty()) return false;
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(file), 0755);
  // Through the safe-file walk: no link at any component of the lock's path is followed.
  const int fd = platform::safefile::openForAppending(file + ".lock", 0600, true).release();
  if (fd >= 0) ::flock(fd, LOCK_EX);
  Value jobs = read();
  // A damaged entry, such as a plain string, becomes an empty list, so that the change finds only
  // arrays or dictionaries.
  for (auto& [user, entry] : *jobs.dictionaryPtr()) {
    if (!entry.isArray() && !entry.isDictionary()) entry = Value::array();
  }
  change(jobs);
  // A user whose last job was removed loses the key altogether instead of keeping an empty list.
  Value cleaned = Value::dictionary();
  for (const auto& [user, entry] : jobs.asDictionary()) {
    if ((entry.isArray() || entry.isDictionary()) && entry.size() > 0) cleaned.set(user, entry);
  }
  // Written before the lock is released, so that the next holder reads this result.
  const bool ok = platform::plist::writeFile(file, cleaned, platform::plist::Format::Xml, 0644);
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return ok;
}

bool CurrentJobsFile::addJob(const Value& request) {
  const std::string user = request["userName"].asString();
  return update([&](Value& jobs) {
    Value entry = Value::dictionary({{"profileName", request["profileName"]},
                                     {"operationDetailedType", request["operationDetailedType"]},
                                     {"operationStartType", request["operationStartType"]},
                                     {"operationType", request["operationType"]}});
    // The conversion comes first because the new entry is appended to a list; a dictionary has no
    // place for it.
    if (jobs[user].isDictionary()) jobs.set(user, olderStyleRecords(jobs[user]));
    jobs[user].push_back(std::move(entry));
  });
}

bool CurrentJobsFile::removeJob(const std::string& user, int detailedType) {
  return update([&](Value& jobs) {
    if (!jobs.contains(user)) return;
    const platform::Array list = jobs[user].asArray();
    const Value* found = nullptr;
    for (const Value& e : list) {
      if (e.contains("jobType")) continue;  // an older-style job's, removed by its own writer
      const std::int64_t t = e["operationDetailedType"].asInt(-1);
      // Asking for 9 takes a record stored as 8, but asking for 8 leaves a 9 alone. A record
      // without the field reads as -1.
      if (t == detailedType || (detailedType == 9 && t == 8)) {
        found = &e;
        break;
      }
    }
    if (!found) return;
    const Value match = *found;
    Value kept = Value::array();
    // Example: for type 0, the list [A, B, A] with A of type 0 becomes [B]. A type 0 record with
    // another profile stays.
    for (const Value& e : list) {
      if (!(e == match)) kept.push_back(e);
    }
    jobs.set(user, kept);
  });
}

}  // namespace operations

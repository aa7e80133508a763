#include "foundation/accounts/QuotaDetailsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace {

std::mutex gWriteMutex;

// The writer lock: an exclusive flock on "<record>.lock", held for one read-change-write. Opened
// through the safe-file walk, so no link on the way, at any component, is followed.
class WriterLock {
 public:
  explicit WriterLock(const std::string& record) : fd_(platform::safefile::openForAppending(record + ".lock", 0600, true)) {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }
  ~WriterLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool held() const { return fd_.valid(); }

 private:
  platform::fileio::UniqueFd fd_;
};

// Writes `bytes` as the copy at `copy`, the file of `uid` and `gid`: written aside by root in the
// folder held open and renamed into place, so root hands on only what it has just written.
bool writeCopy(const std::string& copy, const std::string& bytes, uid_t uid, gid_t gid) {
  const platform::fileio::UniqueFd dir = platform::safefile::openFolder(text::deletingLastPathComponent(copy));
  return dir.valid() && platform::safefile::writeAtomicallyAt(dir.get(), text::lastPathComponent(copy), bytes, 0600,
                                                              platform::safefile::FileOwner{uid, gid});
}

// The account that was handed the copy at `copy`: its owner, when the copy is a plain file of an
// account's with one name.
std::optional<std::pair<uid_t, gid_t>> copyOwner(const std::string& copy) {
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == 0 || st.st_nlink != 1) return std::nullopt;
  return std::pair{st.st_uid, st.st_gid};
}

std::optional<std::string> scrambled(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lf", value);
  return NSStringHalvernExtension::encryptedString(buf);
}

}  // namespace

std::string QuotaDetailsFile::pathForUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("UserDetailsPath"), {user}));
}

std::string QuotaDetailsFile::accountCopyPathForUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  const std::string value = HVLocalizedString("AccountUserDetailsPath");
  if (value.find("%@") == std::string::npos) return {};
  return text::standardizePath(text::format(value, {user}));
}

std::string QuotaDetailsFile::readablePathForUser(const std::string& user) {
  return ::geteuid() == 0 ? pathForUser(user) : accountCopyPathForUser(user);
}

bool QuotaDetailsFile::handCopyTo(const std::string& user, uid_t uid, gid_t gid) {
  const std::string path = pathForUser(user), copy = accountCopyPathForUser(user);
  if (path.empty() || copy.empty() || ::geteuid() != 0 || uid == 0) return false;
  std::lock_guard lock(gWriteMutex);
  WriterLock writer(path);
  // A record an older build left readable by the group is root's alone from now on.
  platform::safefile::protectOwnItem(path, static_cast<gid_t>(-1), [](const struct stat& st) -> std::optional<unsigned> {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 0600u;
  });
  const std::optional<std::string> bytes = platform::safefile::readFileOwnedBy(path, 0u, platform::safefile::kPropertyListMaxBytes);
  if (!bytes) return !platform::fileio::exists(path) && !platform::fileio::exists(copy);
  return writeCopy(copy, *bytes, uid, gid);
}

double QuotaDetailsFile::readNumber(const Value& v) {
  if (v.isNumber()) return v.asReal();
  if (v.isString()) return std::strtod(NSStringHalvernExtension::decryptedString(v.asString()).c_str(), nullptr);
  return 0;
}

Value QuotaDetailsFile::getQuotaDetailsForUser(const std::string& user) {
  Value out = Value::dictionary({{"TOTALQUOTASIZE", 0.0}, {"USEDQUOTASIZE", 0.0}});
  const std::string path = readablePathForUser(user);
  if (path.empty()) return out;
  std::optional<Value> d = platform::plist::readFile(path);
  if (!d || !d->isDictionary()) return out;
  out.set("TOTALQUOTASIZE", readNumber((*d)["TOTALQUOTASIZE"]));
  const double used = readNumber((*d)["USEDQUOTASIZE"]);
  out.set("USEDQUOTASIZE", used < 0 ? 0.0 : used);
  return out;
}

bool QuotaDetailsFile::editRecord(const std::string& path,
                                  const std::function<std::optional<Value>(std::optional<Value>)>& change) {
  if (path.empty() || !text::startsWith(path, "/")) return false;
  std::lock_guard lock(gWriteMutex);
  WriterLock writer(path);
  std::optional<Value> read = platform::plist::readFile(path);
  if (read && !read->isDictionary()) read.reset();
  const std::optional<Value> record = change(std::move(read));
  if (!record) return false;
  // Root's alone; the account that signs in on the service user reads its copy, written again here.
  const std::optional<std::string> bytes = platform::plist::serialize(*record, platform::plist::Format::Xml);
  if (!bytes || !platform::safefile::writeAtomically(path, *bytes, 0600)) return false;
  if (::geteuid() != 0) return true;
  const std::string user = text::lastPathComponent(text::deletingLastPathComponent(path));
  if (pathForUser(user) != path) return true;  // not a service user's record: no copy to follow it
  const std::string copy = accountCopyPathForUser(user);
  if (copy.empty()) return true;
  if (const std::optional<std::pair<uid_t, gid_t>> owner = copyOwner(copy)) return writeCopy(copy, *bytes, owner->first, owner->second);
  return true;
}

bool QuotaDetailsFile::updateQuotaDetails(const Value& details, const std::string& user) {
  const std::string path = pathForUser(user);
  if (path.empty()) return false;
  const std::string folder = text::deletingLastPathComponent(path);
  if (!platform::fileio::isDirectory(folder) && !platform::fileio::createDirectories(folder, 0700)) return false;
  return editRecord(path, [&](std::optional<Value> read) -> std::optional<Value> {
    Value record;
    const Value& total = details["TOTALQUOTASIZE"];
    if (read) {
      record = *read;
      if (total.isNumber()) {
        std::optional<std::string> t = scrambled(total.asReal());
        if (!t) return std::nullopt;
        record.set("TOTALQUOTASIZE", *t);
      } else {
        record.set("TOTALQUOTASIZE", total);
      }
    } else {
      record = details.isDictionary() ? details : Value::dictionary();
    }
    double used = readNumber(details["USEDQUOTASIZE"]);
    if (used < 0) used = 0;
    std::optional<std::string> u = scrambled(used);
    if (!u) return std::nullopt;
    record.set("USEDQUOTASIZE", *u);
    return record;
  });
}

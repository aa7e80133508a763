#include "foundation/accounts/QuotaDetailsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace {

std::mutex gWriteMutex;

// The writer lock: an exclusive flock on "<record>.lock", held for one read-change-write.
class WriterLock {
 public:
  explicit WriterLock(const std::string& record) {
    fd_ = ::open((record + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~WriterLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
};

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

double QuotaDetailsFile::readNumber(const Value& v) {
  if (v.isNumber()) return v.asReal();
  if (v.isString()) return std::strtod(NSStringHalvernExtension::decryptedString(v.asString()).c_str(), nullptr);
  return 0;
}

Value QuotaDetailsFile::getQuotaDetailsForUser(const std::string& user) {
  Value out = Value::dictionary({{"TOTALQUOTASIZE", 0.0}, {"USEDQUOTASIZE", 0.0}});
  const std::string path = pathForUser(user);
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
  // The record holds two figures and no secret: the monitors of the system's group read it
  // (their quota display); only the daemon writes it, and no other user reads it.
  // Written with exactly that mode; the group is set without following a link put in its place.
  if (!platform::plist::writeFile(path, *record, platform::plist::Format::Xml, 0640)) return false;
  if (::geteuid() == 0) {
    if (const std::optional<gid_t> gid = platform::groupIdNamed("plomar")) {
      if (::lchown(path.c_str(), 0, *gid) != 0) return false;
    }
  }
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

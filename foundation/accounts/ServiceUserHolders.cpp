#include "foundation/accounts/ServiceUserHolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/text/HVLocalizedString.h"
#include "platform/AccountRights.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr unsigned kRecordMode = 0600;

std::string accountOfUid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    if (buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return result && result->pw_name ? result->pw_name : std::string();
}

// With no record of the service user (an install an older build ran), the account root handed its
// settings file to at that account's sign-in: a file of a non-root account in root's folder.
std::optional<uid_t> uidHandedTheSettingsOf(const std::string& serviceUser) {
  const std::string path = text::standardizePath(text::format(HVLocalizedString("NotificationDetailsRootFilePath"), {serviceUser}));
  struct stat st {};
  if (!text::startsWith(path, "/") || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == 0 ||
      st.st_uid == ::geteuid())
    return std::nullopt;
  return st.st_uid;
}

// `account` is the account of `uid` (its passwd entry's, or with a test home root its home's owner).
bool isAccountOfUid(const std::string& account, uid_t uid) {
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(account);
  return rights && rights->uid == uid;
}

}  // namespace

ServiceUserHolders& ServiceUserHolders::shared() {
  static ServiceUserHolders holders;
  return holders;
}

std::map<std::string, std::string>& ServiceUserHolders::loaded() {
  const std::uint64_t generation = HVLocalizedStringGeneration();
  if (read_ && generation == keyTable_) return holders_;
  read_ = true;
  keyTable_ = generation;
  holders_.clear();
  path_ = text::standardizePath(HVLocalizedString("ServiceUserHoldersPath"));
  if (!text::startsWith(path_, "/")) {
    path_.clear();
    return holders_;
  }
  // Root's own file only: one anybody else owns or may write is no record of root's.
  platform::safefile::Quiet quiet;  // a missing record is the first start's
  const std::optional<std::string> bytes =
      platform::safefile::readFileOwnedBy(path_, std::nullopt, platform::safefile::kPropertyListMaxBytes);
  if (!bytes) return holders_;
  const std::optional<Value> record = platform::plist::parse(*bytes);
  if (!record || !record->isDictionary()) return holders_;
  for (const auto& [user, account] : record->asDictionary()) {
    // "" records a sign-out: nobody holds the service user.
    if (account.isString() && text::isSafePathComponent(user) &&
        (account.asString().empty() || text::isSafePathComponent(account.asString())))
      holders_[user] = account.asString();
  }
  return holders_;
}

bool ServiceUserHolders::save(const std::map<std::string, std::string>& holders) {
  if (path_.empty()) return false;
  Value record = Value::dictionary();
  for (const auto& [user, account] : holders) record.set(user, account);
  const std::optional<std::string> bytes = platform::plist::serialize(record);
  if (!bytes) return false;
  platform::safefile::WriteOptions options;
  options.mode = kRecordMode;
  options.plainFileOnly = true;
  if (platform::safefile::writeAtomically(path_, *bytes, options)) return true;
  platform::trace(platform::TraceKind::Daemon, path_ + " could not be written: who holds a service user is kept for this run only");
  return false;
}

std::optional<ServiceUserHolders::Holder> ServiceUserHolders::holder(const std::string& serviceUser, bool olderInstall) {
  {
    std::lock_guard lock(mutex_);
    const auto& holders = loaded();
    auto it = holders.find(serviceUser);
    if (it != holders.end()) return it->second.empty() ? std::nullopt : std::optional<Holder>(Holder{it->second, std::nullopt});
  }
  if (!olderInstall) return std::nullopt;
  if (const std::optional<uid_t> uid = uidHandedTheSettingsOf(serviceUser)) return Holder{{}, uid};
  return std::nullopt;
}

bool ServiceUserHolders::recordedForAnother(const std::string& serviceUser, const std::string& account) {
  const std::optional<Holder> h = holder(serviceUser, false);
  return h && !h->is(account);
}

bool ServiceUserHolders::Holder::is(const std::string& account) const {
  return uid ? isAccountOfUid(account, *uid) : name == account;
}

std::optional<std::string> ServiceUserHolders::holderOf(const std::string& serviceUser) {
  const std::optional<Holder> h = holder(serviceUser);
  if (!h) return std::nullopt;
  return h->uid ? accountOfUid(*h->uid) : h->name;
}

bool ServiceUserHolders::heldByAnother(const std::string& serviceUser, const std::string& account) {
  const std::optional<Holder> h = holder(serviceUser);
  return h && !h->is(account);
}

bool ServiceUserHolders::claim(const std::string& serviceUser, const std::string& account) {
  if (!text::isSafePathComponent(serviceUser) || !text::isSafePathComponent(account)) return false;
  if (const std::optional<Holder> h = holder(serviceUser)) {
    if (!h->is(account)) return false;
    if (!h->uid) return true;  // recorded already
  }
  // Read outside the lock: a home on a slow disk holds up no other account's check.
  if (!ownLoginDetailsName(account, serviceUser)) return false;
  std::lock_guard lock(mutex_);
  auto& holders = loaded();
  auto it = holders.find(serviceUser);
  if (it != holders.end() && !it->second.empty()) return it->second == account;
  std::map<std::string, std::string> changed = holders;
  for (auto& [user, holder] : changed)
    if (holder == account) holder.clear();
  changed[serviceUser] = account;
  save(changed);
  holders = std::move(changed);
  return true;
}

void ServiceUserHolders::release(const std::string& serviceUser, const std::string& account) {
  const std::optional<Holder> h = holder(serviceUser);
  if (!h || !h->is(account)) return;
  std::lock_guard lock(mutex_);
  auto& holders = loaded();
  std::map<std::string, std::string> changed = holders;
  changed[serviceUser] = "";
  save(changed);
  holders = std::move(changed);
}

bool ServiceUserHolders::actsFor(const std::string& account, const std::string& serviceUser) {
  if (!text::isSafePathComponent(serviceUser) || !text::isSafePathComponent(account)) return false;
  if (const std::optional<Holder> h = holder(serviceUser, false)) return h->is(account);
  return ownLoginDetailsName(account, serviceUser);
}

bool ServiceUserHolders::ownLoginDetailsName(const std::string& account, const std::string& serviceUser) {
  if (!text::isSafePathComponent(serviceUser) || !text::isSafePathComponent(account)) return false;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(account);
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(account);
  if (!home || !rights) return false;
  const auto names = [&](const std::string& value) {
    const std::string path = text::standardizePath(value);
    if (!text::startsWith(path, "/") || !text::isPathAtOrBelow(path, *home)) return false;
    platform::safefile::Quiet quiet;  // an account that never signed in has none
    const std::optional<std::string> bytes =
        platform::safefile::readFileOwnedBy(path, rights->uid, platform::safefile::kLoginDetailsMaxBytes);
    if (!bytes) return false;
    const Value login = platform::plist::parse(*bytes).value_or(Value());
    return login["NuberoUsername"].asString() == serviceUser || login["Username"].asString() == serviceUser;
  };
  const std::string last = HVLocalizedString("LastUserLoginDetailsFilePath");
  const std::string own = HVLocalizedString("LoginDetailsFilePath");
  return (text::startsWith(last, "%@/") && names(text::format(last, {*home}))) ||
         (text::startsWith(own, "%@/") && names(text::format(own, {*home, serviceUser})));
}

/*
 * Loads, stores and edits schedule items in keyed archives, either in one file or across the
 * stores of all local accounts. A path holding `%@` makes the archive machine-wide: its operations
 * go through the accounts, let forAccount() turn each into a store of its own, and repeat the work
 * there. For a single store, load() decodes the file and parts the account's own items from
 * foreign ones, and writeUnlocked() encodes and replaces it. Changes hold the store's lock from
 * before the read until after the write; each account's store is locked separately, so a
 * machine-wide change is not one atomic step.
 */
#include "schedule/SchedulesArchive.h"

#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "schedule/FileEditLock.h"
#include "platform/HostPaths.h"
#include "platform/KeyedArchive.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

namespace safefile = platform::safefile;
namespace text = platform::text;
using platform::fileio::UniqueFd;

constexpr unsigned kStoreFolderMode = 0700;

void note(const std::string& line) { platform::trace(platform::TraceKind::Schedule, line, true); }

bool isTemplate(const std::string& path) { return path.find("%@") != std::string::npos; }

std::string keyValue() { return HVLocalizedString("SchedulerSettingsFile"); }

// The account's uid: its passwd entry; an account with none (homes below a test home root) is the
// owner of its home, as platform's account rights take it.
std::optional<uid_t> uidOf(const std::string& account) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A name without an entry also gives 0, with `found` left null, so both have to be checked.
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_uid;
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(account);
  if (!rights) return std::nullopt;
  return rights->uid;
}

// A home holds the account's store only when the account (or root, who alone can write it then)
// owns it: a home shared with or handed to another account would let that one plant jobs.
bool isOwnHome(const std::string& account, const std::string& home) {
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == 0) return true;
  const std::optional<uid_t> uid = uidOf(account);
  return uid && *uid == st.st_uid;
}

// load() gives such items the name of the account whose store holds them.
bool namesNoProfile(const NuberoScheduleItem& item) { return item.profileName.empty() || item.profileName == "None"; }

// Holds the store's lock for its lifetime, when it could be had within the time limit.
class StoreLock : public schedule::FileEditLock {
 public:
  explicit StoreLock(const std::string& storePath)
      : FileEditLock(storePath, SchedulesArchive::kLockTimeLimit, SchedulesArchive::kStoreMode) {}
};

}  // namespace

// At most one of template_ and path_ is set. Both stay empty when the key gives no usable path,
// and reads and writes then fail instead of touching a file.
SchedulesArchive::SchedulesArchive(std::string path) {
  if (path.empty()) path = defaultPath();
  if (isTemplate(path)) {
    template_ = std::move(path);
  } else {
    path_ = std::move(path);
  }
}

// The unnamed bool only tells this constructor from the public one. An empty path is kept here and
// not replaced by the default, which is how forAccount() says that an account has no store.
SchedulesArchive::SchedulesArchive(std::string path, std::string account, bool)
    : path_(std::move(path)), account_(std::move(account)) {}

std::string SchedulesArchive::defaultPath() {
  // A table without the key answers the key itself: no store then, never a file in the
  // working folder.
  const std::string value = keyValue();
  // Returned as it stands, because it becomes a real path only once a home is filled in.
  if (isTemplate(value)) return value;
  const std::string path = text::standardizePath(value);
  return text::startsWith(path, "/") ? path : std::string();
}

// Each refusal gives an archive with an empty path, so callers test path_ before use. The account
// name is checked before a home is looked up with it.
SchedulesArchive SchedulesArchive::forAccount(const std::string& account) {
  const std::string pattern = keyValue();
  if (!isTemplate(pattern) || !text::isSafePathComponent(account)) return SchedulesArchive({}, account, true);
  const std::optional<std::string> home = platform::hostpaths::homeForUser(account);
  if (!home || !isOwnHome(account, *home)) return SchedulesArchive({}, account, true);
  const std::string path = text::standardizePath(text::format(pattern, {*home}));
  // Checked after the home is filled in: the pattern `/srv/%@` with the home `/home/alice` gives
  // an absolute path, but one outside the home, and so no store.
  if (!text::startsWith(path, "/") || !text::isPathAtOrBelow(path, *home)) return SchedulesArchive({}, account, true);
  return SchedulesArchive(path, account, true);
}

std::vector<std::string> SchedulesArchive::accounts() { return platform::hostpaths::localAccounts(); }

std::optional<std::string> SchedulesArchive::encode(const Items& items) {
  platform::Array array;
  array.reserve(items.size());
  for (const NuberoScheduleItem& item : items) array.push_back(item.encodeWithCoder());
  return platform::archive::encodeRoot(kRootKey, platform::Value(std::move(array)),
                                       {{NuberoScheduleItem::kClassName, {"NSObject"}}});
}

// No value means the bytes are not a usable archive, while an empty list means an archive without
// items. editOne() relies on the difference: it gives up on the first and edits the second.
std::optional<SchedulesArchive::Items> SchedulesArchive::decode(const std::string& bytes) {
  const std::optional<platform::Dictionary> top = platform::archive::decode(bytes, {NuberoScheduleItem::kClassName});
  if (!top) return std::nullopt;
  const auto it = top->find(kRootKey);
  if (it == top->end() || it->second.isNull()) return Items{};
  if (!it->second.isArray()) return std::nullopt;
  Items items;
  for (const platform::Value& record : it->second.asArray()) {
    // A record that can't be turned into an item is left out, and the rest still load.
    if (std::optional<NuberoScheduleItem> item = NuberoScheduleItem::initWithCoder(record)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

std::optional<SchedulesArchive::Loaded> SchedulesArchive::load() const {
  if (path_.empty()) return std::nullopt;
  const std::optional<std::string> bytes = safefile::readFile(path_, kMaximumStoreBytes);
  if (!bytes) return std::nullopt;
  std::optional<Items> items = decode(*bytes);
  if (!items) return std::nullopt;
  Loaded loaded;
  for (NuberoScheduleItem& item : *items) {
    // Must come before the comparison: in alice's store an item with the profile "None" becomes
    // hers, where otherwise it would be set apart as foreign.
    if (!account_.empty() && namesNoProfile(item)) item.profileName = account_;
    if (account_.empty() || item.profileName == account_) {
      loaded.own.push_back(std::move(item));
    } else {
      loaded.foreign.push_back(std::move(item));
    }
  }
  if (!loaded.foreign.empty()) {
    note("Schedule items of other profiles in the store of " + account_ + " are not used: " + path_);
  }
  return loaded;
}

// The caller must already hold the store's lock, and path_ must not be empty.
bool SchedulesArchive::writeUnlocked(const Items& items) const {
  const std::optional<std::string> bytes = encode(items);
  if (!bytes) return false;
  // Written aside and renamed into place (a link at the store's name is replaced, not followed),
  // private to the folder's owner.
  if (!safefile::createFolders(text::deletingLastPathComponent(path_), kStoreFolderMode)) return false;
  safefile::WriteOptions options;
  options.mode = kStoreMode;
  return safefile::writeAtomically(path_, *bytes, options);
}

std::optional<SchedulesArchive::Items> SchedulesArchive::read() const {
  if (!isMachineWide()) {
    std::optional<Loaded> loaded = load();
    if (!loaded) return std::nullopt;
    return std::move(loaded->own);
  }
  std::optional<Items> all;
  for (const std::string& account : accounts()) {
    std::optional<Items> items = forAccount(account).read();
    if (!items) continue;
    // Created at the first store that could be read, so the answer is empty-handed only when none
    // could, and an empty list when the readable ones hold no items.
    if (!all) all.emplace();
    all->insert(all->end(), items->begin(), items->end());
  }
  return all;
}

bool SchedulesArchive::write(const Items& items) const {
  if (!isMachineWide()) {
    if (path_.empty()) return false;
    // The folder first: the lock lies beside the store.
    if (!safefile::createFolders(text::deletingLastPathComponent(path_), kStoreFolderMode)) return false;
    StoreLock lock(path_);
    if (!lock.locked()) {
      note("Schedule store could not be locked: " + path_);
      return false;
    }
    return writeUnlocked(items);
  }
  std::map<std::string, Items> byProfile;
  for (const NuberoScheduleItem& item : items) byProfile[item.profileName].push_back(item);
  std::set<std::string> targets;
  for (const std::string& account : accounts()) targets.insert(account);
  // Accounts without items are targets too, because the given list replaces everything: if only
  // alice has items, an existing store of bob's is emptied. The set keeps a name found in both
  // sources from being written twice.
  for (const auto& [profile, group] : byProfile) targets.insert(profile);
  bool ok = true;
  for (const std::string& account : targets) {
    const SchedulesArchive store = forAccount(account);
    const auto group = byProfile.find(account);
    const bool has = group != byProfile.end();
    if (store.path_.empty()) {
      if (has) {
        note("Schedule items of profile " + account + " not stored: it has no home of its own");
        ok = false;
      }
      continue;
    }
    // An account with nothing to store gets no new file.
    if (!has && !platform::fileio::exists(store.path_)) continue;
    // The write stands before `&& ok`, so one failed store doesn't keep the later ones from being
    // written.
    ok = store.write(has ? group->second : Items{}) && ok;
  }
  return ok;
}

bool SchedulesArchive::editOne(const std::function<bool(Items&)>& change) const {
  if (path_.empty()) return false;
  StoreLock lock(path_);
  if (!lock.locked()) {
    note("Schedule store could not be locked: " + path_);
    return false;
  }
  std::optional<Loaded> loaded = load();
  // A store that is missing or can't be decoded is left alone and `change` isn't called; a first
  // store is made by write().
  if (!loaded) return false;
  if (!change(loaded->own)) return true;
  Items items = std::move(loaded->own);
  // `change` saw only the account's own items. The foreign ones are put back behind them, so an
  // edit doesn't delete them from the file.
  items.insert(items.end(), loaded->foreign.begin(), loaded->foreign.end());
  return writeUnlocked(items);
}

// On a machine-wide archive `change` runs once for each store that can be loaded, so state it
// captures must bear repeated calls. The result is false when no account has a store.
bool SchedulesArchive::edit(const std::function<bool(Items&)>& change) const {
  if (!isMachineWide()) return editOne(change);
  bool any = false, ok = true;
  for (const std::string& account : accounts()) {
    const SchedulesArchive store = forAccount(account);
    if (store.path_.empty() || !platform::fileio::exists(store.path_)) continue;
    any = true;
    ok = store.editOne(change) && ok;
  }
  return any && ok;
}

// A single store ignores `profile` and hands `change` all of its own items.
bool SchedulesArchive::editFor(const std::string& profile, const std::function<bool(Items&)>& change) const {
  if (!isMachineWide()) return editOne(change);
  return forAccount(profile).editOne(change);
}

/*
 * Holds the controller's construction and teardown, its lock-guarded shared state, and helpers for
 * keys, digests, outgoing messages and file rights. Senders go through the local link's server
 * once it exists and straight to the registry before that. Shared tables and the legacy schedule
 * state have a mutex each, and getters hand out copies, so callers never hold a lock. The two
 * functions at the end keep the daemon's files closed to other accounts and open chosen items to
 * one shared group for reading.
 */
#include "daemon/NuberoDaemonController.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ctime>
#include <map>
#include <mutex>

#include "daemon/FolderWatch.h"
#include "link/IPCMessageFrame.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/SafeFile.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

// Not owning: the destructor clears it, and a caller of sharedController() does not keep the
// controller alive.
std::atomic<NuberoDaemonController*> gController{nullptr};

// The group of the local users' programs of this system (created by the install step).
constexpr const char* kSharedGroup = "plomar";

}  // namespace

NuberoDaemonController::NuberoDaemonController() : NuberoDaemonController(Environment{}) {}

// The parameter is moved into env_ first, so the members after it read env_; that relies on env_
// being declared before them.
NuberoDaemonController::NuberoDaemonController(Environment environment)
    : env_(std::move(environment)),
      seams_(env_.seams.completed()),
      registry_(env_.registry ? *env_.registry : UserDS::userDsObject()),
      events_(env_.events) {}

// The order matters: first no new work may reach the controller, then timers and threads end, and
// the server goes last because rounds still running may send through it.
NuberoDaemonController::~NuberoDaemonController() {
  lifeline_.end();
  if (events_) events_->stop();
  for (auto* timer : {&periodicCheckTimer_, &backupSetCheckTimer_, &periodicCleanupTimer_, &consoleUserTimer_,
                      &localBackupUsageTimer_}) {
    if (*timer) (*timer)->cancel();
  }
  {
    std::lock_guard lock(sharedMutex_);
    for (auto& timer : pendingTimers_) {
      if (timer) timer->cancel();
    }
  }
  for (auto* thread : {&periodicCheckThread_, &backupSetCheckThread_, &periodicCleanupThread_, &consoleUserThread_}) {
    if (*thread) (*thread)->stop();
  }
  // Joined here, while everything their rounds use still exists.
  for (auto* thread : {&periodicCheckThread_, &backupSetCheckThread_, &periodicCleanupThread_, &consoleUserThread_}) {
    thread->reset();
  }
  tcpServer_.reset();
  // compare_exchange_strong needs a variable it can write to. The shared pointer is cleared only
  // if it still names this controller; one stored later by another controller stays.
  NuberoDaemonController* self = this;
  gController.compare_exchange_strong(self, nullptr);
}

NuberoDaemonController* NuberoDaemonController::sharedController() { return gController.load(); }

void NuberoDaemonController::storeSharedController(NuberoDaemonController* controller) { gController.store(controller); }

void NuberoDaemonController::keepPending(std::shared_ptr<platform::Timer> timer) {
  std::lock_guard lock(sharedMutex_);
  // Fired and cancelled timers are dropped on each addition, so the list does not grow with every
  // one-shot job.
  std::erase_if(pendingTimers_, [](const std::shared_ptr<platform::Timer>& t) { return !t || !t->isValid(); });
  pendingTimers_.push_back(std::move(timer));
}

// ---- Flags, account texts and shared tables ----

void NuberoDaemonController::setMIsRunning(bool running) {
  // A flag, not a count: after two calls with true, a single call with false means not running.
  if (running) {
    mIsRunning_.fetch_or(1, std::memory_order_seq_cst);
  } else {
    mIsRunning_.fetch_and(0, std::memory_order_seq_cst);
  }
}

// The returned pointer shares ownership, so the caller's controller survives a replacement by the
// setter.
std::shared_ptr<CDPBackupController> NuberoDaemonController::qarnCDPBackupController() const {
  std::lock_guard lock(sharedMutex_);
  return qarnCDPBackupController_;
}

void NuberoDaemonController::setQarnCDPBackupController(std::shared_ptr<CDPBackupController> controller) {
  std::lock_guard lock(sharedMutex_);
  qarnCDPBackupController_ = std::move(controller);
}

void NuberoDaemonController::setMonitorEnableDisable(const std::string& profile, const platform::Value& message) {
  std::lock_guard lock(sharedMutex_);
  monitorEnableDisable_[profile] = message;
}

NuberoDaemonController::LegacyScheduleState NuberoDaemonController::legacyScheduleState() const {
  std::lock_guard lock(legacyMutex_);
  return legacy_;
}

void NuberoDaemonController::setLegacyScheduleState(LegacyScheduleState state) {
  std::lock_guard lock(legacyMutex_);
  legacy_ = std::move(state);
}

// Changes one field under a single lock. Reading the state, editing it and storing it with the two
// methods above could overwrite a change made in between.
void NuberoDaemonController::setShouldSendScheduleProgress(bool value) {
  std::lock_guard lock(legacyMutex_);
  legacy_.shouldSendScheduleProgress = value;
}

std::set<std::string> NuberoDaemonController::ejectedVolumeSetForScheduleBackup() const {
  std::lock_guard lock(sharedMutex_);
  return ejectedVolumeSetForScheduleBackup_;
}

// ---- Digests, keys, login details and dates ----

std::string NuberoDaemonController::md5HashOfFilePath(const std::string& path) {
  if (path.empty() || !platform::fileio::exists(path)) return std::string();
  // A folder has no readable content: the digest of nothing.
  if (platform::fileio::isDirectory(path)) return HVUtility::md5HashOfString("");
  // An existing file that gives no digest is answered like a folder, so an early empty result
  // stands for an empty or missing path only.
  std::string digest = HVUtility::md5HashOfFilePath(path);
  return digest.empty() ? HVUtility::md5HashOfString("") : digest;
}

std::string NuberoDaemonController::md5HashOfString(const std::string& text) { return HVUtility::md5HashOfString(text); }

// The stored text is looked up under one of two file names, chosen by whether the account's marker
// file exists, and returned decrypted. None when the name is not a plain path component or the
// file cannot be loaded.
std::optional<std::string> NuberoDaemonController::privateKeyValueForUser(const std::string& user) {
  namespace text = platform::text;
  if (!text::isSafePathComponent(user)) return std::nullopt;
  const std::string root = pathForApplicationFile(2);
  const std::string encl = text::standardizePath(text::format(HVLocalizedString("EncKeyPath"), {user})) + "ENCL";
  // Decided once per call: another account's call on another thread may change mEncoded_.
  const bool encoded = platform::fileio::exists(encl);
  mEncoded_ = encoded;
  const std::string stored =
      text::format("%@/%@/%@", {root, user, encoded ? "Z3G7A7H5C3I6J8Q7VAHR" : "W9U5T8W6D3X3T9E2"});
  std::optional<std::string> scrambled = NSStringHalvernExtension::loadStringFromFile(stored);
  if (!scrambled) return std::nullopt;
  return NSStringHalvernExtension::decryptedString(*scrambled);
}

// Writes the decrypted key to a new file in the user's folder and returns its path; removing the
// file is left to the caller. None when there is no key or the write fails.
std::optional<std::string> NuberoDaemonController::pvtKeySessionFileForUser(const std::string& user) {
  namespace text = platform::text;
  std::optional<std::string> key = privateKeyValueForUser(user);
  if (!key) return std::nullopt;
  const std::string folder = text::format(HVLocalizedString("RootUserFolder"), {user});
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 19 characters and the closing zero. It counts whole seconds, so two calls for
  // one user within a second give the same path.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  const std::string path = text::format("%@/%@_k.txt", {folder, stamp});
  if (!platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0700);
  // The engine that reads it runs as root: the owner only.
  if (!platform::fileio::atomicWrite(path, *key, 0600)) return std::nullopt;
  return path;
}

bool NuberoDaemonController::isW2Account(const std::string& key) const {
  std::optional<platform::Value> details = getActiveUserDetails();
  if (!details) return false;
  const platform::Value& v = (*details)[key];
  // A missing value or one of another type counts as no, as does a user without details.
  return v.isString() && platform::text::startsWith(v.asString(), "www.");
}

bool NuberoDaemonController::isMagicFileExists() const {
  const std::string path = HVLocalizedString("MagicFile");
  return !path.empty() && platform::fileio::exists(path);
}

// Only a missing date gives none. A date that cannot be parsed, or a formatter not yet set up,
// gives "0", which callers cannot tell from the epoch itself.
std::optional<std::string> NuberoDaemonController::convertDateFormatToUnix(
    const std::optional<std::string>& date) const {
  if (!date) return std::nullopt;
  if (!convertDateFormatToUnix_) return std::string("0");
  std::optional<platform::Date> parsed = convertDateFormatToUnix_->parse(*date);
  if (!parsed) return std::string("0");
  return std::to_string(static_cast<long long>(parsed->secondsSince1970));
}

std::optional<platform::Date> NuberoDaemonController::getCurrentConsideredScheduleTime() {
  return seams_.scheduleRunner->currentConsideredScheduleTime();
}

// ---- The local link ----

void NuberoDaemonController::initializeTCPServer() {
  tcpServer_ = std::make_unique<NuberoTCPServer>(this, registry_);
  tcpServer_->initializeTCPServer();
}

// 0 stands for no server yet.
std::uint16_t NuberoDaemonController::tcpPort() const { return tcpServer_ ? tcpServer_->port() : 0; }

void NuberoDaemonController::sendData(const platform::Value& message, long tag,
                                      const std::optional<std::string>& profile) {
  if (tcpServer_) {
    tcpServer_->sendData(message, tag, profile);
  } else {
    registry_.sendData(message, tag, profile);
  }
}

void NuberoDaemonController::sendData(const platform::Value& message, long tag,
                                      const std::optional<std::string>& profile, const std::string& user) {
  if (tcpServer_) {
    tcpServer_->sendData(message, tag, profile, user);
  } else {
    registry_.sendData(message, tag, profile, user);
  }
}

void NuberoDaemonController::sendTCPToClientSpecifiedProfileWithData(const platform::Value& message, long tag,
                                                                     const std::optional<std::string>& profile,
                                                                     const std::string& user) {
  if (tcpServer_) {
    tcpServer_->sendTCPToClientSpecifiedProfileWithData(message, tag, profile, user);
    return;
  }
  // Without a server the same choice is made here: no profile means the user's connections as the
  // registry finds them; with a profile, its sockets are written to only if this user is the one
  // signed in on it.
  if (!profile) {
    registry_.sendData(message, tag, std::nullopt, user);
    return;
  }
  if (registry_.userLoggedInProfile(*profile) != user) return;
  for (const auto& socket : registry_.socketsOnProfile(*profile)) writeMessage(*socket, message, tag);
}

void NuberoDaemonController::writeMessage(PeerSocket& socket, const platform::Value& message, long tag) {
  const std::string body = IPCMessageFrame::body(message);
  if (body.empty()) return;
  // The length is that of the serialized body in bytes, and both go in one call, each under its
  // own tag.
  socket.writeFrame(IPCMessageFrame::lengthBytes(body.size()), IPCMessageFrame::kLengthTag, body, tag);
}

// ---- Process end and shared files ----

void NuberoDaemonController::exitProcess(int status) {
  // With a hook set this can return, so callers must not count on the process being gone.
  if (env_.exitProcess) {
    env_.exitProcess(status);
    return;
  }
  // Every trace line is written with flush, so nothing is pending; running operations are
  // not waited for.
  ::_exit(status);
}

// Walks the tree once. The daemon's own items lose excess rights, other accounts' items are
// renamed and not entered, and a failure on one item is remembered while the walk goes on.
bool NuberoDaemonController::closeTreeToOtherAccounts(const std::string& root) {
  namespace fs = std::filesystem;
  struct stat st {};
  // lstat does not follow a link, so a link in place of the folder is refused, like a folder not
  // owned by root; nothing has been changed then.
  if (root.empty() || root == "/" || ::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  bool ok = true;
  const auto daemonTrace = [](const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); };
  const auto closeOwn = [&](const std::string& path) {
    if (!platform::safefile::protectOwnItem(path, static_cast<gid_t>(-1), [](const struct stat& now) -> std::optional<unsigned> {
          if (!S_ISDIR(now.st_mode) && !S_ISREG(now.st_mode)) return std::nullopt;
          // The mask only takes rights away: 0775 becomes 0755, 0666 becomes 0644 and 02770
          // becomes 0750.
          return now.st_mode & 0755u;
        }))
      ok = false;
  };
  // An account's own files in its service user's folder stay the account's.
  const std::string users = platform::text::standardizePath(HVLocalizedString("ApplicationRootFolderPath"));
  const auto accountsOwnFile = [&](const fs::path& item) {
    // Compared as text, without touching the disk. With users at /r, the item /r/ann/x gives
    // "ann/x", so the user is "ann"; a leading ".." means the item lies outside.
    const fs::path below = item.lexically_relative(users);
    if (below.empty() || below.begin() == below.end() || *below.begin() == "..") return false;
    for (const auto& file : accountOwnFiles(below.begin()->string()))
      if (file.first == item.string()) return true;
    // The copy of the quota record root handed the account.
    return QuotaDetailsFile::accountCopyPathForUser(below.begin()->string()) == item.string();
  };
  // "account" is a filler: only the folder that would hold it is used.
  const fs::path desktopAccounts = fs::path(platform::text::deletingLastPathComponent(DesktopAccountFolder::path("account")));
  // Returns false when the walk must not go into the item.
  const auto close = [&](const fs::path& item) {
    const std::string path = item.string();
    struct stat s {};
    // An item that vanished since it was listed is no failure.
    if (::lstat(path.c_str(), &s) != 0 || (S_ISLNK(s.st_mode) && s.st_uid == ::geteuid())) return false;
    if (s.st_uid == ::geteuid()) {
      const bool item = S_ISDIR(s.st_mode) || S_ISREG(s.st_mode);
      // Items already tight enough are not touched, so a repeated walk changes nothing. Only
      // folders are entered.
      if (item && (s.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX | S_ISGID)) != 0) closeOwn(path);
      return S_ISDIR(s.st_mode);
    }
    if (S_ISREG(s.st_mode) && accountsOwnFile(item)) return false;
    // A desktop account's own folder, which root made and handed to it, stays its own.
    if (S_ISDIR(s.st_mode) && item.parent_path() == desktopAccounts) {
      // The folder is spared only if its name is a real account, that account owns it and the path
      // is exactly the expected one; otherwise it is put aside like the rest.
      const std::optional<platform::AccountRights> owner = platform::accountRightsOf(item.filename().string());
      if (owner && owner->uid == s.st_uid && DesktopAccountFolder::path(item.filename().string()) == path) return false;
    }
    // Never taken for the daemon's own (another account may have put it there): kept under a
    // name nothing reads, and the daemon makes its own where it needs one.
    const std::string tag = ".from-" + std::to_string(s.st_uid);
    if (platform::text::endsWith(path, tag)) return false;  // put aside before
    const std::string aside = path + tag;
    if (platform::safefile::rename(path, aside)) {
      daemonTrace("An item of another account's was put aside: " + aside);
    } else {
      ok = false;
    }
    return false;
  };
  // The iterator lists only what is below the root, so the root is handled here, before its
  // contents.
  close(root);
  std::error_code ec;
  // Without options the iterator does not go through links to folders. An error ends the walk, and
  // the result is then false.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Must come before the next increment, which would otherwise enter the item; a renamed folder
    // no longer exists under the path the iterator holds.
    if (!close(it->path())) it.disable_recursion_pending();
  }
  return ok && !ec;
}

void NuberoDaemonController::openToLocalUsers(const std::string& path, bool isFolder) {
  if (path.empty()) return;
  // While the group does not exist, -1 stands in for it and only the mode is judged.
  const gid_t gid = platform::groupIdNamed(kSharedGroup).value_or(static_cast<gid_t>(-1));
  const auto modeFor = [&](const struct stat& st) -> std::optional<unsigned> {
    // An item of the other kind than asked for gets no mode and is left as it is.
    if (isFolder != S_ISDIR(st.st_mode)) return std::nullopt;
    return isFolder ? 0750u : 0640u;
  };
  // Pings ask for the same folder again and again: an item that already has the group and mode
  // is left alone, as the guarded change would leave it, without walking the path. A folder
  // found so is watched, and while the watch reports nothing it is not looked at again.
  struct Opened {
    gid_t gid;
    unsigned mode;
    std::uint64_t watchedIn;
  };
  // Shared by all callers in the process. The lock covers only the table, not the file work, so
  // two callers may at worst do the same work twice.
  static std::mutex openedMutex;
  static std::map<std::string, Opened> opened;
  const unsigned folderMode = 0750u;
  FolderWatch& watch = FolderWatch::shared();
  if (isFolder) {
    std::lock_guard lock(openedMutex);
    auto it = opened.find(path);
    // The group is compared too: once it is created, gid changes from -1 to its number and the
    // folder is looked at again.
    if (it != opened.end() && it->second.gid == gid && it->second.mode == folderMode &&
        it->second.watchedIn == watch.quietPeriod())
      return;
  }
  const auto asWanted = [&] {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !(S_ISDIR(now.st_mode) || S_ISREG(now.st_mode))) return false;
    const std::optional<unsigned> mode = modeFor(now);
    // All twelve mode bits count, so 02750 is not taken for 0750. A link never passes, since lstat
    // sees the link itself.
    return mode && (now.st_mode & 07777) == (*mode & 07777) && (gid == static_cast<gid_t>(-1) || now.st_gid == gid);
  };
  if (!asWanted()) {
    // Only the daemon's own items, never through a link.
    platform::safefile::protectOwnItem(path, gid, modeFor);
  }
  // Files are not remembered and are checked on each call.
  if (!isFolder) return;
  // Watched first, then looked at again: a change in between is seen by the look, a later one
  // by the watch.
  const std::uint64_t period = watch.quietPeriod();
  const bool watched = watch.watch(path) && asWanted() && watch.quietPeriod() == period;
  std::lock_guard lock(openedMutex);
  if (watched) {
    opened[path] = Opened{gid, folderMode, period};
  } else {
    opened.erase(path);
  }
}

/*
 * Keeps the process-wide tables that tie profiles and signed-in users to sockets, running
 * operations, timers, remote sessions and database managers. Peers enter through addEntryForUser;
 * the send methods copy the matching sockets under mutex_ and write frames after releasing it.
 * Managers are built on demand through obtain, which calls a replaceable factory outside mutex_
 * and lets one thread build per key. mutex_ is taken again by methods that already hold it, so it
 * has to be recursive; factoriesMutex_ guards the factories and buildMutex_ the builds under way.
 * typeOfUser derives the account kind from property lists and caches settled answers.
 */
#include "foundation/accounts/UserDS.h"

#include <algorithm>

#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

using platform::text::format;

void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

// Builds compound table keys, and the argument order matters: profile "home" with user "amy" gives
// "home_amy", the reverse gives "amy_home". The methods that add, find and remove entries of one
// table have to agree on the order.
std::string joined(const std::string& a, const std::string& b) { return a + "_" + b; }

// The 8-byte little-endian length that opens every frame of the local link.
std::string frameLength(std::uint64_t length) {
  std::string bytes(8, '\0');
  // Shifting puts the low byte first whatever the byte order of the host. A length of 300 (0x012C)
  // becomes the bytes 2C 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

// Serialises the message once and shares the text among the sockets. Null sockets are skipped, and
// a message that is not a dictionary or serialises to nothing sends no frame. Callers pass a
// copied socket list so that no registry lock is held during the writes.
void writeFrames(const std::vector<std::shared_ptr<PeerSocket>>& sockets, const platform::Value& message, long tag) {
  if (sockets.empty() || !message.isDictionary()) return;
  const std::string body = platform::json::serialize(message);
  if (body.empty()) return;
  // The length counts the body's bytes alone, not the eight bytes of the prefix. Both pieces go
  // into one writeFrame call, the prefix under its own tag.
  const std::string length = frameLength(body.size());
  for (const auto& socket : sockets) {
    if (socket) socket->writeFrame(length, kFrameLengthTag, body, tag);
  }
}

// Names formatted into paths of other accounts' files must stay one path component.
bool usableName(const std::string& name) { return platform::text::isSafePathComponent(name); }

// Profiles and service users of the tables become path components later; an empty service user
// is a profile nobody has signed in on yet.
bool registrable(const std::string& user, const std::string& profile) {
  if (usableName(profile) && (user.empty() || usableName(user))) return true;
  daemonTrace("Not registering a profile or service user that is not one plain name");
  return false;
}

// A path under the macOS users folder ("/Users/<account>/...") on this host: the account's home
// folder followed by the rest. Nothing when the account has no home folder.
std::optional<std::string> hostPathUnderUsers(const std::string& accountRelative) {
  // The prefix is tested after standardising, so the check applies to the path in its final form.
  // A result that no longer lies under the users folder gives nothing.
  const std::string standardized = platform::text::standardizePath("/Users/" + accountRelative);
  const std::string prefix = "/Users/";
  if (!platform::text::startsWith(standardized, prefix)) return std::nullopt;
  const std::string rest = standardized.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // For "amy/Library/a.plist" the slash is at 3, the account is "amy", and the result is amy's
  // home folder plus "/Library/a.plist". Without a slash, substr takes the whole text as the
  // account and the home folder alone is returned.
  const std::string account = rest.substr(0, slash);
  if (!usableName(account)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(account);
  if (!home || home->empty()) return std::nullopt;
  return slash == std::string::npos ? *home : *home + rest.substr(slash);
}

}  // namespace

UserDS& UserDS::userDsObject() {
  // Initialising a function-local static is thread-safe, so threads racing on the first call get
  // the same registry. It is never deleted, so no destructor runs at exit while other threads may
  // still use it.
  static UserDS* registry = new UserDS();  // lives until the process exits
  return *registry;
}

UserDS::UserDS() = default;

// The callback edits the live factories while factoriesMutex_ is held, so it should only assign
// members and must not call back into methods that read the factories. Later calls use the new
// functions; managers already kept stay as they are.
void UserDS::updateFactories(const std::function<void(UserDSFactories&)>& change) {
  std::lock_guard lock(factoriesMutex_);
  change(factories_);
}

// The controller is only returned here; it enters the table when it is passed to
// addEnumerationController. Without a factory the result is null, and hasFileEnumerationFactory
// lets a caller tell that case apart from a factory that returned null.
std::shared_ptr<EnumerationController> UserDS::createFileEnumerationObject(const std::string& user,
                                                                         const std::string& profile,
                                                                         const std::string& backupType) const {
  auto make = factories().enumerationController;
  return make ? make(user, profile, backupType) : nullptr;
}

bool UserDS::hasFileEnumerationFactory() const { return static_cast<bool>(factories().enumerationController); }

// Returns a copy so that a factory can run after factoriesMutex_ is released. A factory may be
// slow or may ask the registry for something itself.
UserDSFactories UserDS::factories() const {
  std::lock_guard lock(factoriesMutex_);
  return factories_;
}

void UserDS::post(const std::string& name, const platform::Value& info) const {
  auto poster = factories().postNotification;
  if (poster) poster(name, info);
}

// Hands out the manager kept for `tag`, building it outside the registry lock when `lookup`
// (run under the lock) finds none it can hand out. One builder per tag at a time: the others
// wait and look again, and build themselves when the first builder produced nothing.
template <class T, class Lookup, class Make, class Keep>
std::shared_ptr<T> UserDS::obtain(const std::string& tag, Lookup lookup, Make make, Keep keep) {
  // Callers must not hold mutex_ here. A thread waiting below for another builder would keep that
  // builder from taking mutex_ to store its result, and neither would go on.
  const std::thread::id self = std::this_thread::get_id();
  bool waited = false;
  for (;;) {
    {
      // This scope ends before buildMutex_ is taken, so the two locks are not held together and
      // need no fixed order.
      std::lock_guard lock(mutex_);
      if (std::shared_ptr<T> kept = lookup(waited)) return kept;
    }
    {
      std::unique_lock lock(buildMutex_);
      auto it = building_.find(tag);
      if (it != building_.end()) {
        // Waiting would mean this thread waits for itself, since the mark goes away only when its
        // own outer call returns. Null ends the recursion, so a factory that can ask for its own
        // key has to cope with null.
        if (it->second == self) return nullptr;  // a builder asking for its own key
        // The predicate guards against spurious wakeups and against wakeups for other tags,
        // because one condition variable serves them all. Afterwards the loop starts again from
        // the lookup, now with waited set to true.
        buildDone_.wait(lock, [&] { return building_.count(tag) == 0; });
        waited = true;
        continue;
      }
      building_.emplace(tag, self);
    }
    // Removes the mark on each way out, including an exception thrown by the factory; a mark left
    // behind would block later callers of this tag for good. The waiters are notified after
    // buildMutex_ is released, so they can take it at once.
    struct Unmark {
      UserDS* ds;
      const std::string& tag;
      ~Unmark() {
        {
          std::lock_guard lock(ds->buildMutex_);
          ds->building_.erase(tag);
        }
        ds->buildDone_.notify_all();
      }
    } unmark{this, tag};
    {
      // Another builder may have kept one between the lookup and the mark.
      std::lock_guard lock(mutex_);
      if (std::shared_ptr<T> kept = lookup(waited)) return kept;
    }
    std::shared_ptr<T> made = make();
    // A failed build is not remembered. The mark is removed, one waiter becomes the next builder,
    // and a later call tries again.
    if (!made) return nullptr;
    // Locals are destroyed in reverse order: this lock is released first and the mark is removed
    // last. Waiters therefore wake only after keep has stored the manager, and their lookup can
    // find it.
    std::lock_guard lock(mutex_);
    keep(made);
    return made;
  }
}

// ---- Peers of the local link ----

void UserDS::addEntryForUser(const std::string& user, const std::string& profile, std::shared_ptr<PeerSocket> socket,
                             bool isClient) {
  if (!socket) return;
  // Refused before any table changes, so a rejected peer leaves no partial entry.
  if (!registrable(user, profile)) return;
  std::lock_guard lock(mutex_);
  // A connection pings more than once; it is listed once.
  if (std::find(connectedSockets_.begin(), connectedSockets_.end(), socket) == connectedSockets_.end()) {
    connectedSockets_.push_back(socket);
  }
  if (isClient) {
    daemonTrace(format("Adding client socket for profile %@ with port %@",
                       {profile, std::to_string(socket->localPort())}));
    setProfileUser(profile, user);
    // The socket is moved to the end because socketOnProfile hands out the last one. With the list
    // [A, B], another ping from A gives [B, A], and A becomes the profile's current client without
    // being listed twice.
    std::vector<std::shared_ptr<PeerSocket>>& sockets = profileClientSock_[profile];
    std::erase(sockets, socket);
    sockets.push_back(socket);
    userLoggedInProfiles_[user].insert(profile);
  } else {
    setProfileUser(profile, user);
    // A profile has one monitor at a time, so a later monitor replaces the earlier one here. The
    // earlier socket stays in connectedSockets_ until removeEntriesForSocket is called for it.
    profileMonitorSock_[profile] = socket;
  }
}

// Keeps profileUser_ (profile to user) and userProfiles_ (user to profiles) as mirrors of each
// other. When profile "home" moves from "amy" to "ben", it leaves amy's set, the set is dropped if
// that empties it, and it joins ben's. Change the two maps together or the lookups by user go
// wrong.
void UserDS::setProfileUser(const std::string& profile, const std::string& user) {
  std::lock_guard lock(mutex_);
  auto [it, added] = profileUser_.try_emplace(profile, user);
  if (!added) {
    if (it->second == user) return;
    auto was = userProfiles_.find(it->second);
    if (was != userProfiles_.end()) {
      was->second.erase(profile);
      if (was->second.empty()) userProfiles_.erase(was);
    }
    it->second = user;
  }
  userProfiles_[user].insert(profile);
}

// Drops the profile's client sockets from both socket tables but keeps its monitor and its
// recorded sign-in; forgetSignIn clears the latter. The user argument plays no part, so clients of
// the profile go whichever account they registered with.
void UserDS::removeUserOnLogout(const std::string& /*user*/, const std::string& profile) {
  std::lock_guard lock(mutex_);
  auto it = profileClientSock_.find(profile);
  if (it != profileClientSock_.end()) {
    for (const std::shared_ptr<PeerSocket>& socket : it->second) std::erase(connectedSockets_, socket);
    profileClientSock_.erase(it);
  }
  daemonTrace(format("Removing client socket for profile %@ on logout", {profile}));
}

// Records a sign-in that comes without a socket. An empty user is accepted and marks the profile
// as having nobody signed in.
void UserDS::recordSignIn(const std::string& user, const std::string& profile) {
  if (!registrable(user, profile)) return;
  std::lock_guard lock(mutex_);
  setProfileUser(profile, user);
}

void UserDS::forgetSignIn(const std::string& user, const std::string& profile) {
  std::lock_guard lock(mutex_);
  auto it = profileUser_.find(profile);
  // A sign-out counts only while the profile still belongs to that user. If "home" has already
  // moved from "amy" to "ben", a late sign-out for "amy" leaves ben's entry alone.
  if (it == profileUser_.end() || it->second != user) return;
  profileUser_.erase(it);
  if (auto was = userProfiles_.find(user); was != userProfiles_.end()) {
    was->second.erase(profile);
    if (was->second.empty()) userProfiles_.erase(was);
  }
}

// An empty result covers both an unknown profile and a known one with nobody signed in. Callers
// that need the difference can look in getProfileUserDetails.
std::string UserDS::userLoggedInProfile(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = profileUser_.find(profile);
  return it == profileUser_.end() ? std::string() : it->second;
}

// Reads the table filled by client registrations, which a sign-out does not trim. For the profiles
// that are signed in as the user now, use profilesSignedInAs.
std::set<std::string> UserDS::profilesForUser(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = userLoggedInProfiles_.find(user);
  return it == userLoggedInProfiles_.end() ? std::set<std::string>() : it->second;
}

std::shared_ptr<PeerSocket> UserDS::socketOnProfile(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = profileClientSock_.find(profile);
  // The last socket is the one that registered most recently; see addEntryForUser, which moves a
  // returning socket to the end.
  return it == profileClientSock_.end() || it->second.empty() ? nullptr : it->second.back();
}

std::vector<std::shared_ptr<PeerSocket>> UserDS::socketsOnProfile(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = profileClientSock_.find(profile);
  return it == profileClientSock_.end() ? std::vector<std::shared_ptr<PeerSocket>>() : it->second;
}

std::shared_ptr<PeerSocket> UserDS::MonitorSocketOnProfile(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = profileMonitorSock_.find(profile);
  return it == profileMonitorSock_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PeerSocket>> UserDS::socketsForAllMonitors() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<PeerSocket>> sockets;
  for (const auto& [profile, socket] : profileMonitorSock_) sockets.push_back(socket);
  return sockets;
}

// Goes from the user to the profiles signed in now, then to their client sockets. A profile that
// is signed in but has no client connected adds nothing, so the result can be empty for a known
// user.
std::vector<std::shared_ptr<PeerSocket>> UserDS::socketsForAllClientsWithUser(const std::string& user) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<PeerSocket>> sockets;
  auto profiles = userProfiles_.find(user);
  if (profiles == userProfiles_.end()) return sockets;
  for (const std::string& profile : profiles->second) {
    auto it = profileClientSock_.find(profile);
    if (it != profileClientSock_.end()) sockets.insert(sockets.end(), it->second.begin(), it->second.end());
  }
  return sockets;
}

std::map<std::string, std::string> UserDS::getProfileUserDetails() const {
  std::lock_guard lock(mutex_);
  return profileUser_;
}

std::set<std::string> UserDS::profilesSignedInAs(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = userProfiles_.find(user);
  return it == userProfiles_.end() ? std::set<std::string>() : it->second;
}

// Called with a connection that has ended, it takes the socket out of the client, monitor and
// connected tables. The recorded sign-ins stay, because a user remains signed in on a profile when
// its connection drops. Repeating the call for the same socket changes nothing.
void UserDS::removeEntriesForSocket(const std::shared_ptr<PeerSocket>& socket) {
  if (!socket) return;
  std::lock_guard lock(mutex_);
  connectedSockets_.erase(std::remove(connectedSockets_.begin(), connectedSockets_.end(), socket),
                          connectedSockets_.end());
  // Only this connection's own entries: another connection of the same profile stays its client.
  for (auto it = profileClientSock_.begin(); it != profileClientSock_.end();) {
    std::erase(it->second, socket);
    // Lists that become empty are erased, and erase returns the next valid iterator; incrementing
    // an erased iterator would be undefined.
    it = it->second.empty() ? profileClientSock_.erase(it) : std::next(it);
  }
  std::erase_if(profileMonitorSock_, [&](const auto& entry) { return entry.second == socket; });
}

std::size_t UserDS::connectedSocketCount() const {
  std::lock_guard lock(mutex_);
  return connectedSockets_.size();
}

// Sends to client applications. Without a profile the message goes to the clients of all profiles
// signed in as the user; with one, the value itself is not used, only its presence. The overload
// without a user sends to monitors instead.
void UserDS::sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile,
                      const std::string& user) {
  std::vector<std::shared_ptr<PeerSocket>> targets;
  if (profile) {
    // A given profile selects the console user's application (callers that address one
    // profile use the profile-specific sender); only while it is signed in as that user.
    const std::string console = [&] {
      std::function<std::string()> consoleUser;
      {
        std::lock_guard lock(factoriesMutex_);  // only the one seam, not a copy of them all
        consoleUser = factories_.consoleUser;
      }
      // The console lookup runs with neither lock held, since it may call out of this class.
      return consoleUser ? consoleUser() : HVUtility::getConsoleUserName();
    }();
    // Held over both lookups so that the sign-in and the socket list come from the same moment.
    // The helpers lock mutex_ again, which works only with a recursive mutex.
    std::lock_guard lock(mutex_);
    if (!console.empty() && userLoggedInProfile(console) == user) {
      targets = socketsOnProfile(console);
    }
  } else {
    targets = socketsForAllClientsWithUser(user);
  }
  writeFrames(targets, message, tag);
}

// Sends to monitors: the one on the given profile, or those of all profiles when none is given. A
// profile without a monitor sends nothing.
void UserDS::sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile) {
  std::vector<std::shared_ptr<PeerSocket>> targets;
  if (profile) {
    if (auto socket = MonitorSocketOnProfile(*profile)) targets.push_back(socket);
  } else {
    targets = socketsForAllMonitors();
  }
  writeFrames(targets, message, tag);
}

// Picks the monitors that may see one account's message: root peers, the monitor of the named
// profile, and monitors of profiles signed in as the user. Empty arguments match nothing, so with
// both empty only root peers receive it.
void UserDS::sendToAccountMonitors(const platform::Value& message, long tag, const std::string& profile,
                                   const std::string& user) {
  std::vector<std::shared_ptr<PeerSocket>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [p, socket] : profileMonitorSock_) {
      bool ours = socket->isRootPeer() || (!profile.empty() && p == profile);
      // The test for an empty user matters because profiles with nobody signed in are stored with
      // an empty user. Without it, a message lacking a user would reach the monitors of all those
      // profiles.
      if (!ours && !user.empty()) {
        auto signedIn = profileUser_.find(p);
        ours = signedIn != profileUser_.end() && signedIn->second == user;
      }
      // One connection can be the monitor of several profiles, so the search keeps it from getting
      // the same frame twice.
      if (ours && std::find(targets.begin(), targets.end(), socket) == targets.end()) targets.push_back(socket);
    }
  }
  writeFrames(targets, message, tag);
}

// Tells monitors who is signed in where, limited by who is asking. With home=amy and work=ben
// recorded, a root peer gets both rows, while the monitor on "home" gets just home=amy. A monitor
// whose profile has no row still gets a message, with an empty table.
void UserDS::sendProfileUserTableToMonitors(const std::string& type, long tag) {
  std::vector<std::pair<std::shared_ptr<PeerSocket>, platform::Value>> out;
  {
    std::lock_guard lock(mutex_);
    if (profileMonitorSock_.empty()) return;
    platform::Value whole = platform::Value::dictionary();
    // The full table is built once under the lock and copied for root peers, so they all receive
    // the same state.
    for (const auto& [p, u] : profileUser_) whole.set(p, u);
    for (const auto& [p, socket] : profileMonitorSock_) {
      if (!socket) continue;
      platform::Value table = platform::Value::dictionary();
      if (socket->isRootPeer()) {
        table = whole;
      } else if (auto it = profileUser_.find(p); it != profileUser_.end()) {
        table.set(p, it->second);
      }
      out.emplace_back(socket, platform::Value::dictionary({{"type", type}, {"data", std::move(table)}}));
    }
  }
  // Messages differ from socket to socket, so each goes out through its own writeFrames call,
  // after the lock has been released.
  for (const auto& [socket, message] : out) writeFrames({socket}, message, tag);
}

// ---- Running operations ----

void UserDS::addOperation(const std::string& name, std::shared_ptr<OperationController> controller,
                          const std::string& user, const std::string& profile) {
  // One operation is entered in three tables that removeOperation clears again. The name lists
  // accept a repeated name, while the controller table holds one controller per user and name, so
  // adding the name again replaces the controller.
  std::lock_guard lock(mutex_);
  profileOpName_[profile].push_back(name);
  userOpname_[user].push_back(name);
  userOpCtrls_[user][name] = std::move(controller);
}

void UserDS::removeOperation(const std::string& name, const std::string& user, const std::string& profile) {
  // The controller ends after the lock is let go: its end waits for threads that ask the registry.
  std::shared_ptr<OperationController> ending;
  // Declared after ending on purpose: locals are destroyed in reverse order, so the lock is
  // released before ending lets go of the controller. Swapping the two lines could end the
  // controller under the lock and leave its threads waiting on the registry.
  std::lock_guard lock(mutex_);
  auto dropName = [&](std::map<std::string, std::vector<std::string>>& table, const std::string& key) {
    auto it = table.find(key);
    if (it == table.end()) return;
    auto& names = it->second;
    // Removes each occurrence of the name, so a name that was added twice is gone after one call.
    // An emptied list stays in the table and reads the same as an absent one.
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
  };
  dropName(profileOpName_, profile);
  dropName(userOpname_, user);
  auto it = userOpCtrls_.find(user);
  if (it == userOpCtrls_.end()) return;
  if (auto c = it->second.find(name); c != it->second.end()) {
    ending = std::move(c->second);
    it->second.erase(c);
  }
}

std::vector<std::string> UserDS::operationsRunningForProfile(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = profileOpName_.find(profile);
  return it == profileOpName_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> UserDS::operationsRunningForUser(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = userOpname_.find(user);
  return it == userOpname_.end() ? std::vector<std::string>() : it->second;
}

// The returned pointer shares ownership, so the controller outlives a removeOperation that happens
// while the caller is using it.
std::shared_ptr<OperationController> UserDS::controllerForOperation(const std::string& name,
                                                                    const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = userOpCtrls_.find(user);
  if (it == userOpCtrls_.end()) return nullptr;
  auto found = it->second.find(name);
  return found == it->second.end() ? nullptr : found->second;
}

// Tells whether a controller is filed for this user under the name. The profile is not considered,
// so it answers for the user's operations as a whole.
bool UserDS::doesOperation(const std::string& name, const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = userOpCtrls_.find(user);
  return it != userOpCtrls_.end() && it->second.count(name) != 0;
}

// The maps are copied but the controllers are shared. A caller can walk the result without the
// lock, though operations may start or end meanwhile.
std::map<std::string, std::map<std::string, std::shared_ptr<OperationController>>>
UserDS::getAllBackupOperationController() const {
  std::lock_guard lock(mutex_);
  return userOpCtrls_;
}

// ---- Managers made on demand ----

std::shared_ptr<ThumbnailManager> UserDS::thumbnailCtrlForUser(const ClientUser& record) {
  const std::string user = record.UserName();
  // The prefix before the separator keeps the build marks of different manager kinds apart, so
  // building a thumbnail manager does not hold up a database manager for the same user.
  return obtain<ThumbnailManager>(
      "thumbnail\x1f" + user,
      [&](bool) -> std::shared_ptr<ThumbnailManager> {
        auto it = thumbnailCtrlDict_.find(user);
        return it == thumbnailCtrlDict_.end() ? nullptr : it->second;
      },
      [&]() -> std::shared_ptr<ThumbnailManager> {
        auto make = factories().thumbnailManager;
        return make ? make(record) : nullptr;
      },
      [&](const std::shared_ptr<ThumbnailManager>& made) { thumbnailCtrlDict_[user] = made; });
}

// Forgets the manager so that the next thumbnailCtrlForUser builds a fresh one. Callers still
// holding the old one keep it alive.
void UserDS::thumbnailJobFinishedForUser(const std::string& user) {
  std::lock_guard lock(mutex_);
  thumbnailCtrlDict_.erase(user);
}

std::shared_ptr<IndexUpdateManager> UserDS::dbManagerForUser(const std::string& user, bool local) {
  // A reference to the member map, not a copy. It is read and changed only inside the lookup and
  // keep callbacks, which obtain runs under mutex_.
  auto& table = local ? LocalDBManagers_ : intDBManagers_;
  return obtain<IndexUpdateManager>(
      std::string(local ? "localDBManager\x1f" : "dbManager\x1f") + user,
      [&](bool) -> std::shared_ptr<IndexUpdateManager> {
        auto it = table.find(user);
        return it == table.end() ? nullptr : it->second;
      },
      [&]() -> std::shared_ptr<IndexUpdateManager> {
        UserDSFactories f = factories();
        auto make = local ? f.localDBManager : f.onlineDBManager;
        std::shared_ptr<IndexUpdateManager> manager = make ? make() : nullptr;
        // Set before the manager is kept, so no other thread can obtain it without the flag.
        // Finding the account kind may read files, which is why this happens in the build step,
        // outside mutex_.
        if (manager) manager->setIsDedupServer(isDedupServerForUserName(user));
        return manager;
      },
      [&](const std::shared_ptr<IndexUpdateManager>& made) { table[user] = made; });
}

void UserDS::removeDBManagerForUser(const std::string& user) {
  std::lock_guard lock(mutex_);
  auto it = userLoggedInProfiles_.find(user);
  // Database managers are shared by the user's profiles, so they are dropped only when exactly one
  // profile is recorded for the user. With "home" and "work" recorded both managers stay, and for
  // an unknown user nothing happens.
  if (it == userLoggedInProfiles_.end() || it->second.size() != 1) return;
  intDBManagers_.erase(user);
  LocalDBManagers_.erase(user);
}

std::shared_ptr<BackupSetDatabaseController> UserDS::dbControllerForUser(const std::string& user,
                                                                         const std::string& profile) {
  // The profile comes first in this key. A controller registered through addDataBaseController is
  // found here only if its key has the same form, for instance "home_amy".
  const std::string key = joined(profile, user);
  return obtain<BackupSetDatabaseController>(
      "dataBaseController\x1f" + key,
      [&](bool) -> std::shared_ptr<BackupSetDatabaseController> {
        auto it = dataBaseController_.find(key);
        return it == dataBaseController_.end() ? nullptr : it->second;
      },
      [&]() -> std::shared_ptr<BackupSetDatabaseController> {
        auto make = factories().dataBaseController;
        std::shared_ptr<BackupSetDatabaseController> controller = make ? make(user, profile) : nullptr;
        if (!controller) return nullptr;
        const long kind = typeOfUser(user);
        const bool dedup = kind == kUserTypeDedupBySettings || kind == kUserTypeDedupByAccount;
        // A controller whose database cannot be initialised is dropped and null is returned.
        // Nothing is kept, so the next call tries to open the database again.
        return controller->initializeMainDataBase(dedup) ? controller : nullptr;
      },
      [&](const std::shared_ptr<BackupSetDatabaseController>& made) { dataBaseController_[key] = made; });
}

// Shared body of the account and repository variants. The key leaves the profile out, so a user
// has one controller of each kind, and the profile matters only to the factory call that builds
// it: a second profile of "amy" gets the same "amy_repoDB" controller.
std::shared_ptr<ServerDatabaseController> UserDS::serverIndexController(const std::string& user,
                                                                        const std::string& profile, bool repository) {
  const std::string key = user + (repository ? "_repoDB" : "_accountDB");
  // Bound to the member itself, because keep has to clear it. Both callbacks that touch it run
  // under mutex_.
  bool& recreate = repository ? shouldRecreateRepoDB_ : shouldRecreateAccountDB_;
  return obtain<ServerDatabaseController>(
      "dataBaseController\x1f" + key,
      [&](bool) -> std::shared_ptr<ServerDatabaseController> {
        // While the flag is up, a kept controller counts as absent, which forces a new build. It
        // stays in the table until the new one replaces it.
        if (recreate) return nullptr;
        auto it = serverDataBaseController_.find(key);
        return it == serverDataBaseController_.end() ? nullptr : it->second;
      },
      [&]() -> std::shared_ptr<ServerDatabaseController> {
        auto make = factories().serverDatabaseController;
        std::shared_ptr<ServerDatabaseController> controller = make ? make(user, profile) : nullptr;
        if (!controller) return nullptr;
        const bool opened = repository ? controller->initializeRepoServerDatabase(true)
                                       : controller->initializeAccountServerDatabase(true);
        return opened ? controller : nullptr;
      },
      [&](const std::shared_ptr<ServerDatabaseController>& made) {
        serverDataBaseController_[key] = made;
        // Cleared only after a controller has opened and been stored. If opening fails, the flag
        // stays up and the next request tries to build again.
        recreate = false;
      });
}

std::shared_ptr<ServerDatabaseController> UserDS::serverAccountDatabaseControllerForUser(const std::string& user,
                                                                                         const std::string& profile) {
  return serverIndexController(user, profile, false);
}

std::shared_ptr<ServerDatabaseController> UserDS::serverRepoDatabaseControllerForUser(const std::string& user,
                                                                                      const std::string& profile) {
  return serverIndexController(user, profile, true);
}

std::shared_ptr<ServerDatabaseUpdater> UserDS::serverAccountDatabaseUpdaterForUser(const std::string& user,
                                                                                   const std::string& profile) {
  // This key starts with the user, unlike the one in dbControllerForUser.
  // removeDataBaseUpdaterForUser builds it in the same way, so a change here must be made there
  // too.
  const std::string key = joined(user, profile) + "_dBUpdater";
  return obtain<ServerDatabaseUpdater>(
      "databaseUpdater\x1f" + key,
      [&](bool) -> std::shared_ptr<ServerDatabaseUpdater> {
        auto it = databaseUpdaters_.find(key);
        return it == databaseUpdaters_.end() ? nullptr : it->second;
      },
      [&]() -> std::shared_ptr<ServerDatabaseUpdater> {
        auto make = factories().serverDatabaseUpdater;
        return make ? make(user, profile) : nullptr;
      },
      [&](const std::shared_ptr<ServerDatabaseUpdater>& made) { databaseUpdaters_[key] = made; });
}

void UserDS::addDataBaseController(std::shared_ptr<BackupSetDatabaseController> controller, const std::string& key) {
  if (!controller) return;
  std::lock_guard lock(mutex_);
  // A key may belong to one of the two controller tables at a time, so the other table gives it
  // up. removeDataBaseControllerForUser clears both tables because it cannot tell which one holds
  // the key.
  serverDataBaseController_.erase(key);
  dataBaseController_[key] = std::move(controller);
}

void UserDS::addDataBaseController(std::shared_ptr<ServerDatabaseController> controller, const std::string& key) {
  if (!controller) return;
  std::lock_guard lock(mutex_);
  dataBaseController_.erase(key);
  serverDataBaseController_[key] = std::move(controller);
}

void UserDS::removeDataBaseControllerForUser(const std::string& key) {
  std::lock_guard lock(mutex_);
  dataBaseController_.erase(key);
  serverDataBaseController_.erase(key);
}

void UserDS::removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile) {
  std::lock_guard lock(mutex_);
  databaseUpdaters_.erase(joined(user, profile) + "_dBUpdater");
}

// Hands out the queue kept for a database path as long as the file is still on disk. If the file
// is gone, the queue is replaced; if none was kept, one is built.
std::shared_ptr<LocalSQLQueue> UserDS::getLocalSQLQueueWrapperObject(const std::string& path, bool isDedupUser) {
  bool keptButGone = false;
  {
    std::lock_guard lock(mutex_);
    auto it = localSQLQueueWrapperDictionary_.find(path);
    if (it != localSQLQueueWrapperDictionary_.end()) {
      if (platform::fileio::exists(path)) return it->second;
      keptButGone = true;
    }
  }
  // Chosen after the lock is released, since both branches may build or wait. The local queue
  // methods share one tag per path, so two threads cannot build queues for the same file at the
  // same time.
  return keptButGone ? deleteOldAndRecreateLocalSQLQueueWrapperObject(path, isDedupUser)
                     : obtain<LocalSQLQueue>(
                           "localSQL\x1f" + path,
                           [&](bool) -> std::shared_ptr<LocalSQLQueue> {
                             auto it = localSQLQueueWrapperDictionary_.find(path);
                             return it == localSQLQueueWrapperDictionary_.end() ? nullptr : it->second;
                           },
                           [&]() -> std::shared_ptr<LocalSQLQueue> {
                             auto make = factories().localSQLQueue;
                             return make ? make(path, isDedupUser) : nullptr;
                           },
                           [&](const std::shared_ptr<LocalSQLQueue>& made) {
                             localSQLQueueWrapperDictionary_[path] = made;
                           });
}

// Replaces a queue whose file has vanished. The file is checked again inside the lookup, because
// another thread may have rebuilt it since the caller looked; only a stale entry is dropped.
std::shared_ptr<LocalSQLQueue> UserDS::deleteOldAndRecreateLocalSQLQueueWrapperObject(const std::string& path,
                                                                                     bool isDedupUser) {
  return obtain<LocalSQLQueue>(
      "localSQL\x1f" + path,
      [&](bool) -> std::shared_ptr<LocalSQLQueue> {
        auto it = localSQLQueueWrapperDictionary_.find(path);
        if (it == localSQLQueueWrapperDictionary_.end()) return nullptr;
        if (platform::fileio::exists(path)) return it->second;  // a concurrent caller made it anew
        localSQLQueueWrapperDictionary_.erase(it);
        // obtain runs this lookup a second time after marking the build. By then the stale entry
        // is gone, so anything found comes from another thread.
        return nullptr;
      },
      [&]() -> std::shared_ptr<LocalSQLQueue> {
        auto make = factories().localSQLQueue;
        return make ? make(path, isDedupUser) : nullptr;
      },
      [&](const std::shared_ptr<LocalSQLQueue>& made) { localSQLQueueWrapperDictionary_[path] = made; });
}

// Makes a new queue even when one is kept, and the new one takes its place in the table. Threads
// holding the old queue keep using it through their own pointers.
std::shared_ptr<LocalSQLQueue> UserDS::createLocalSQLQueueWrapperObject(const std::string& path, bool isDedupUser) {
  return obtain<LocalSQLQueue>(
      "localSQL\x1f" + path,
      [&](bool waited) -> std::shared_ptr<LocalSQLQueue> {
        // This caller makes a new one, unless it waited for another caller who just made one.
        if (!waited) return nullptr;
        auto it = localSQLQueueWrapperDictionary_.find(path);
        return it == localSQLQueueWrapperDictionary_.end() ? nullptr : it->second;
      },
      [&]() -> std::shared_ptr<LocalSQLQueue> {
        auto make = factories().localSQLQueue;
        return make ? make(path, isDedupUser) : nullptr;
      },
      [&](const std::shared_ptr<LocalSQLQueue>& made) { localSQLQueueWrapperDictionary_[path] = made; });
}

void UserDS::removeEntryForLocalSQLPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  localSQLQueueWrapperDictionary_.erase(path);
}

// One cleanup controller per profile, valid for one user. If "home" has a controller for "amy" and
// "ben" asks, a new one is built for ben and amy's is told to stop. If the factory yields nothing,
// the old controller stays in place and null is returned.
std::shared_ptr<ArchiveCleanup> UserDS::getArchiveControllerForProfile(const std::string& profile,
                                                                       const std::string& user) {
  std::shared_ptr<ArchiveCleanup> replaced;
  std::shared_ptr<ArchiveCleanup> controller = obtain<ArchiveCleanup>(
      "archiveCleanup\x1f" + profile,
      [&](bool) -> std::shared_ptr<ArchiveCleanup> {
        auto it = archiveCleanupControllerForProfile_.find(profile);
        if (it == archiveCleanupControllerForProfile_.end() || it->second->userName() != user) return nullptr;
        return it->second;
      },
      [&]() -> std::shared_ptr<ArchiveCleanup> {
        auto make = factories().archiveCleanup;
        std::shared_ptr<ArchiveCleanup> made = make ? make() : nullptr;
        if (made) {
          // The names are set before the controller is kept, because the lookup compares
          // userName() to decide whether it can be reused.
          made->setUserName(user);
          made->setProfileName(profile);
        }
        return made;
      },
      [&](const std::shared_ptr<ArchiveCleanup>& made) {
        auto& slot = archiveCleanupControllerForProfile_[profile];
        // The old controller is saved here and stopped further down, so that the stop call does
        // not run under mutex_.
        replaced = slot;
        slot = made;
      });
  // Dropping the table's reference does not end a cleanup that another thread still holds, so it
  // is asked to stop explicitly. The comparison keeps a controller that was filed again from being
  // stopped.
  if (replaced && replaced != controller) replaced->setShouldStopCleanupOperation(true);
  return controller;
}

// A second controller for the same profile and user replaces the first without stopping it. A null
// controller is ignored rather than clearing the entry; use the remove method for that.
void UserDS::AddArchiveCleanupDBRecreateController(std::shared_ptr<ArchiveCleanupDBRecreate> controller,
                                                   const std::string& profile, const std::string& user) {
  if (!controller) return;
  std::lock_guard lock(mutex_);
  archiveCleanupDBRecreateControllers_[joined(profile, user)] = std::move(controller);
}

void UserDS::RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user) {
  std::lock_guard lock(mutex_);
  archiveCleanupDBRecreateControllers_.erase(joined(profile, user));
}

std::shared_ptr<ArchiveCleanupDBRecreate> UserDS::archiveCleanupDBRecreateControllerForProfile(
    const std::string& profile, const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = archiveCleanupDBRecreateControllers_.find(joined(profile, user));
  return it == archiveCleanupDBRecreateControllers_.end() ? nullptr : it->second;
}

// ---- Enumeration controllers ----

void UserDS::addEnumerationController(std::shared_ptr<EnumerationController> controller, const std::string& profile,
                                      const std::string& user, const std::string& backupType) {
  if (!controller) return;
  std::lock_guard lock(mutex_);
  // Filed by profile and backup type, so a profile can have one enumeration per type. The user is
  // stored beside the controller for readers of the table but is not part of the key.
  fileEnumerationControllers_[joined(profile, backupType)] = EnumerationEntry{std::move(controller), user};
}

void UserDS::removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType) {
  std::lock_guard lock(mutex_);
  fileEnumerationControllers_.erase(joined(profile, backupType));
}

std::shared_ptr<EnumerationController> UserDS::enumerationController(const std::string& profile,
                                                                     const std::string& backupType) const {
  std::lock_guard lock(mutex_);
  auto it = fileEnumerationControllers_.find(joined(profile, backupType));
  return it == fileEnumerationControllers_.end() ? nullptr : it->second.EnumerationObj;
}

// The user is accepted but not compared, so the status queries below answer for the profile's
// current enumeration whichever user is named.
std::shared_ptr<EnumerationController> UserDS::getEnumerationControllerForProfile(
    const std::string& profile, const std::string& /*user*/, const std::string& backupType) const {
  return enumerationController(profile, backupType);
}

std::map<std::string, UserDS::EnumerationEntry> UserDS::fileEnumerationControllers() const {
  std::lock_guard lock(mutex_);
  return fileEnumerationControllers_;
}

// False when no controller is filed. isEnumerationDone also answers false then, so the two are not
// opposites: both being false means that no enumeration is known.
bool UserDS::isEnumerationInProgressForUser(const std::string& user, const std::string& profile,
                                            const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  return c ? c->isEnumerationProgress() : false;
}

bool UserDS::isEnumerationDone(const std::string& profile, const std::string& user,
                               const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  return c ? !c->isEnumerationProgress() : false;
}

bool UserDS::isSyncCheckDoneForUser(const std::string& user, const std::string& profile,
                                    const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  // No controller counts as done, so a caller waiting for the sync check is not held up by an
  // enumeration that is not there.
  return c ? c->isSyncCheckDone() : true;
}

// Asks about one batch: true when the whole check is done or when the batch at this offset is, so
// a caller can go on with finished batches while later ones are still being checked.
bool UserDS::isSyncCheckDoneForUser(const std::string& user, const std::string& profile, std::int64_t offset,
                                    const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  if (!c) return true;
  return c->isSyncCheckDone() || c->didSyncCompletedForBatch(offset);
}

bool UserDS::isCdpChecksumInProgress(const std::string& user, const std::string& profile,
                                     const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  // Unlike the other progress query, a missing controller answers true here. A caller that waits
  // for this to turn false needs a filed controller first.
  return c ? c->isCdpChecksumIsInProgress() : true;
}

int UserDS::isChecksumInsertionInProgressForUser(const std::string& user, const std::string& profile,
                                                 const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  // Returns the controller's status number unchanged, or 0 when there is no controller, so the
  // result is not a plain yes or no.
  return c ? c->checksumCreationStatus() : 0;
}

bool UserDS::didSkipSyncForUser(const std::string& user, const std::string& profile,
                                const std::string& backupType) const {
  auto c = getEnumerationControllerForProfile(profile, user, backupType);
  // With no controller the sync check counts as skipped, in line with isSyncCheckDoneForUser,
  // which then answers true.
  return c ? c->didSkipSyncCheck() : true;
}

// ---- Remote management ----

void UserDS::addConnChannel(std::shared_ptr<RemoteSession> session, const std::string& profile) {
  std::shared_ptr<RemoteSession> previous;
  {
    std::lock_guard lock(mutex_);
    auto it = profileConnChannels_.find(profile);
    if (it != profileConnChannels_.end()) {
      previous = it->second;
      profileConnChannels_.erase(it);
    }
    if (session) profileConnChannels_[profile] = session;
  }
  // Called after the lock is released, so stopping may take time or use the registry. Adding the
  // same session again does not stop it.
  if (previous && previous != session) previous->setStopOperation(true);
}

std::shared_ptr<RemoteSession> UserDS::connChannelForProfile(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = profileConnChannels_.find(profile);
  return it == profileConnChannels_.end() ? nullptr : it->second;
}

// Only lets go of the session, without asking it to stop. To stop it as well, pass a null session
// to addConnChannel.
void UserDS::removeConnChannelsforProfile(const std::string& profile) {
  std::lock_guard lock(mutex_);
  profileConnChannels_.erase(profile);
}

void UserDS::removeALLConnectedChannels() {
  std::lock_guard lock(mutex_);
  profileConnChannels_.clear();
}

std::map<std::string, std::shared_ptr<RemoteSession>> UserDS::allConnectedChannels() const {
  std::lock_guard lock(mutex_);
  return profileConnChannels_;
}

void UserDS::addSubaccountName(const std::string& subAccount, const std::string& profile,
                               const std::string& parent) {
  // Without a parent nothing is recorded, not even the sub-account's profile, so the two tables
  // start from the same calls.
  if (parent.empty()) return;
  std::lock_guard lock(mutex_);
  adminUsers_[parent].insert(subAccount);
  adminConsoleUserProfiles_[subAccount].insert(profile);
}

// Removes one profile of a sub-account. The parent's link to the sub-account goes whatever other
// profiles it has, while the profile table loses just the one named. Emptied sets are erased, so a
// present key means a non-empty set.
void UserDS::removeSubaccountName(const std::string& subAccount, const std::string& profile,
                                  const std::string& parent) {
  if (parent.empty()) return;
  std::lock_guard lock(mutex_);
  if (auto it = adminUsers_.find(parent); it != adminUsers_.end()) {
    it->second.erase(subAccount);
    if (it->second.empty()) adminUsers_.erase(it);
  }
  if (auto it = adminConsoleUserProfiles_.find(subAccount); it != adminConsoleUserProfiles_.end()) {
    it->second.erase(profile);
    if (it->second.empty()) adminConsoleUserProfiles_.erase(it);
  }
}

// Removes the sub-account with all its profiles, where the overload above takes away a single one.
void UserDS::removeSubaccountName(const std::string& subAccount, const std::string& parent) {
  if (parent.empty()) return;
  std::lock_guard lock(mutex_);
  if (auto it = adminUsers_.find(parent); it != adminUsers_.end()) {
    it->second.erase(subAccount);
    if (it->second.empty()) adminUsers_.erase(it);
  }
  adminConsoleUserProfiles_.erase(subAccount);
}

// Drops the parent's list of sub-accounts only. The profiles recorded for those sub-accounts stay
// until they are removed by name or by removeALLUsersForAdminChannel.
void UserDS::removeAdminUser(const std::string& parent) {
  std::lock_guard lock(mutex_);
  adminUsers_.erase(parent);
}

void UserDS::removeALLUsersForAdminChannel() {
  std::lock_guard lock(mutex_);
  adminUsers_.clear();
  adminConsoleUserProfiles_.clear();
}

std::set<std::string> UserDS::addedSubAccountsForParentAccount(const std::string& parent) const {
  if (parent.empty()) return {};
  std::lock_guard lock(mutex_);
  auto it = adminUsers_.find(parent);
  return it == adminUsers_.end() ? std::set<std::string>() : it->second;
}

std::set<std::string> UserDS::profilesForSubAccount(const std::string& subAccount) const {
  if (subAccount.empty()) return {};
  std::lock_guard lock(mutex_);
  auto it = adminConsoleUserProfiles_.find(subAccount);
  return it == adminConsoleUserProfiles_.end() ? std::set<std::string>() : it->second;
}

std::map<std::string, std::set<std::string>> UserDS::adminUsers() const {
  std::lock_guard lock(mutex_);
  return adminUsers_;
}

std::map<std::string, std::set<std::string>> UserDS::adminConsoleUserProfiles() const {
  std::lock_guard lock(mutex_);
  return adminConsoleUserProfiles_;
}

void UserDS::blockForProfile(const std::string& profile, bool status, const std::string& user) {
  {
    std::lock_guard lock(mutex_);
    if (status) {
      profileBlockStatus_.insert(profile);
    } else {
      profileBlockStatus_.erase(profile);
    }
  }
  // Posted for blocking and unblocking alike, and the message does not say which;
  // profileBlockStatus gives the state. It is sent after the lock is released so that a receiver
  // can query the registry from another thread.
  post("logOperationStatus",
       platform::Value::dictionary({{"Type", "BlockProfile"}, {"ProfileName", profile}, {"UserName", user}}));
}

std::set<std::string> UserDS::profileBlockStatus() const {
  std::lock_guard lock(mutex_);
  return profileBlockStatus_;
}

void UserDS::setRemoteLoginScriptDictForUser(const std::string& user, const std::string& profile,
                                             std::optional<platform::Date> date) {
  std::lock_guard lock(mutex_);
  // Replaces the profile's whole inner map, so only the latest user is remembered. After a call
  // for "amy" and then one for "ben", shouldCallRemoteLoginForUser answers true for "amy" again at
  // once.
  remoteLoginScriptCallProfileUserTime_[profile] = {{user, date.value_or(platform::Date::now())}};
}

bool UserDS::shouldCallRemoteLoginForUser(const std::string& user, platform::Date time,
                                          const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = remoteLoginScriptCallProfileUserTime_.find(profile);
  if (it == remoteLoginScriptCallProfileUserTime_.end()) return true;
  auto last = it->second.find(user);
  if (last == it->second.end()) return true;
  // More than one hour must have passed: 3600 seconds give exactly 1.0 and the answer is no, 3601
  // seconds give yes. A time before the recorded one gives a negative difference and so also no.
  return (time.secondsSince1970 - last->second.secondsSince1970) / 3600.0 > 1.0;
}

// Order and duplicates are kept, so a user added twice is listed twice. removeUserForPropagation
// takes out all of that user's entries together.
void UserDS::addUserForPropagation(const std::string& user) {
  std::lock_guard lock(mutex_);
  userPropagation_.push_back(user);
}

void UserDS::removeUserForPropagation(const std::string& user) {
  std::lock_guard lock(mutex_);
  userPropagation_.erase(std::remove(userPropagation_.begin(), userPropagation_.end(), user), userPropagation_.end());
}

void UserDS::removeAllUsersForPropagation() {
  std::lock_guard lock(mutex_);
  userPropagation_.clear();
}

std::vector<std::string> UserDS::userPropagation() const {
  std::lock_guard lock(mutex_);
  return userPropagation_;
}

// ---- Account details ----

long UserDS::typeOfUser(const std::string& user) {
  {
    // A cached kind is returned at once and the files are not read again. Changes in the account's
    // files therefore do not show for a user whose kind has been settled.
    std::lock_guard lock(mutex_);
    auto it = userNameType_.find(user);
    if (it != userNameType_.end()) return it->second;
  }
  // The files are read outside the lock; each store runs under it as one step.
  const bool safe = usableName(user);
  // Returns the kind that is stored, not the one passed in. If another thread settled the user
  // first, setUserType keeps that value and this call reports it too, so both threads agree.
  auto store = [&](long kind) {
    std::lock_guard lock(mutex_);
    setUserType(kind, user);
    const long stored = userNameType_[user];
    daemonTrace(format("Setting user type for user : %@ %@", {user, std::to_string(stored)}));
    return stored;
  };

  const std::string infoPath = platform::text::standardizePath(format(HVLocalizedString("UserInfoPath"), {user}));
  daemonTrace(format("Checking File %@ for user type for user %@ ", {infoPath, user}));
  // A path that does not resolve cannot be read either; asking first spares the guarded walk
  // for the usual account without these files.
  const bool infoExists = safe && platform::fileio::exists(infoPath);
  std::optional<platform::Value> details;
  if (infoExists) details = platform::plist::readFile(infoPath, platform::safefile::kLoginDetailsMaxBytes);
  if (details) {
    const std::string dedupPath =
        platform::text::standardizePath(format(HVLocalizedString("DeduplicationSettingFilePath"), {user}));
    std::optional<platform::Value> dedup = platform::plist::readFile(dedupPath, platform::safefile::kLoginDetailsMaxBytes);
    // Enabled deduplication settings outrank the account's own information. The update flag is
    // raised so that setUserType overwrites a kind another thread may have cached meanwhile, and
    // it is lowered before the lock is released.
    if (dedup && (*dedup)["deduplicationEnabled"].toBool()) {
      std::lock_guard lock(mutex_);
      shouldUpdateDedupType_ = true;
      setUserType(kUserTypeDedupBySettings, user);
      shouldUpdateDedupType_ = false;
      return kUserTypeDedupBySettings;
    }
    // The kind the daemon kept for an rsync-protocol account, which no other account's
    // information holds: "isQarn" there and false, with no "dedup".
    const platform::Value& qarn = (*details)["isQarn"];
    // isQarn must be present and be a boolean; an absent one does not make an rsync account here
    // and falls through to the test of "dedup" below.
    if (!details->contains("dedup") && qarn.isBool() && !qarn.asBool()) return store(kUserTypeRsync);
  } else if (!infoExists) {
    std::string loginPath;
    const std::string console = [&] {
      std::function<std::string()> consoleUser;
      {
        std::lock_guard lock(factoriesMutex_);  // only the one seam, not a copy of them all
        consoleUser = factories_.consoleUser;
      }
      return consoleUser ? consoleUser() : HVUtility::getConsoleUserName();
    }();
    std::optional<std::string> home;
    // The console name becomes part of a lookup for a home folder, so it is checked like the user.
    // Without a home folder loginPath stays empty, and only the trace shows it.
    if (usableName(console)) home = platform::hostpaths::homeForUser(console);
    if (home && safe) {
      loginPath = platform::text::standardizePath(format(HVLocalizedString("LoginDetailsFilePath"), {*home, user}));
      if (platform::fileio::exists(loginPath)) {
        details = platform::plist::readFile(loginPath, platform::safefile::kLoginDetailsMaxBytes);
      }
    }
    // Looser than the test on the information file: here isQarn only has to not read as true.
    if (details && !details->contains("dedup") && !(*details)["isQarn"].toBool()) {
      return store(kUserTypeRsync);
    }
    daemonTrace(format("User info : %@ file does not exist  for user %@ \n Checking for login plist %@",
                       {infoPath, user, loginPath}));
  }

  if (!details) {
    daemonTrace("Returning user type EUserTypeNon--, not data available yet");
    // Not stored, so the files are read again on the next call and a kind written later is picked
    // up. Until then isDedupServerForUserName answers true for this user.
    return kUserTypeDedupByAccount;
  }
  // Both files end here. "on" and "off" settle the kind and are cached; a missing or different
  // value gives kUserTypeQarn without caching, so it is looked up again next time.
  const std::string dedup = (*details)["dedup"].toString();
  if (dedup == "on") return store(kUserTypeDedupByAccount);
  if (dedup == "off") return store(kUserTypeQarn);
  daemonTrace("Returning user type EUserNone, old data available");
  return kUserTypeQarn;
}

void UserDS::setUserType(long kind, const std::string& user) {
  std::lock_guard lock(mutex_);
  // The first kind stored for a user wins unless the update flag is up. With "amy" cached as
  // kUserTypeQarn, storing kUserTypeRsync changes nothing while the flag is down.
  if (userNameType_.count(user) == 0 || shouldUpdateDedupType_) userNameType_[user] = kind;
}

bool UserDS::isDedupServerForUserName(const std::string& user) {
  const long kind = typeOfUser(user);
  return kind == kUserTypeDedupBySettings || kind == kUserTypeDedupByAccount;
}

// Returns the port as text from the profile's last login details. The fallback covers an unusable
// profile name, an account without a home folder, an unreadable file and a missing key.
std::string UserDS::getQarnSrvPort(const std::string& profile) const {
  const std::string fallback = "443";
  if (!usableName(profile)) return fallback;
  const std::string relative = format(HVLocalizedString("LastUserLoginDetailsFilePath"), {profile});
  // The key gives the file relative to the users folder; a table that already holds a full path
  // is taken as it stands.
  std::optional<std::string> path = platform::text::startsWith(relative, "/")
                                        ? std::optional<std::string>(platform::text::standardizePath(relative))
                                        : hostPathUnderUsers(relative);
  if (!path) return fallback;
  std::optional<platform::Value> details = platform::plist::readFile(*path, platform::safefile::kLoginDetailsMaxBytes);
  if (!details || !details->contains("qarnsrvrport")) return fallback;
  return (*details)["qarnsrvrport"].toString();
}

// Prefers the folder name stored for the user and otherwise uses the machine's name. The state
// file is read on each call, so a changed name shows at once; an entry of another shape, or one
// without the name, counts as absent.
std::string UserDS::currentMPCNameForUser(const std::string& user) const {
  const std::string path = platform::text::standardizePath(HVLocalizedString("MultiplePCStateFilePath"));
  if (std::optional<platform::Value> state = platform::plist::readFile(path)) {
    const platform::Value& entry = (*state)[user];
    if (entry.isDictionary() && entry.contains("MultipleMacFolderName")) {
      return entry["MultipleMacFolderName"].toString();
    }
  }
  auto machineName = factories().machineName;
  return machineName ? machineName() : HVUtility::machineName();
}

// ---- Backup timers ----

std::shared_ptr<BackupTimer> UserDS::createTimerDataWithDetailsAndAdd(const platform::Value& details) {
  const std::string profile = details["profileName"].toString();
  const std::string user = details["userName"].toString();
  auto make = factories().backupTimer;
  std::shared_ptr<BackupTimer> timer = make ? make(user) : nullptr;
  if (!timer) return nullptr;
  // Taken only after the factory has returned, so that making a timer does not block the registry.
  // The timer is made for the user but filed under the profile, the key by which the other timer
  // methods find it.
  std::lock_guard lock(mutex_);
  backupTimers_[profile] = timer;
  return timer;
}

std::shared_ptr<BackupTimer> UserDS::GetTimerDataForProfileName(const std::string& profile) const {
  std::lock_guard lock(mutex_);
  auto it = backupTimers_.find(profile);
  return it == backupTimers_.end() ? nullptr : it->second;
}

void UserDS::RemoveTimerDataForProfile(const std::string& profile) {
  std::shared_ptr<BackupTimer> timer;
  {
    std::lock_guard lock(mutex_);
    auto it = backupTimers_.find(profile);
    if (it == backupTimers_.end()) return;
    timer = it->second;
    backupTimers_.erase(it);
  }
  // Run after the lock is released. The timer is already out of the table, so
  // GetTimerDataForProfileName cannot hand it out while it is being invalidated; callers who
  // fetched it earlier share the same object and see it invalidated.
  timer->InvalidateTimerData();
}

// ---- Flags ----

bool UserDS::shouldRecreateRepoDB() const {
  std::lock_guard lock(mutex_);
  return shouldRecreateRepoDB_;
}
// Raising this makes serverIndexController pass over the kept repository controller and build a
// new one. A successful build lowers the flag again.
void UserDS::setShouldRecreateRepoDB(bool v) {
  std::lock_guard lock(mutex_);
  shouldRecreateRepoDB_ = v;
}
bool UserDS::shouldRecreateAccountDB() const {
  std::lock_guard lock(mutex_);
  return shouldRecreateAccountDB_;
}
// The counterpart for account databases. The two flags are separate, so raising this one leaves
// the repository controller in use.
void UserDS::setShouldRecreateAccountDB(bool v) {
  std::lock_guard lock(mutex_);
  shouldRecreateAccountDB_ = v;
}
bool UserDS::shouldUpdateDedupType() const {
  std::lock_guard lock(mutex_);
  return shouldUpdateDedupType_;
}
// While this is up, setUserType overwrites a cached kind instead of keeping the first. It does not
// make typeOfUser read the files again, since a cached kind is returned before they are looked at.
void UserDS::setShouldUpdateDedupType(bool v) {
  std::lock_guard lock(mutex_);
  shouldUpdateDedupType_ = v;
}
bool UserDS::shouldSkipCacheDBCheck() const {
  std::lock_guard lock(mutex_);
  return shouldSkipCacheDBCheck_;
}
void UserDS::setShouldSkipCacheDBCheck(bool v) {
  std::lock_guard lock(mutex_);
  shouldSkipCacheDBCheck_ = v;
}

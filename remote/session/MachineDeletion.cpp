/*
 * Signs an account off one profile, or off its profiles on this machine, in a fixed sequence: find
 * the profile's home, stop the running work and wait, append a deletion record, remove the
 * settings files, send the sign-out. The order matters because the record takes its loginType from
 * a file that the removal deletes. Homes, running work, sessions and channels are reached through
 * the hooks, the object's only state, and a hook that is not set is skipped. Paths inside a home
 * are built from configured forms and must still lie below that home before a file is touched.
 */
#include "remote/session/MachineDeletion.h"

#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

// Both callers compare this name exactly, so a difference in capitals alone makes the account
// count as not signed in.
std::string accountOf(const Value& details) {
  const std::string name = details["NuberoUsername"].toString();
  return name.empty() ? details["Username"].toString() : name;
}

// A key's path for the home (and the account); none when the key names no path below the home.
std::optional<std::string> homePath(const std::string& key, const std::string& home,
                                    const std::vector<std::string>& more = {}) {
  const std::string form = HVLocalizedString(key);
  if (!text::startsWith(form, "%@/")) return std::nullopt;
  std::vector<std::string> args{home};
  args.insert(args.end(), more.begin(), more.end());
  // The prefix test runs on the standardized path, so the final form is what gets judged. For home
  // "/Users/alice", a form "%@/Library/x" gives "/Users/alice/Library/x" and passes. The home must
  // come without a trailing slash: "/Users/alice/" would demand the prefix "/Users/alice//".
  const std::string path = text::standardizePath(text::format(form, args));
  if (!text::startsWith(path, home + "/")) return std::nullopt;
  return path;
}

std::optional<Value> lastLogin(const std::string& home) {
  const std::optional<std::string> path = homePath("LastUserLoginDetailsFilePath", home);
  if (!path) return std::nullopt;
  return platform::plist::readFile(*path, platform::safefile::kLoginDetailsMaxBytes);
}

}  // namespace

std::optional<std::string> MachineDeletion::homeOfProfile(const std::string& profile) const {
  if (!hooks_.homeDirProfile) return std::nullopt;
  for (const auto& [home, name] : hooks_.homeDirProfile())
    if (name == profile) return home;
  return std::nullopt;
}

// Reads one last-login file per home, so the answer reflects the disk at the time of the call.
// Once removeSettingFiles has deleted that file, the profile drops out of later answers.
std::vector<std::string> MachineDeletion::profilesOfUser(const std::string& user) const {
  std::vector<std::string> out;
  if (!hooks_.homeDirProfile) return out;
  for (const auto& [home, profile] : hooks_.homeDirProfile()) {
    const std::optional<Value> details = lastLogin(home);
    if (details && accountOf(*details) == user) out.push_back(profile);
  }
  return out;
}

int MachineDeletion::loginType(const std::string& home, const std::string& user) {
  const std::optional<std::string> path = homePath("LoginDetailsFilePath", home, {user});
  if (!path) return 0;
  const std::optional<Value> details = platform::plist::readFile(*path, platform::safefile::kLoginDetailsMaxBytes);
  if (!details) return 0;
  // SSO is tested first, so details with both flags set give 1. An unreadable file gives 0, the
  // same as an account with neither flag.
  if ((*details)["LoginTypeSSO"].toBool()) return 1;
  if ((*details)["LoginTypeGoogle"].toBool()) return 2;
  return 0;
}

bool MachineDeletion::saveRemoteManageInfo(const std::string& home, const Value& record) {
  if (!record.isDictionary()) return false;
  const std::optional<std::string> path = homePath("RemoteManageInfoPath", home);
  if (!path) return false;
  Value list = Value::array();
  if (std::optional<Value> existing = platform::plist::readFile(*path); existing && existing->isArray()) list = *existing;
  // Equality covers the whole dictionary, which keeps a repeated deletion from adding a second
  // entry. A record that differs in one value, such as loginType 0 against 2, is appended.
  for (const Value& entry : list.asArray())
    if (entry == record) return true;
  list.push_back(record);
  return platform::plist::writeFile(*path, list, platform::plist::Format::Xml, 0644);
}

// `user` becomes part of file paths here, so both callers first check it with isSafePathComponent.
// A file whose path cannot be formed is skipped and the rest still go.
void MachineDeletion::removeSettingFiles(const std::string& home, const std::string& user) {
  auto remove = [](const std::optional<std::string>& path) {
    if (path) platform::safefile::removeFile(*path);
  };
  remove(homePath("LastUserLoginDetailsFilePath", home));
  remove(homePath("LoginDetailsFilePath", home, {user}));
  const std::string support = HVLocalizedString("ApplicationSupportFolderPath");
  // The folder is joined directly to the home, so it must start with a slash: "/Users/alice" plus
  // "/Library/S" works, while "Library/S" would run into the home's own name.
  if (text::startsWith(support, "/")) {
    for (const char* name : {"backupReferenceFile.plist", "localBackupReferenceFile.plist"}) {
      const std::string path = text::standardizePath(home + support + "/" + user + "/" + name);
      if (text::startsWith(path, home + "/")) platform::safefile::removeFile(path);
    }
  }
  remove(homePath("DedupBackupsetOrder", home, {user}));
  remove(homePath("NetworkBackupsetPath", home, {user}));
  // This file is reset rather than removed: two keys get fixed values, other keys stay, and a
  // missing file is created with just those two.
  if (const std::optional<std::string> expand = homePath("ExpendCollapse", home, {user})) {
    std::optional<Value> state = platform::plist::readFile(*expand);
    Value updated = state && state->isDictionary() ? *state : Value::dictionary();
    updated["IsMappedDriveSelectedForBackup"] = "NO";
    updated["IsExpanded"] = "YES";
    platform::plist::writeFile(*expand, updated, platform::plist::Format::Xml, 0644);
  }
  const std::string lock = HVLocalizedString("lockDetailsPath");
  // The lock path is formed from the account alone, outside the homePath check, so it is the same
  // file whichever profile is being deleted.
  if (text::startsWith(lock, "/")) platform::safefile::removeFile(text::format(lock, {user}));
  // One file holds entries for several accounts, keyed by name. It is rewritten without this
  // account's entry, and left untouched when there is none.
  if (const std::optional<std::string> accepted = homePath("WebsockPropagationDetails", home)) {
    if (std::optional<Value> details = platform::plist::readFile(*accepted); details && details->isDictionary() &&
                                                                             details->contains(user)) {
      Value kept = Value::dictionary();
      for (const auto& [key, value] : details->asDictionary())
        if (key != user) kept[key] = value;
      platform::plist::writeFile(*accepted, kept, platform::plist::Format::Xml, 0644);
    }
  }
}

Value MachineDeletion::signOutMessage(const std::string& user, const std::string& profile) const {
  return Value::dictionary(
      {{"type", "logoutOnMachineDelete"}, {"data", Value::dictionary({{"UserName", user}, {"Profile", profile}})}});
}

bool MachineDeletion::stopOperationsAndWait(const std::string& user, const std::string& profile) {
  if (hooks_.stopAllOperations) hooks_.stopAllOperations(user, profile);
  // Files go only once nothing of the account runs on the profile any more.
  for (int polls = 0; hooks_.operationRunning && hooks_.operationRunning(user, profile); ++polls) {
    if (polls >= hooks_.operationPolls) {
      remoteTrace(text::format("Delete computer request failed for User:%@ Profile : %@: operations still running",
                               {user, profile}));
      return false;
    }
    std::this_thread::sleep_for(hooks_.operationPoll);
  }
  return true;
}

MachineDeletion::Result MachineDeletion::deleteProfile(const std::string& user, const std::string& profile,
                                                       const Value& record) {
  if (!record.isDictionary() || record.asDictionary().empty()) return Result::NoRecord;
  remoteTrace(text::format("Delete Computer Request handled for User:%@  Profile: %@", {user, profile}));
  // Each key must hold a non-empty string; a number under "mid", for example, also ends in
  // MissingIdentity.
  for (const char* key : {"mid", "pname", "hname", "cname"}) {
    if (!record[key].isString() || record[key].asString().empty()) {
      remoteTrace(text::format("Delet computer request is not handled for User:%@ Profile : %@", {user, profile}));
      return Result::MissingIdentity;
    }
  }
  // The profile and account come from the dashboard: only a profile of this machine on which the
  // account is signed in is touched.
  const std::optional<std::string> home = homeOfProfile(profile);
  const std::optional<Value> details = home ? lastLogin(*home) : std::nullopt;
  // The tests run left to right, so `details` is dereferenced only after it is known to exist. A
  // second request for a profile already deleted ends here, because its last-login file is gone.
  if (!text::isSafePathComponent(user) || !home || !details || accountOf(*details) != user ||
      record["pname"].asString() != profile) {
    remoteTrace(text::format("Delete computer request refused: User:%@ is not signed in on Profile: %@", {user, profile}));
    return Result::UnknownProfile;
  }

  remoteTrace(text::format("Stopping and removing connected channel for User:%@ Profile : %@", {user, profile}));
  // Nothing in the home has been written or removed at this point, so the same request can be
  // repeated after OperationsStillRunning.
  if (!stopOperationsAndWait(user, profile)) return Result::OperationsStillRunning;

  Value stored = record;
  // Must be read before removeSettingFiles, which deletes the login details; afterwards loginType
  // would answer 0 for an SSO or Google account.
  stored["loginType"] = static_cast<std::int64_t>(loginType(*home, user));
  saveRemoteManageInfo(*home, stored);
  if (hooks_.stopChannels) hooks_.stopChannels(user, profile);
  removeSettingFiles(*home, user);
  if (hooks_.removeSession) hooks_.removeSession(profile);
  HVUtility::updateTrustInfoForUser(user, 0);
  // Sent last, so the applications hear of the sign-out when the removal has already been carried
  // out.
  if (hooks_.sendSignOut) hooks_.sendSignOut(signOutMessage(user, profile), user, profile);
  remoteTrace(text::format("logoutOnMachineDelete message sent to App  on machine Delete for user : %@  profile: %@",
                           {user, profile}));
  return Result::Deleted;
}

std::vector<std::string> MachineDeletion::deleteAllProfiles(const std::string& user, bool sendSignOutMessage) {
  std::vector<std::string> waiting;
  if (!text::isSafePathComponent(user)) return waiting;
  std::vector<std::string> profiles = hooks_.removeSessionsOfUser ? hooks_.removeSessionsOfUser(user)
                                                                  : std::vector<std::string>();
  for (const std::string& profile : profiles)
    remoteTrace(text::format("Machine deleted from classic view :stopping and removing connected channel for User:%@ in "
                             "Profile:%@ ",
                             {user, profile}));
  const std::string lock = HVLocalizedString("lockDetailsPath");
  if (text::startsWith(lock, "/")) platform::safefile::removeFile(text::format(lock, {user}));
  // Only profiles on which the account is signed in: a session's profile counts once its
  // last-login details still name the account.
  const std::vector<std::string> signedIn = profilesOfUser(user);
  // Without a session to name the profiles, the last-login details do. This is what lets a
  // repeated call find profiles that were still busy: their sessions may be gone, but their files
  // are still there.
  if (profiles.empty()) profiles = signedIn;
  for (const std::string& profile : profiles) {
    const std::optional<std::string> home = homeOfProfile(profile);
    // A profile without a known home is passed over and does not appear in the answer.
    if (!home) continue;
    // Each profile gets its own full wait, one after another: three busy profiles at the default
    // bound block for about 30 seconds.
    if (!stopOperationsAndWait(user, profile)) {
      // Nothing of this profile is removed while its work runs; the caller asks again.
      waiting.push_back(profile);
      continue;
    }
    if (hooks_.stopChannels) hooks_.stopChannels(user, profile);
    // No dashboard record exists on this route, so one is built from local values with the
    // identity keys deleteProfile requires plus loginType, again ahead of the file removal.
    saveRemoteManageInfo(*home, Value::dictionary({{"loginType", static_cast<std::int64_t>(loginType(*home, user))},
                                                   {"cname", user},
                                                   {"pname", profile},
                                                   {"mid", HVUtility::machineID().value_or("")},
                                                   {"hname", HVUtility::machineName()}}));
    removeSettingFiles(*home, user);
    HVUtility::updateTrustInfoForUser(user, 0);
    if (sendSignOutMessage && hooks_.sendSignOut) {
      hooks_.sendSignOut(signOutMessage(user, profile), user, profile);
      remoteTrace(text::format("logoutOnMachineDelete message sent to App  on machine Delete from cloud or user : %@  "
                               "profile: %@",
                               {user, profile}));
    }
  }
  return waiting;
}

}  // namespace remote

/*
 * Turns a kind number into a path in two lookups: the kind indexes kKinds, which gives a key and a
 * form, and the key gives a pattern from the key table. The form says which stored texts fill the
 * pattern and whether the result is standardized. The setters store those texts, so they have to
 * run before the path requests that need them; a request whose name or drive is still empty gets
 * the empty text. No built path is kept, so a changed name or table value shows in the next
 * request. loginDetailForKey() finds its file by the same route.
 */
#include "foundation/settings/NBSupportFileManager.h"

#include <array>
#include <cstddef>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// How a kind's key-table value becomes a path. "s" forms are standardized.
enum class Form {
  None,            // no row: empty text
  K, Ks,           // the value
  H, Hs,           // home folder
  HU, HUs,         // home folder, then service user
  U, Us,           // service user
  DU,              // destination drive, then service user
  HomeThenSlot,    // home folder and a literal "%@" left for the caller, standardized
  UserThenNumber,  // service user and a literal "%d" left for the caller, standardized
  SlotThenUser,    // a literal "%@" left for the caller (the drive), then service user
};

// One row per kind. The key may be null only together with Form::None, because
// pathForApplicationFile() turns the key of any other row into a std::string.
struct KindRow {
  const char* key;
  Form form;
};

// The position in the array is the kind number, so a row inserted or removed in the middle
// renumbers all the rows after it and callers get other files. That is why 92 and 93 stay as empty
// rows. A new kind goes at the end and the size grows with it: too many rows for the size don't
// compile, while too few leave zeroed rows at the end, which act as Form::None.
constexpr std::array<KindRow, 122> kKinds = {{
    {"ApplicationUserDefault", Form::H},                     // 0
    {"RestoreSetSizePathTS", Form::HUs},                     // 1
    {"RestoresetPathTS", Form::HUs},                         // 2
    {"RestoresetPathSnapShot", Form::HUs},                   // 3
    {"ApplicationPreferenceFile", Form::H},                  // 4
    {"MonitorUserDefaultsFile", Form::Hs},                   // 5
    {"DestinationDrivePermissionCheck", Form::HUs},          // 6
    {"DestinationDrivePath", Form::HUs},                     // 7
    {"WifiDrivePath", Form::Ks},                             // 8
    {"ApplicationRootFolderPath", Form::K},                  // 9
    {"ApplicationUserFolderPath", Form::Ks},                 // 10
    {"UserStatusForDedup", Form::HUs},                       // 11
    {"DeamonPreferencePath", Form::K},                       // 12
    {"ShortcutPreferencePath", Form::Ks},                    // 13
    {"ShortcutPath", Form::Ks},                              // 14
    {"SourceAFilePath", Form::Us},                           // 15
    {"SourceBFilePath", Form::Us},                           // 16
    {"Engine1ErrorPath", Form::Us},                          // 17
    {"Engine2ErrorPath", Form::Us},                          // 18
    {"NodeChecklistPath", Form::U},                          // 19
    {"BackupsetPath", Form::HUs},                            // 20
    {"LocalBackupsetPath", Form::HUs},                       // 21
    {"TempLocalBackupsetPath", Form::Us},                    // 22
    {"ApplicationStatusPath", Form::K},                      // 23
    {"ApplicationFolderName", Form::K},                      // 24
    {"MultiplePCStateFilePath", Form::K},                    // 25
    {"InteractiveTraceFilePath", Form::K},                   // 26
    {"AppInterfaceTraceFilePath", Form::K},                  // 27
    {"MonitorTraceFilePath", Form::Hs},                      // 28: the account's own, in its home
    {"DaemonTraceFilePath", Form::K},                        // 29
    {"DeduplicationTraceFilePath", Form::K},                 // 30
    {"RemoteTraceFile", Form::K},                            // 31
    {"ScheduleTraceFilePath", Form::K},                      // 32
    {"OperationTraceFilePath", Form::K},                     // 33
    {"InteractiveSessionLog", Form::K},                      // 34
    {"ScheduledBackupLog", Form::K},                         // 35
    {"UserDetailsPath", Form::U},                            // 36
    {"UserInfoPath", Form::U},                               // 37
    {"LoginDetailsFilePath", Form::HomeThenSlot},            // 38
    {"SyncDetailsFilePath", Form::Us},                       // 39
    {"LogsFolderPath", Form::K},                             // 40
    {"SessionLogsFolderPath", Form::Hs},                     // 41
    {"SessionLogsNewFolderPath", Form::Hs},                  // 42
    {"InteractiveBackupFolderPath", Form::HUs},              // 43
    {"InteractiveBackupProgressFilePath", Form::UserThenNumber},  // 44
    {"InteractiveBackupRequestListA", Form::Us},             // 45
    {"InteractiveBackupRequestListB", Form::Us},             // 46
    {"InteractiveBackupRequestIncrementListA", Form::Us},    // 47
    {"InteractiveBackupRequestIncrementListB", Form::Us},    // 48
    {"InteractiveBackupRequestSizeA", Form::Us},             // 49
    {"InteractiveBackupRequestSizeB", Form::Us},             // 50
    {"LoginCheckilePath", Form::Us},                         // 51
    {"LastUserLoginDetailsFilePath", Form::Hs},              // 52: each profile signs in on its own
    {"ThinClientFilePath", Form::K},                         // 53
    {"LastSyncUserLoginDetailsFilePath", Form::Ks},          // 54
    {"SyncFolderReference", Form::Ks},                       // 55
    {"SyncUnlinkFilePath", Form::Ks},                        // 56
    {"SyncEnableStateFilePath", Form::Ks},                   // 57
    {"UserFolder", Form::HUs},                               // 58
    {"RootUserFolder", Form::U},                             // 59
    {"LoginInfo", Form::Ks},                                 // 60
    {"STunnelRelativePath", Form::K},                        // 61
    {"STunnelPath", Form::Ks},                               // 62
    {"STunnelConfName", Form::Hs},                           // 63
    {"SchedulerSTunnelPath", Form::K},                       // 64
    {"STunnelPIDName", Form::Hs},                            // 65
    {"BandwidthThrottleFilePath", Form::Us},                 // 66
    {"BandwidthThrottleFilePathForQarn", Form::Us},          // 67
    {"SchedulerSettingsFile", Form::K},                      // 68
    {"SchedulerState", Form::K},                             // 69
    {"SchedulerSTunnelConfName", Form::K},                   // 70
    {"SchedulerSTunnelPIDName", Form::K},                    // 71
    {"RemoteEnumerationFileListPath", Form::Ks},             // 72
    {"LDBFolder", Form::U},                                  // 73
    {"LDBDetailsFilePath", Form::U},                         // 74
    {"LDBTempFolderPath", Form::U},                          // 75
    {"BGFilePath", Form::Ks},                                // 76
    {"LDBLocalFolder", Form::DU},                            // 77
    {"WifiLDBLocalFolder", Form::DU},                        // 78
    {"LDBDetailsLocalFilePath", Form::U},                    // 79
    {"LDBTempLocalFolderPath", Form::U},                     // 80
    {"BGLocalFilePath", Form::Ks},                           // 81
    {"BackupsetSizePath", Form::HUs},                        // 82
    {"LocalBackupsetSizePath", Form::HUs},                   // 83
    {"RestoreSetSizePath", Form::HUs},                       // 84
    {"RestoresetSizePathSnapShot", Form::HUs},               // 85
    {"BackupsetSizeFlagPath", Form::Us},                     // 86
    {"LocalBackupsetSizeFlagPath", Form::Us},                // 87
    {"SyncErrorFile", Form::Us},                             // 88
    {"SyncCommandOutput", Form::Us},                         // 89
    {"TempFile", Form::Us},                                  // 90
    {"TempFileOne", Form::Us},                               // 91
    {nullptr, Form::None},                                   // 92
    {nullptr, Form::None},                                   // 93
    {"ProxySetting", Form::Ks},                              // 94
    {"LoggedInUserNamesListPath", Form::K},                  // 95
    {"EncryptionKeyPath", Form::Us},                         // 96
    {"DefaultKeyPath", Form::Us},                            // 97
    {"TempEncryptionKeyPath", Form::Us},                     // 98
    {"DecryptionKeyPath", Form::Us},                         // 99
    {"QarnUserDetails", Form::Us},                           // 100
    {"RSyncCancelFilePath", Form::Ks},                       // 101
    {"WebManagementLogFilePath", Form::K},                   // 102
    {"SelectiveSyncFilePath", Form::Us},                     // 103
    {"SyncDaemonTraceLogFilePath", Form::K},                 // 104
    {"ApplicationBandwidthThrottleForRestore", Form::U},     // 105
    {"EncPrefKeyPath", Form::Ks},                            // 106
    {"EncKeyPath", Form::Us},                                // 107
    {"CDPFilePath", Form::U},                                // 108
    {"LocalDriveUsedSpace", Form::HU},                       // 109
    {"MonitorPreferenceFile", Form::H},                      // 110
    {"RestoresetPath", Form::HUs},                           // 111
    {"LocalRestoresetPath", Form::HUs},                      // 112
    {"DrivePermissions", Form::HUs},                         // 113
    {"LocalRestoreSetSizePath", Form::HUs},                  // 114
    {"DatabaseReIndexingStatusPath", Form::K},               // 115
    {"BackupFailCountFilePath", Form::U},                    // 116
    {"DeviceInfoPath", Form::U},                             // 117
    {"RootDeviceInfoPath", Form::K},                         // 118
    {"DBPathXMLFilePath", Form::SlotThenUser},               // 119
    {"NetworkBackupsetPath", Form::HUs},                     // 120
    {"LocalFolderForDestinationDrive", Form::DU},            // 121
}};

// True for the forms whose pattern takes homeDirectory. A new form that uses the home folder must
// be listed here as well as in the switch of pathForApplicationFile(), or an unset profile would
// be formatted in as empty text.
bool needsHome(Form f) {
  return f == Form::H || f == Form::Hs || f == Form::HU || f == Form::HUs || f == Form::HomeThenSlot;
}

// The same for gNuberoUserName. HU and HUs are in both lists, so they need both names. DU and
// SlotThenUser also involve a drive, which this test doesn't cover: DU has its own check, and
// SlotThenUser leaves the drive to the caller.
bool needsUser(Form f) {
  return f == Form::HU || f == Form::HUs || f == Form::U || f == Form::Us || f == Form::DU ||
         f == Form::UserThenNumber || f == Form::SlotThenUser;
}

// A name that is about to be formatted into a path: empty (not set yet) or one safe component.
bool acceptableName(const std::string& name) { return name.empty() || platform::text::isSafePathComponent(name); }

}  // namespace

// An empty name is accepted and clears the user, after which the per-user kinds give the empty
// text. A name such as "a/b" is refused before either field is touched.
bool NBSupportFileManager::setNuberoUserName(const std::optional<std::string>& name) {
  if (!name) return false;
  if (!acceptableName(*name)) {
    platform::trace(platform::TraceKind::Daemon, "Refused a service user name that is not a plain file name", true);
    return false;
  }
  // Both fields change together here, so a name set earlier through setUserName() is overwritten.
  gNuberoUserName = *name;
  guserName = *name;
  return true;
}

// Stores the name without the path component test, since it isn't formatted into a path.
// gNuberoUserName stays as it is, so the two names can differ after this call.
bool NBSupportFileManager::setUserName(const std::optional<std::string>& name) {
  if (!name) return false;
  guserName = *name;
  return true;
}

// The drive is a whole path such as "/media/disk", so the one-component test for names would
// refuse it. An empty text is accepted and takes the DU kinds away again.
bool NBSupportFileManager::setDestinationDrive(const std::optional<std::string>& drive, bool /*isChanged*/) {
  if (!drive) return false;
  gDestinationDrive = *drive;
  return true;
}

// Keeps profile and homeDirectory in step: each accepted name replaces both, and a refused one
// leaves both alone. The return value tells whether the name was accepted, not whether a home
// folder was found.
bool NBSupportFileManager::setProfileName(const std::optional<std::string>& name) {
  if (!name) return false;
  if (!acceptableName(*name)) {
    platform::trace(platform::TraceKind::Daemon, "Refused a profile name that is not a plain file name", true);
    return false;
  }
  profile = *name;
  // Without a profile there is no home to look up. The old home is cleared too, so homeFolder()
  // doesn't go on reporting the previous profile's folder.
  if (profile.empty()) {
    homeDirectory.clear();
    return true;
  }
  // Looked up on every call, even for the name already set, so a home folder that appeared later
  // is picked up by setting the same profile again.
  std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (home && !home->empty()) {
    homeDirectory = *home;
  } else {
    platform::trace(platform::TraceKind::Daemon,
                    platform::text::format("Could not fetch home directory for profile %@", {profile}), true);
    // The paths then start with the bare name and are relative: profile "ghost" gives
    // "ghost/.config/plomar/user-defaults.plist" for kind 0.
    homeDirectory = profile;
  }
  return true;
}

std::string NBSupportFileManager::applicationName() const { return HVLocalizedString("ApplicationFullName"); }

// Checks first, then formats: a kind passes the range test, the row test and the tests for the
// names its form needs before the key table is consulted. The empty text is the single failure
// result and doesn't say which test failed.
std::string NBSupportFileManager::pathForApplicationFile(int kind) const {
  // Kinds 0 to 121 pass; -1 and 122 give the empty text.
  if (kind < 0 || static_cast<std::size_t>(kind) >= kKinds.size()) return std::string();
  const KindRow& row = kKinds[static_cast<std::size_t>(kind)];
  // Must come before row.key is used, since building a std::string from a null pointer is
  // undefined behaviour.
  if (row.form == Form::None) return std::string();
  // Names formatted into paths must stay inside their folder; without them there is no path.
  if (needsHome(row.form) && !platform::text::isSafePathComponent(profile)) return std::string();
  // The setter lets an empty name through, so the name is tested again here without that
  // exception. With no user set, kind 15 gives "" instead of a path that lacks its user folder.
  if (needsUser(row.form) && !platform::text::isSafePathComponent(gNuberoUserName)) return std::string();
  // Needed for DU alone, because it is the one form that formats gDestinationDrive; an empty drive
  // would otherwise turn "/media/disk/Plomar/bob/ldb" into "/Plomar/bob/ldb".
  if (row.form == Form::DU && gDestinationDrive.empty()) return std::string();

  namespace text = platform::text;
  // Read on each call, so an edited table value takes effect without a new manager. A key that the
  // table lacks comes back as the key itself, so a result that isn't empty doesn't prove that the
  // table has the row.
  const std::string value = HVLocalizedString(row.key);
  switch (row.form) {
    // Returned exactly as the table has it: a leading "~", a double slash or a placeholder stays
    // in the text, and the caller has to deal with it.
    case Form::K: return value;
    // Standardizing expands a leading "~" to the home of the running process, not to the home of
    // the profile set here.
    case Form::Ks: return text::standardizePath(value);
    case Form::H: return text::format(value, {homeDirectory});
    case Form::Hs: return text::standardizePath(text::format(value, {homeDirectory}));
    // The order of the arguments is part of the contract with the key table: the first "%@" in the
    // value is the home folder and the second the service user. A table value with the two swapped
    // would still format, but into a wrong path.
    case Form::HU: return text::format(value, {homeDirectory, gNuberoUserName});
    case Form::HUs: return text::standardizePath(text::format(value, {homeDirectory, gNuberoUserName}));
    case Form::U: return text::format(value, {gNuberoUserName});
    case Form::Us: return text::standardizePath(text::format(value, {gNuberoUserName}));
    // Drive first, then user. The result isn't standardized, so the trailing slash in
    // "/media/disk/PlomarLocal/bob/" survives.
    case Form::DU: return text::format(value, {gDestinationDrive, gNuberoUserName});
    // A placeholder is passed as its own replacement. Formatting runs in one pass, so the inserted
    // "%@" isn't filled again and reaches the caller, who formats the result a second time:
    // ".../users/%@/login-details.plist" with "carol" gives ".../users/carol/login-details.plist".
    case Form::HomeThenSlot: return text::standardizePath(text::format(value, {homeDirectory, "%@"}));
    case Form::UserThenNumber: return text::standardizePath(text::format(value, {gNuberoUserName, "%d"}));
    // The drive slot comes first and stays open even when a destination drive is set. The text is
    // left unstandardized, so "%@//x/./%@.xml" for user "bob" becomes "%@//x/./bob.xml".
    case Form::SlotThenUser: return text::format(value, {"%@", gNuberoUserName});
    case Form::None: break;
  }
  // Reached by Form::None alone, which has already returned above; it gives the function a result
  // on every route through the switch.
  return std::string();
}

// Kind 52 lies in the profile's home, so setProfileName() must have been called, while the service
// user isn't needed. The file is read again on each call, so a new sign-in is seen at once.
std::string NBSupportFileManager::loginDetailForKey(const std::string& key) const {
  const std::string path = pathForApplicationFile(52);
  if (path.empty()) return std::string();
  std::optional<platform::Value> details = platform::plist::readFile(path);
  if (!details || !details->isDictionary()) return std::string();
  const platform::Value& v = (*details)[key];
  // Numbers are returned as text. A value of another type, such as a nested dictionary, gives ""
  // just like a missing key, so a caller can't tell the two apart.
  if (v.isString() || v.isNumber()) return v.toString();
  return std::string();
}

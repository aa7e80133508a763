// The daemon's path kinds: a numbered kind of application file becomes a path from the key
// table, the console user's home folder and the current service user. Values are filled with the
// same text formatter and the same plain-name rule as the per-operation table
// (NBSupportFileManager): a name that is empty or not one plain path component is never
// formatted into a path, and such a kind yields the empty text.

#include <array>
#include <cstddef>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace {

// How a kind's value becomes a path.
enum class Form {
  None,  // no file: the empty text
  K,     // the value as it is
  C,     // with the console home
  CU,    // with the console home, then the service user
  CUs,   // as CU, standardized
  U,     // with the service user
  Us,    // as U, standardized
  T,     // the first placeholder left for the caller
  CT,    // the console home, the second placeholder left for the caller
  UN,    // the service user, then a "%ld" left for the caller
};

struct KindRow {
  const char* key;
  Form form;
};

constexpr std::array<KindRow, 118> kKinds = {{
    {"RemoteTraceFile", Form::K},                                // 0
    {"ApplicationUserDefault", Form::C},                         // 1
    {"ApplicationRootFolderPath", Form::K},                      // 2
    {"ApplicationUserFolderPath", Form::C},                      // 3
    {"DeamonPreferencePath", Form::K},                           // 4
    {"ApplicationPreferenceFile", Form::C},                      // 5
    {"ShortcutPreferencePath", Form::C},                         // 6
    {"ShortcutPath", Form::C},                                   // 7
    {"UserStatusForDedup", Form::CUs},                           // 8
    {"SourceAFilePath", Form::CU},                               // 9
    {"SourceBFilePath", Form::CU},                               // 10
    {"Engine1ErrorPath", Form::CU},                              // 11
    {"Engine2ErrorPath", Form::CU},                              // 12
    {"SchedulerSourceAFilePath", Form::U},                       // 13
    {"SchedulerSourceBFilePath", Form::U},                       // 14
    {"SchedulerEngine1ErrorPath", Form::U},                      // 15
    {"SchedulerEngine2ErrorPath", Form::U},                      // 16
    {"NodeChecklistPath", Form::CU},                             // 17
    {"BackupsetPath", Form::CU},                                 // 18
    {"RestoresetPath", Form::CU},                                // 19
    {"ApplicationStatusPath", Form::K},                          // 20
    {"MultiplePCStateFilePath", Form::K},                        // 21
    {"InteractiveTraceFilePath", Form::K},                       // 22
    {"OperationTraceFilePath", Form::K},                         // 23
    {"AppInterfaceTraceFilePath", Form::K},                      // 24
    {"ScheduleTraceFilePath", Form::K},                          // 25
    {"MonitorTraceFilePath", Form::None},                        // 26: the account's own, in its home, not the daemon's
    {"DaemonTraceFilePath", Form::K},                            // 27
    {"DeduplicationTraceFilePath", Form::K},                     // 28
    {"OldDeduplicationTraceFilePath", Form::K},                  // 29
    {"InteractiveSessionLog", Form::K},                          // 30
    {"ScheduledBackupLog", Form::K},                             // 31
    {"UserDetailsPath", Form::T},                                // 32
    {"LoginDetailsFilePath", Form::CT},                          // 33
    {"LastUserLoginDetailsFilePath", Form::C},                   // 34
    {"ThinClientFilePath", Form::K},                             // 35
    {"EnumerationVerifySelectionSettings", Form::C},             // 36
    {"BandwidthThrottleFilePath", Form::U},                      // 37
    {"BandwidthThrottleFilePathForQarn", Form::Us},              // 38
    {"SchedulerBandwidthThrottleFilePath", Form::U},             // 39
    {"LogsFolderPath", Form::K},                                 // 40
    {"SessionLogsFolderPath", Form::C},                          // 41
    {"SessionLogsNewFolderPath", Form::C},                       // 42
    {"InteractiveBackupFolderPath", Form::U},                    // 43
    {"InteractiveBackupProgressFilePath", Form::U},              // 44
    {"InteractiveBackupRequestListA", Form::U},                  // 45
    {"InteractiveBackupRequestListB", Form::U},                  // 46
    {"InteractiveBackupRequestIncrementListA", Form::U},         // 47
    {"InteractiveBackupRequestIncrementListB", Form::U},         // 48
    {"InteractiveBackupRequestSizeA", Form::U},                  // 49
    {"InteractiveBackupRequestSizeB", Form::U},                  // 50
    {"ScheduleBackupRequestListA", Form::U},                     // 51
    {"ScheduleBackupRequestListB", Form::U},                     // 52
    {"ScheduleBackupRequestIncrementListA", Form::U},            // 53
    {"ScheduleBackupRequestIncrementListB", Form::U},            // 54
    {"ScheduleBackupRequestSizeA", Form::U},                     // 55
    {"ScheduleBackupRequestSizeB", Form::U},                     // 56
    {"LoginCheckilePath", Form::CU},                             // 57
    {nullptr, Form::None},                                       // 58
    {"UserFolder", Form::CUs},                                   // 59
    {"RootUserFolder", Form::U},                                 // 60
    {"LoginInfo", Form::C},                                      // 61
    {"SchedulerLoginInfo", Form::K},                             // 62
    {"SchedulerProgress", Form::K},                              // 63
    {"UninstallPath", Form::K},                                  // 64
    {"STunnelRelativePath", Form::K},                            // 65
    {"STunnelPath", Form::C},                                    // 66
    {"STunnelConfName", Form::C},                                // 67
    {"STunnelPIDName", Form::C},                                 // 68
    {"SchedulerSTunnelRelativePath", Form::K},                   // 69
    {"SchedulerSTunnelPath", Form::K},                           // 70
    {"SchedulerSTunnelConfName", Form::K},                       // 71
    {"SchedulerSTunnelPIDName", Form::K},                        // 72
    {"ScheduleBackupFolderPath", Form::U},                       // 73
    {"ScheduleBackupProgressFilePath", Form::UN},                // 74
    {"ScheduleBackupProgressFilePath_ForLessThan3MB", Form::UN}, // 75
    {"SchedulerSettingsFile", Form::K},                          // 76
    {"SchedulerState", Form::K},                                 // 77
    {"LDBFolder", Form::K},                                      // 78
    {"LDBLocalFolder", Form::K},                                 // 79
    {"LDBDetailsFilePath", Form::T},                             // 80
    {"LDBTempFolderPath", Form::U},                              // 81
    {"BGFilePath", Form::K},                                     // 82
    {"BGLocalFilePath", Form::K},                                // 83
    {"LDBMergeFolderPath", Form::K},                             // 84
    {"LDBListingFolder", Form::K},                               // 85
    {"LDBSearchMergeFolder", Form::K},                           // 86
    {"SyncErrorFile", Form::CU},                                 // 87
    {"LogoutStatePath", Form::K},                                // 88
    {"BackupFailCountFilePath", Form::T},                        // 89
    {"MonitorExecPath", Form::K},                                // 90
    {"MonitorExecName", Form::K},                                // 91
    {"LogoutCommandOutputFilePath", Form::K},                    // 92
    {"TempdFile", Form::U},                                      // 93
    {"TempdFileOne", Form::U},                                   // 94
    {"ApplicationStatus", Form::K},                              // 95
    {"ApplicationFolderName", Form::K},                          // 96
    {"ProxySetting", Form::K},                                   // 97
    {"RSyncCancelFilePath", Form::K},                            // 98
    {"LDBError", Form::T},                                       // 99
    {"LDBSource", Form::T},                                      // 100
    {"LDBDestination", Form::T},                                 // 101
    {"LDBRSyncCancelPath", Form::K},                             // 102
    {"LDBListingSSLConfFile", Form::K},                          // 103
    {"LDBListingSSLPIDFile", Form::K},                           // 104
    {"LoggedInUserNamesListPath", Form::K},                      // 105
    {"EncryptionKeyPath", Form::Us},                             // 106
    {"DefaultKeyPath", Form::Us},                                // 107
    {"TempEncryptionKeyPath", Form::Us},                         // 108
    {"DecryptionKeyPath", Form::Us},                             // 109
    {"QarnUserDetails", Form::Us},                               // 110
    {"EncKeyPath", Form::Us},                                    // 111
    {"CDPTempFile", Form::U},                                    // 112
    {"CDPFilePath", Form::U},                                    // 113
    {"LastSyncUserLoginDetailsFilePath", Form::C},               // 114
    {"UserInfoPath", Form::U},                                   // 115
    {"DeviceInfoPath", Form::U},                                 // 116
    {"RootDeviceInfoPath", Form::K},                             // 117
}};

// The "%@" placeholders of a value, in order ("%%" is a literal percent sign).
std::size_t placeholderCount(const std::string& value) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if (value[i] != '%') continue;
    if (value[i + 1] == '@') ++n;
    ++i;
  }
  return n;
}

bool plainName(const std::optional<std::string>& name) {
  return name && platform::text::isSafePathComponent(*name);
}

// The console-home and service-user forms. The deployment value decides which placeholder takes
// which name: a home folder is an absolute path, so only a placeholder at the very start of a
// value can take it; every other placeholder takes the service user. A value whose placeholders
// do not match the form's names is so filled correctly (a per-user value under a fixed folder
// never gets a home folder in its user slot), and a value without placeholders stays as it is.
//
// `userSlot` is the text for the user placeholders: the service user (which must then be a plain
// name), or a placeholder left for the caller.
std::string fillHomeAndUser(const std::string& value, const std::optional<std::string>& home,
                            const std::optional<std::string>& userSlot, bool userSlotIsName = true) {
  const std::size_t slots = placeholderCount(value);
  if (slots == 0) return value;
  std::vector<std::string> args;
  const bool leadingHome = platform::text::startsWith(value, "%@");
  for (std::size_t i = 0; i < slots; ++i) {
    if (i == 0 && leadingHome) {
      if (!home || home->empty()) return std::string();
      args.push_back(*home);
    } else {
      if (userSlotIsName ? !plainName(userSlot) : !userSlot) return std::string();
      args.push_back(*userSlot);
    }
  }
  return platform::text::format(value, args);
}

}  // namespace

std::optional<std::string> NuberoDaemonController::consoleHome() const {
  const std::string console = getConsoleUserName();
  if (!platform::text::isSafePathComponent(console)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(console);
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::string NuberoDaemonController::pathForApplicationFile(int kind) const {
  if (kind < 0 || static_cast<std::size_t>(kind) >= kKinds.size()) return std::string();
  const KindRow& row = kKinds[static_cast<std::size_t>(kind)];
  if (row.form == Form::None) return std::string();

  namespace text = platform::text;
  const std::string value = HVLocalizedString(row.key);
  const std::optional<std::string> user = gNuberoUserName_.get();
  switch (row.form) {
    case Form::K:
      return value;
    case Form::T:
      return text::format(value, {"%@"});
    case Form::CT:
      return fillHomeAndUser(value, consoleHome(), std::string("%@"), false);
    case Form::UN:
      if (placeholderCount(value) > 0 && !plainName(user)) return std::string();
      return text::format(value, {*user, "%ld"});
    case Form::C:
    case Form::CU:
    case Form::U:
      return fillHomeAndUser(value, consoleHome(), user);
    case Form::CUs:
    case Form::Us: {
      const std::string path = fillHomeAndUser(value, consoleHome(), user);
      return path.empty() ? path : text::standardizePath(path);
    }
    case Form::None:
      break;
  }
  return std::string();
}

std::optional<std::string> NuberoDaemonController::pathForApplicationFile(int kind,
                                                                          const std::string& consoleUser) const {
  if (kind != 1 || !platform::text::isSafePathComponent(consoleUser)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(consoleUser);
  if (!home) return std::nullopt;
  const std::string path = fillHomeAndUser(HVLocalizedString("ApplicationUserDefault"), home, std::nullopt);
  if (path.empty()) return std::nullopt;
  return path;
}

std::string NuberoDaemonController::formatWithHomeAndUser(const std::string& value,
                                                          const std::optional<std::string>& home,
                                                          const std::optional<std::string>& user) {
  return fillHomeAndUser(value, home, user);
}

std::string NuberoDaemonController::applicationName() const { return HVLocalizedString("ApplicationName"); }

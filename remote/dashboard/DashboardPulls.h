#pragma once
// The pulls of an adopted computer's backup sets, schedule and settings (polling flow): while the
// adoption details file is present, the session reads the adopted machine's channels from the
// channel server and applies what it finds to its own profile's files. Backup-set entries are
// made canonical ("~" is the profile's home) and kept only when they lie in the profile's home or
// under a mounted volume; the sets are written through the safe-file layer, so files in the home
// belong to its owner. Every change goes to the session's own user and profile only.
//
// The pulls run one after the other on the calling thread (the session's monitor thread); each
// request waits at most the transport's time-out.

#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote {

class ConnectedChannels;

namespace pulls {

// Channel types of the adopted machine's records.
enum PullType { kOnlineSet = 0, kLocalSet = 1, kSettings = 2, kSchedule = 3 };

// The channel of one pull: user (lower case), adopted machine id and adopted profile.
std::string channelName(PullType type, const std::string& user, const std::string& machineId,
                        const std::string& adoptedProfile);

// One backup-set entry as it may enter the set of a profile whose home is `home`: the label
// before the first "/" and backslashes removed, made canonical; none when it lies outside the
// home and every volume root.
std::optional<std::string> acceptedEntry(const std::string& entry, const std::string& home, bool stripLabel);
// The entries of a payload: Base64 of gzip JSON [{"path"}] (or plain JSON), else "\r\n" lines.
std::vector<std::string> backupSetEntries(const std::string& payload, const std::string& home);

// The raw "lst_partexclude" lines of a settings item, each led by "\r\n"; none without one.
std::optional<std::string> getContent(const std::string& settingsItem);
// The raw "lst_fullexclude" value; none without one.
std::optional<std::string> getContentFullExclude(const std::string& settingsItem);
// The settings record to apply: the payload's first item without the computer name, its partial
// exclusions after this machine's own, its full exclusions without the service's defaults and
// followed by this machine's profile exclusions. `mine`: the user's entry of the application's
// user defaults. None without an item.
std::optional<platform::Value> mergedSettings(const std::string& payload, const platform::Value& mine);
// The schedule records of a payload, each remapped to the session's profile ("desknoti" and
// "misssch" records once per set, as "desknoti_mac"/"misssch_mac").
std::vector<platform::Value> scheduleRecords(const std::string& payload, const std::string& profile);

}  // namespace pulls

// The adoption step: with the adoption details file of the session's profile present, pushes the
// device record, pulls the adopted machine's records, and deletes the file.
void pushDeviceInfoAndPullAllSettingsOnBucketAdoption(ConnectedChannels& session);
void pullAllSettingsOnBucketAdoptionForProfile(ConnectedChannels& session, const std::string& adoptedProfile,
                                               const std::string& machineId);
// "OnlineBackupSet" or "LocalBackupSet".
void backupsetChanged(ConnectedChannels& session, const std::string& payload, const std::string& kind);
void updateBackupset(ConnectedChannels& session, const std::vector<std::string>& paths, const std::string& kind);
void settingsChanged(ConnectedChannels& session, const std::string& payload);
void schedulerChanged(ConnectedChannels& session, const std::string& payload);

// The remote settings store's appliers, for the session's own user and profile.
void updateSettingsInClient(ConnectedChannels& session, const platform::Value& settings);
void updateSchedulerDetailsInClient(ConnectedChannels& session, const platform::Value& records);
void saveDedupBackupsetData(ConnectedChannels& session, const std::vector<std::string>& set);

}  // namespace remote

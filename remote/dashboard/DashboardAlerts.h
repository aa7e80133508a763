#pragma once
// The standing alerts and last backup status of one profile for the dashboard: the alert-status
// property list in the profile's home ("LastBackupStatus", "BackupAlerts", "AlertsArray"), the
// alert phrase table that turns an alert text into a code, and the handler of the
// "logOperationStatus" notices that keeps the file. The session (websocket flow), the admin
// console channel and the log listing share this one implementation.
//
// Every read-modify-write of an alert-status file holds one process-wide lock, so two handlers
// never interleave on a file. The file is written whole and atomically through the safe-file
// layer, 0644, and belongs to the home's owner. Any thread may call these.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/Value.h"

namespace remote::alerts {

// The first phrase of the table found in `alert` (letter case ignored); 100 when none is.
std::int64_t getAlertCodeForAlert(const std::string& alert);

// The alert-status file of the profile whose home folder is `home` ("" when the key is unset).
std::string alertStatusPath(const std::string& home);

void writeBackupAlertWithString(const std::string& home, const std::string& alert);
void writeAlertWithString(const std::string& home, const std::string& alert, bool add);
void removeAllAlertsCodesOnBackupSuccess(const std::string& home);
void setLastBackupStatus(const std::string& home, const std::string& status);
std::optional<std::string> getLastBackupStatus(const std::string& home);
// The codes of "AlertsArray" and "BackupAlerts", each once.
std::set<std::int64_t> alertCodes(const std::string& home);
// The session's form: base64 of the compact JSON [{"type": code/100, "errcode": code}], "" for none.
std::string sessionAlertText(const std::string& home);
// The admin console's form: one `<item type errcode/>` per code, "" for none.
std::string adminAlertText(const std::string& home);

// The session copy's filter of a status notice: false (ignore) without a parent name, when both
// the notice's user and profile are another's, or while the network is down.
bool sessionTakesNotice(const platform::Value& info, const std::string& parentName, const std::string& user,
                        const std::string& profile, bool reachable);

// Applies one status notice to the alert-status file in `home` (the home of its "ProfileName"),
// with `aliveTime` the plain server time. Answers whether the notice is a last activity.
bool logOperationStatus(const platform::Value& info, const std::string& home, const std::string& aliveTime);

}  // namespace remote::alerts

#include "remote/dashboard/DashboardAlerts.h"

#include <mutex>
#include <utility>
#include <vector>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace remote::alerts {

namespace {

using platform::Value;

// In order: the first phrase found gives the code.
const std::vector<std::pair<const char*, std::int64_t>>& phraseTable() {
  static const std::vector<std::pair<const char*, std::int64_t>> table = {
      {"there are no files to backup", 103},
      {"there are no items found in the backup set", 103},
      {"account has been cancelled", 104},
      {"has been canceled", 104},
      {"account is under maintenance", 105},
      {"under maintenance", 105},
      {"account has been blocked", 106},
      {"account has been expired", 107},
      {"write permission is denied to local destination", 108},
      {"destination volume has been ejected or lack proper permissions. please choose another volume", 108},
      {"Kindly load the disk again", 108},
      {"destination drive is not connected", 109},
      {"destination wi-fi device is not connected", 110},
      {"backup engine on this computer has stopped", 111},
      {"ensure that you do not have an intermittent internet connection", 112},
      {"check if you have granted the necessary privileges on local firewall settings for it to run correctly", 112},
      {"show desktop notification option is not selected", 201},
      {"start the missed backup when computer is turned on option is not selected", 202},
      {"there are no scheduled jobs", 203},
      {"the most common reason for a scheduled backup not to take place is that the computer is shut down at the "
       "time of schedule",
       101},
      {"you have not scheduled any backups. to protect your data automatically, we recommend you to schedule your "
       "important files / folders backup",
       102},
      {"some files / folders could not be backed up due to an unexpected error", 100},
      {"password mismatch", 113},
  };
  return table;
}

std::mutex& fileLock() {
  static std::mutex m;
  return m;
}

Value readStatus(const std::string& path) {
  std::optional<Value> v = path.empty() ? std::nullopt : platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// Written whole through the safe-file layer; a missing folder in the home is made, owned like
// the folder above it (the home's owner).
void writeStatus(const std::string& path, const Value& v) {
  if (path.empty()) return;
  const std::optional<std::string> bytes = platform::plist::serialize(v);
  if (!bytes) return;
  platform::safefile::WriteOptions options;
  options.mode = 0644;
  options.makeFolders = true;
  options.plainFileOnly = true;
  platform::safefile::writeAtomically(path, *bytes, options);
}

std::vector<std::int64_t> codesOf(const Value& list) {
  std::vector<std::int64_t> out;
  if (list.isArray())
    for (const Value& v : list.asArray())
      if (v.isInteger()) out.push_back(v.asInt());
  return out;
}

Value arrayOf(const std::vector<std::int64_t>& codes) {
  Value a = Value::array();
  for (std::int64_t c : codes) a.push_back(c);
  return a;
}

}  // namespace

std::int64_t getAlertCodeForAlert(const std::string& alert) {
  for (const auto& [phrase, code] : phraseTable())
    if (HVUtility::isStringContainsKeyStringCaseInsesitive(alert, phrase)) return code;
  return 100;
}

std::string alertStatusPath(const std::string& home) {
  if (home.empty()) return {};
  const std::string pattern = HVLocalizedString("lastOperationStatus");
  if (pattern.find("%@") == std::string::npos) return {};
  return platform::text::format(pattern, {home});
}

void writeBackupAlertWithString(const std::string& home, const std::string& alert) {
  const std::string path = alertStatusPath(home);
  std::lock_guard<std::mutex> lock(fileLock());
  Value v = readStatus(path);
  v["BackupAlerts"] = arrayOf({getAlertCodeForAlert(alert)});
  writeStatus(path, v);
}

void writeAlertWithString(const std::string& home, const std::string& alert, bool add) {
  const std::string path = alertStatusPath(home);
  const std::int64_t code = getAlertCodeForAlert(alert);
  std::lock_guard<std::mutex> lock(fileLock());
  Value v = readStatus(path);
  std::vector<std::int64_t> codes = codesOf(v["AlertsArray"]);
  std::erase(codes, code);
  if (add) codes.push_back(code);
  v["AlertsArray"] = arrayOf(codes);
  writeStatus(path, v);
}

void removeAllAlertsCodesOnBackupSuccess(const std::string& home) {
  const std::string path = alertStatusPath(home);
  std::lock_guard<std::mutex> lock(fileLock());
  std::optional<Value> v = path.empty() ? std::nullopt : platform::plist::readFile(path);
  if (!v || !v->isDictionary()) return;
  v->erase("BackupAlerts");
  writeStatus(path, *v);
}

void setLastBackupStatus(const std::string& home, const std::string& status) {
  const std::string path = alertStatusPath(home);
  std::lock_guard<std::mutex> lock(fileLock());
  Value v = readStatus(path);
  v["LastBackupStatus"] = status;
  writeStatus(path, v);
}

std::optional<std::string> getLastBackupStatus(const std::string& home) {
  const std::string path = alertStatusPath(home);
  std::lock_guard<std::mutex> lock(fileLock());
  const Value v = readStatus(path);
  if (!v["LastBackupStatus"].isString()) return std::nullopt;
  return v["LastBackupStatus"].asString();
}

std::set<std::int64_t> alertCodes(const std::string& home) {
  const std::string path = alertStatusPath(home);
  std::lock_guard<std::mutex> lock(fileLock());
  const Value v = readStatus(path);
  std::set<std::int64_t> out;
  for (std::int64_t c : codesOf(v["AlertsArray"])) out.insert(c);
  for (std::int64_t c : codesOf(v["BackupAlerts"])) out.insert(c);
  return out;
}

std::string sessionAlertText(const std::string& home) {
  const std::set<std::int64_t> codes = alertCodes(home);
  if (codes.empty()) return {};
  Value list = Value::array();
  for (std::int64_t c : codes) list.push_back(Value::dictionary({{"type", c / 100}, {"errcode", c}}));
  return urlEncode::base64EncodeData(platform::json::serialize(list));
}

std::string adminAlertText(const std::string& home) {
  std::string out;
  for (std::int64_t c : alertCodes(home))
    out += "<item type=\"" + std::to_string(c / 100) + "\" errcode=\"" + std::to_string(c) + "\"/>";
  return out;
}

bool sessionTakesNotice(const Value& info, const std::string& parentName, const std::string& user,
                        const std::string& profile, bool reachable) {
  if (parentName.empty() || !reachable) return false;
  if (!user.empty() && info["UserName"].toString() != user && info["ProfileName"].toString() != profile) return false;
  return true;
}

bool logOperationStatus(const Value& info, const std::string& home, const std::string& aliveTime) {
  const std::string type = info["Type"].toString();
  if (type == "BackupStatus") {
    const Value& data = info["Data"];
    const std::string status = data["Status"].toString();
    setLastBackupStatus(home, aliveTime + "_" + status);
    const char first = status.empty() ? '\0' : status.front();
    const bool failure = first >= '0' && first <= '9' && first != '0' && first != '2';
    if (failure) {
      if (data.contains("AlertString")) writeBackupAlertWithString(home, data["AlertString"].toString());
    } else {
      removeAllAlertsCodesOnBackupSuccess(home);
    }
    return true;
  }
  if (type == "RegisterAlerts") {
    const Value& list = info["Data"];
    if (list.isArray())
      for (const Value& e : list.asArray())
        if (e.contains("AlertString"))
          writeAlertWithString(home, e["AlertString"].toString(), e["AlertOperation"].toBool());
    return false;
  }
  return type == "LastActivity";
}

}  // namespace remote::alerts

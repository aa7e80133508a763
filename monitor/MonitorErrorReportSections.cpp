// The account and machine sections of the error report that come from the account's files, the
// public-address look-up, and the posting rules (proxy credentials, re-sending). Nothing here
// puts a password, key or proxy credential into the report or a trace.
#include <filesystem>

#include "foundation/DomainResponseHandler.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/URLConnection.h"
#include "logging/HVLogger.h"
#include "monitor/MonitorErrorReport.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace monitor::errorreport {

namespace text = platform::text;
using platform::Value;

namespace {

// Upper limit in bytes on the address script's reply, checked before it is parsed.
constexpr std::size_t kMaxAddressReply = 4096;

// A missing or unreadable file becomes an empty dictionary, so callers can look up keys without a
// check of their own.
Value plistAt(const std::string& path) { return platform::plist::readFile(path).value_or(Value::dictionary()); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number from its text, never below 0.
double amount(const std::string& plain) {
  char* end = nullptr;
  const double mb = std::strtod(plain.c_str(), &end);
  // Text without a leading number gives 0, and so do negative values. Writing !(mb > 0) instead of
  // mb <= 0 also catches NaN, which fails every comparison.
  return end == plain.c_str() || !(mb > 0) ? 0.0 : mb;
}
// Megabytes from the scrambled text form of the quota file.
double megabytes(const Value& v) {
  // Only string values are decrypted; a value of another type is read as a plain number.
  return amount(v.isString() ? NSStringHalvernExtension::decryptedString(v.asString()) : v.toString());
}

std::string sizeText(double bytes) {
  // Negative sizes are clamped first, because converting a negative double to an unsigned integer
  // is undefined.
  return HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes));
}

std::string mbText(double mb) {
  char out[64];
  std::snprintf(out, sizeof out, "%0.0lf MB", mb);
  return out;
}

// Accepts a real boolean, "1", or "yes" in any letter case; everything else, a missing key
// included, counts as off.
bool flag(const Value& v) { return v.isBool() ? v.asBool() : v.toString() == "1" || lower(v.toString()) == "yes"; }

// A textual IPv4 or IPv6 address, nothing else.
bool looksLikeAddress(const std::string& s) {
  // 45 characters is the longest text form of an IPv6 address, the one with an embedded IPv4 part.
  // With the character check below, the gateway line can take in no spaces or line breaks.
  if (s.empty() || s.size() > 45) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  return true;
}

}  // namespace

std::string accountSection(const std::string& user, bool remote) {
  std::string r;
  // The user name becomes part of a file path below, so one that is not a single path component
  // ends the section before any file is looked up.
  if (!text::isSafePathComponent(user)) return r;
  const std::string quotaFile = text::standardizePath(text::format(HVLocalizedString("UserDetailsPath"), {user}));
  if (platform::fileio::exists(quotaFile)) {
    const Value q = plistAt(quotaFile);
    const double total = megabytes(q["TOTALQUOTASIZE"]), used = megabytes(q["USEDQUOTASIZE"]);
    // The file's figures are megabytes, while sizeText wants bytes: 5 becomes 5 * 1048576 =
    // 5242880.
    r += "User's Quota: " + (remote ? mbText(total) : sizeText(total * 1048576.0)) + "\n";
    r += "User's Used Space: " + (remote ? mbText(used) : sizeText(used * 1048576.0)) + "\n";
  }
  const Value syncState = plistAt(text::standardizePath(HVLocalizedString("SyncStateFilePath")));
  // The sync state is looked up under the lower-case name first, then under the name as given.
  if (flag(syncState[lower(user)]) || flag(syncState[user])) {
    const Value details = plistAt(text::standardizePath(HVLocalizedString("LoggedSyncDetailsUserPath")));
    const double used = amount(details["USEDQUOTASIZE"].toString());
    r += "Sync user's Used Space: " + (remote ? mbText(used) : sizeText(used)) + "\n";
  }
  return r;
}

std::string appSettingsSection(const std::string& user) {
  const Value all = plistAt(text::standardizePath(HVLocalizedString("AppDefaultSettings")));
  const Value& e = all[user];
  // Without a dictionary for this user the whole block is dropped, heading included.
  if (!e.isDictionary()) return "";
  auto bit = [&](const char* key) { return flag(e[key]) ? std::string("1") : std::string("0"); };
  std::string r = "--------------App Settings--------------\n\n";
  // Two of these keys end in a space. It is part of the key, and trimming it would look up a
  // different entry.
  r += "ShowHiddenFiles:" + bit("ShowHiddenFilesKey ") + " EnableExcludeHiddenFiles:" + bit("enableExcludeHiddenFilesKey") +
       " wakeSettings:" + bit("SleepWakeupModeKey") + " powerOffEnabled:" + bit("PowerAfterScheduledJob ") + "\n";
  // Joins an array as "(a, b)". A missing, empty or non-array value gives "", and the caller then
  // leaves its line out.
  auto list = [&](const char* key) {
    std::string out;
    if (!e[key].isArray() || e[key].size() == 0) return out;
    for (std::size_t i = 0; i < e[key].size(); ++i) out += (i ? ", " : "") + e[key].at(i).toString();
    return "(" + out + ")";
  };
  if (const std::string l = list("User specified Exclusion"); !l.empty()) r += "Fullpths to be excluded : " + l + " \n";
  if (const std::string l = list("Partial File Exclusion"); !l.empty()) r += "Partial patterns to be excluded:" + l + " \n";
  return r;
}

// A folder that cannot be opened sets ec, so the loop is never entered and the result is empty.
std::string syncProgramLogs(const std::string& separator) {
  const std::string folder =
      text::standardizePath(text::format(HVLocalizedString("SessionLogsNewFolderPath"), {platform::hostpaths::processHome()}));
  std::string r;
  std::error_code ec;
  // Links are not followed: only the folder's own files are read.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file looks through a link at its target, so links need the second test to be left
    // out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string relative = std::filesystem::relative(it->path(), folder, ec).string();
    // Compared with the path relative to the folder, so the first component decides: a file inside
    // a subfolder named NBSync is taken, an NBSync file inside another subfolder is not.
    if (!text::startsWith(relative, "NBSync")) continue;
    // A file that cannot be read adds nothing, whereas one that is not UTF-8 still adds a blank
    // line and the separator.
    if (const std::optional<std::string> t = platform::safefile::readFile(it->path().string())) r += logTail(*t) + "\n" + separator;
  }
  return r;
}

// Leaves the connection as it was unless the proxy is on, authentication is on and a password is
// stored. The password is decrypted only to be handed to the connection.
void applyProxy(URLConnection& connection) {
  const Value p = plistAt(text::standardizePath(HVLocalizedString("ProxySetting")));
  const std::string enable = p["ProxyEnable"].toString();
  if ((enable == "1" || enable == "2") && p["ProxyAuthEnable"].toString() == "1" && !p["ProxyPassword"].toString().empty())
    connection.SetUserName(p["ProxyUserName"].toString(), NSStringHalvernExtension::decryptedString(p["ProxyPassword"].toString()));
}

// Each early return gives "", so a failed look-up costs the report its address but does not stop
// it.
std::string getRemotePublicIPAddress() {
  // The presence of the login details file stands for a signed-in user; its content is not read
  // here.
  if (!platform::fileio::exists(text::standardizePath(
          text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {platform::hostpaths::processHome()}))))
    return "";
  // Nothing goes to the service through a proxy the gate has not passed.
  if (!DomainResponseHandler::isValidResponse()) return "";
  URLRequest request(HVLocalizedString("UserDetailsWebHost") + kAddressScriptPath);
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  URLConnection connection;  // no re-sending
  applyProxy(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
  if (!reply) {
    HVLogger::logMonitorTrace("Error in gettting pulic IP with  error  :" + (error ? error->description : std::string()));
    return "";
  }
  if (reply->size() > kMaxAddressReply) return "";
  const std::optional<Value> v = platform::json::parse(*reply);
  // The type is tested before asString, so a reply with a numeric or missing remoteIp is treated
  // as no address.
  if (!v || !v->isDictionary() || !(*v)["remoteIp"].isString()) return "";
  const std::string address = (*v)["remoteIp"].asString();
  return looksLikeAddress(address) ? address : "";
}

}  // namespace monitor::errorreport

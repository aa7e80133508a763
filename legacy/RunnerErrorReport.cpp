/*
 * Builds a plain-text problem report from a user's form fields, system details, quota figures and
 * the tails of several logs, then posts it over HTTPS. sendError drives the work: it checks the
 * form and the configured host before errorReportText gathers anything, so a rejected form costs
 * no file reads for the report. Paths, the host and the support address come from
 * HVLocalizedString lookups, and secrets are masked once the whole text is assembled.
 */
#include "legacy/RunnerErrorReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/AccountHelpers.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/URLConnection.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace legacy {

namespace text = platform::text;

namespace {

// Shared by the Content-Type header and the body in sendError, which must agree on it for the part
// to be found.
constexpr const char* kBoundary = "0xKhTmLbOuNdArY";

// A lookup that gives back the key itself counts as "no path configured" and yields an empty
// string, which errorReportText turns into an empty log section.
std::string keyFile(const char* key) {
  const std::string v = HVLocalizedString(key);
  return v == key ? std::string() : text::standardizePath(v);
}

// "NAME" and "VERSION" of the os-release file.
std::pair<std::string, std::string> operatingSystem() {
  std::string name = "Linux", version;
  // The first readable file wins, even if it holds neither key; the second is tried only when the
  // first can't be read.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const std::optional<std::string> t = platform::fileio::readFile(path, 64 * 1024);
    if (!t) continue;
    for (const std::string& line : text::split(*t, "\n")) {
      const auto value = [&](const std::string& key) -> std::optional<std::string> {
        // The "=" is part of the match, so "VERSION_ID=12" is not taken for VERSION.
        if (!text::startsWith(line, key + "=")) return std::nullopt;
        std::string v = line.substr(key.size() + 1);
        // NAME="Debian" gives Debian; the length check keeps a lone quote character from being
        // cut.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
      };
      if (auto v = value("NAME")) name = *v;
      if (auto v = value("VERSION")) version = *v;
    }
    break;
  }
  return {name, version};
}

std::string bundleValue(const char* key) {
  const platform::Value info =
      platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist").value_or(platform::Value());
  return info[key].toString();
}

}  // namespace

std::string getUTT8StringFromFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO that has no writer. The type check then runs on the open descriptor, so
  // it covers the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // At most four bytes a character: the tail never needs more than that.
  const off_t want = static_cast<off_t>(kLogTailCharacters * 4);
  // With a limit of 100 characters, a 1000-byte file is read from offset 600 and a 300-byte file
  // from 0.
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string bytes(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), from);
  ::close(fd);
  if (n < 0) return {};
  // A log that shrinks between fstat and pread gives fewer bytes; without the resize, the rest
  // would stay as zero bytes in the report.
  bytes.resize(static_cast<std::size_t>(n));
  // Count characters from the end; continuation bytes (10xxxxxx) belong to the one before.
  std::size_t chars = 0, at = bytes.size();
  // Stopping only on a lead byte keeps the cut from splitting a character. For bytes 61 C3 A9 and
  // a limit of 1, A9 is passed uncounted, C3 counts, and the result is C3 A9.
  while (at > 0 && chars < kLogTailCharacters) {
    --at;
    if ((static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80) ++chars;
  }
  return bytes.substr(at);
}

// An empty result means the form may be sent; otherwise it is the text to show. The address is
// checked before the description, so only the first problem is reported.
std::string errorReportAlert(const ErrorReportFields& f) {
  if (!HVUtility::isEmailID(f.email)) return f.email.empty() ? "Enter an email address " : "Provide a valid email address";
  if (text::trim(f.description).empty()) return "Enter your feedback/query.";
  return {};
}

std::string errorReportText(const ErrorReportFields& f, const std::vector<std::string>& secrets) {
  std::string t = text::format("<<< USER FEEDBACK FROM NUBERO version %@ >>>\n", {bundleValue("CFBundleVersion")});
  const auto [osName, osVersion] = operatingSystem();
  t += text::format("User's Operating System: %@ \n", {osName});
  t += text::format("OS Version: %@\n", {osVersion});
  t += text::format("Computer Name: %@\n", {HVUtility::currentMachineName()});
  t += text::format("Nubero Username: %@ \n", {f.userName});
  // The user name becomes part of a path here, so a name that isn't a safe single component skips
  // the quota lines instead of reaching another directory.
  const std::string details = text::isSafePathComponent(f.userName)
                                  ? text::standardizePath(text::format(HVLocalizedString("UserDetailsPath"), {f.userName}))
                                  : std::string();
  if (!details.empty() && platform::fileio::exists(details)) {
    const platform::Value quota = AccountHelpers::getQuotaDetails(details);
    char line[160];
    std::snprintf(line, sizeof line, "User's Quota: %0.0lf MB\n", quota["TOTALQUOTASIZE"].asReal(0));
    t += line;
    // A negative usage figure is shown as 0.
    std::snprintf(line, sizeof line, "User's Used Space: %0.0lf MB\n", std::max(0.0, quota["USEDQUOTASIZE"].asReal(0)));
    t += line;
  }
  t += text::format("User's e-mail address: (%@) \n", {f.email});
  t += text::format("User's Contact Phone Number: (%@) \n", {f.phone});
  t += text::format("TroubleTicketNumber(if any) : (%@) \n", {f.ticket});
  t += "\nUser 's technical issues/comments/suggestions:\n\n" + f.description + "\n";
  const std::pair<const char*, const char*> logs[] = {
      {"-------------- Daemon Session Log ----------\n", "ScheduledBackupLog"},
      {"-------------- Interactive Trace Log ----------\n", "InteractiveTraceFilePath"},
      {"-------------- Backup  Log ----------\n", "InteractiveTraceFilePath"},
      {"-------------- AppInterface Trace Log ----------\n", "AppInterfaceTraceFilePath"},
      {"-------------- Schedule Trace Log ----------\n", "ScheduleTraceFilePath"},
      {"-------------- Daemon Trace Log ----------\n", "DaemonTraceFilePath"},
      {"-------------- Enumeration Trace Log ----------\n", "DeduplicationTraceFilePath"},
      {"-------------- Monitor Trace Log ----------\n", "MonitorTraceFilePath"},
      {"-------------- Interactive Session Log ----------\n", "InteractiveSessionLog"},
  };
  // Each header is written even when its log has no path or can't be read, so the report's layout
  // stays the same.
  for (const auto& [header, key] : logs) {
    const std::string path = keyFile(key);
    t += std::string(header) + "\n" + (path.empty() ? std::string() : getUTT8StringFromFile(path)) + "\n\n";
  }
  t += text::format("Release Date : %@", {bundleValue("ReleaseDate")}) + "\n" + std::string(96, '*') + "\n";
  // Whatever a log line may hold, a known secret never leaves the machine.
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position and the loop below would never end.
    if (secret.size() < 3) continue;
    // The search resumes after the eight asterisks just written, so a mask is never matched again.
    for (std::size_t at = t.find(secret); at != std::string::npos; at = t.find(secret, at + 8)) t.replace(at, secret.size(), "********");
  }
  return t;
}

// Blocks until the request finishes. On false, alert, if given, holds the text to show; on true it
// is left untouched.
bool sendError(const ErrorReportFields& f, const std::vector<std::string>& secrets, std::string* alert) {
  HVBackupProgressLogger::progressLogger().logDaemonTrace("Start of sendErrorReport: In SchedulerController", true);
  if (std::string a = errorReportAlert(f); !a.empty()) {
    if (alert) *alert = a;
    return false;
  }
  std::string host = HVLocalizedString("NotifyEmailWebHost");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!text::startsWith(host, "https://")) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("Prxoy Failure:Failed to send error report", true);
    if (alert) *alert = "Report couldn't be sent successfully.Try again";
    return false;
  }
  // Escaping keeps characters such as "&" or "=" in a subject or address from being read as query
  // separators.
  const auto q = [](const std::string& v) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); };
  URLRequest request(host + "/cgi-bin/Notify_unicode?EMAIL=" + q(HVLocalizedString("SupportEmailAddress")) +
                     "&SUBJECT=" + q(f.subject) + "&user_email=" + q(f.email));
  request.HTTPMethod = "POST";
  request.timeoutInterval = 60;
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  // The declared multipart type and the body agree: one part holding the report.
  request.setValue(std::string("multipart/form-data; boundary=") + kBoundary, "Content-Type");
  request.HTTPBody = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"errorreport\"\r\n" +
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n" + errorReportText(f, secrets) + "\r\n--" +
                     kBoundary + "--\r\n";
  URLConnection connection;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  connection.sendSynchronousRequest(request, &response, &error);
  // Only status 200 counts as delivered; a missing response or any other code, 204 included, is
  // reported as a failure.
  if (!response || response->statusCode != 200) {
    if (alert) *alert = "Report couldn't be sent successfully.Try again";
    return false;
  }
  return true;
}

}  // namespace legacy

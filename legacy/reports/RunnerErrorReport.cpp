/*
 * Checks the fields of a user's error report, builds its text and posts it to the support script;
 * a separate function reads the tail of a log. sendError is the whole path: errorReportAlert must
 * find nothing wrong, the configured host must be HTTPS, and errorReportText then fills the single
 * part of a multipart body. Just an answer with status 200 counts as sent. The ways to fail return
 * false and leave a text for the user when the caller gave a place for it.
 */
#include "legacy/reports/RunnerErrorReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "legacy/core/RunnerFiles.h"
#include "logging/ErrorReportText.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/SafeFile.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace legacy {

namespace text = platform::text;

namespace {

// The Content-Type header and both delimiter lines of the body must carry this same word, or the
// receiver cannot find the part.
constexpr const char* kBoundary = "0xKhTmLbOuNdArY";

}  // namespace

std::string getUTT8StringFromFile(const std::string& path) {
  // release() hands the descriptor to this function, so each way out below has to close it.
  const int fd = platform::safefile::openForReading(path).release();
  if (fd < 0) return {};
  struct stat st{};
  // The tail is computed from st_size, which means nothing for a pipe or a device, so just regular
  // files are read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // At most four bytes a character: the tail never needs more than that.
  const off_t want = static_cast<off_t>(kLogTailCharacters * 4);
  // The window is 204,800 * 4 = 819,200 bytes: a log of 1,000,000 bytes is read from offset
  // 180,800, a shorter one from its start.
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string bytes(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), from);
  ::close(fd);
  if (n < 0) return {};
  bytes.resize(static_cast<std::size_t>(n));
  // Count characters from the end; continuation bytes (10xxxxxx) belong to the one before.
  std::size_t chars = 0, at = bytes.size();
  // Walking backwards, a character counts when its lead byte is reached. A two-byte letter is
  // passed at its continuation byte and counted at the byte before it, so the cut falls in front
  // of a whole character.
  while (at > 0 && chars < kLogTailCharacters) {
    --at;
    if ((static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80) ++chars;
  }
  return bytes.substr(at);
}

std::string errorReportAlert(const ErrorReportFields& f) {
  // The address is judged first; the description's alert shows up when the address has none.
  if (std::string a = errorreport::emailAlert(f.email); !a.empty()) return a;
  return errorreport::messageAlert(f.description);
}

std::string errorReportText(const ErrorReportFields& f, const std::vector<std::string>& secrets) {
  errorreport::Request q;
  q.kind = errorreport::Kind::kRunner;
  q.applicationName = "Nubero";  // the failure window's own name in its report
  q.userName = f.userName;
  q.email = text::trim(f.email);
  q.phone = f.phone;
  q.ticket = f.ticket;
  q.message = f.description;
  q.home = f.home;
  q.secrets = secrets;
  return errorreport::buildReport(q);
}

bool sendError(const ErrorReportFields& f, const std::vector<std::string>& secrets, std::string* alert) {
  HVBackupProgressLogger::progressLogger().logDaemonTrace("Start of sendErrorReport: In SchedulerController", true);
  if (std::string a = errorReportAlert(f); !a.empty()) {
    if (alert) *alert = a;
    return false;
  }
  std::string host = HVLocalizedString("NotifyEmailWebHost");
  while (!host.empty() && host.back() == '/') host.pop_back();
  // Anything but an HTTPS host stops here, before the request is built, so the report's account
  // details are not posted in the clear.
  if (!text::startsWith(host, "https://")) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace("Prxoy Failure:Failed to send error report", true);
    if (alert) *alert = "Report couldn't be sent successfully.Try again";
    return false;
  }
  const std::string email = text::trim(f.email);
  // Each value is escaped, since an "&" or "=" in a subject or address would otherwise split the
  // query.
  const auto q = [](const std::string& v) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); };
  URLRequest request(host + errorreport::kScriptPath + "?EMAIL=" + q(HVLocalizedString("SupportEmailAddress")) +
                     "&SUBJECT=" + q(f.subject) + "&user_email=" + q(email));
  request.HTTPMethod = "POST";
  request.timeoutInterval = 60;
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  // The declared multipart type and the body agree: one part holding the report.
  request.setValue(std::string("multipart/form-data; boundary=") + kBoundary, "Content-Type");
  request.HTTPBody = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"errorreport\"\r\n" +
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n" + errorReportText(f, secrets) + "\r\n--" +
                     kBoundary + "--\r\n";
  std::optional<URLResponse> response;
  legacy::runnerfiles::sendRequest(request, &response);
  if (!response || response->statusCode != 200) {
    if (alert) *alert = "Report couldn't be sent successfully.Try again";
    return false;
  }
  return true;
}

}  // namespace legacy

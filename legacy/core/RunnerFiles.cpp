/*
 * Small helpers for log lines, HTTP requests, plist and text files, a port setting and text
 * formatting. The functions are independent and need no call order; the one state kept here is a
 * fallback request helper. Reads turn failure into an empty value, while writes report it as
 * false.
 */
#include "legacy/core/RunnerFiles.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/text/HVLocalizedString.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"

namespace legacy::runnerfiles {

namespace safefile = platform::safefile;
using platform::Value;

void scheduleTrace(const std::string& line) { HVBackupProgressLogger::progressLogger().logScheduleTrace(line, true); }
void daemonTrace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }
void dedupTrace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDedupTrace(line, true); }

std::optional<std::string> sendRequest(const URLRequest& request, std::optional<URLResponse>* response) {
  NuberoDaemonController* controller = NuberoDaemonController::sharedController();
  // The cast gives null when there is no controller or its seam holds another type, and both cases
  // fall through to one static helper, built on first use and then reused.
  auto helpers = controller ? std::dynamic_pointer_cast<AccountHelpers>(controller->seams().accountHelpers) : nullptr;
  if (helpers) return helpers->executeAsynchronousRequest(request, nullptr, response);
  // Outside a running daemon: the same helper over the key table's proxy settings.
  static const AccountHelpers standalone(UserDS::userDsObject(), {});
  return standalone.executeAsynchronousRequest(request, nullptr, response);
}

Value readPlist(const std::string& path) {
  if (path.empty()) return Value();
  // A caller cannot tell a failed read from an empty result.
  return platform::plist::readFile(path).value_or(Value());
}

std::string readText(const std::string& path) {
  if (path.empty()) return {};
  return safefile::readFile(path).value_or("");
}

bool writePlist(const std::string& path, const Value& value, unsigned mode) {
  const std::optional<std::string> bytes = platform::plist::serialize(value);
  // Serializing comes before any disk access, so a value that cannot be encoded leaves the
  // existing file untouched.
  if (!bytes || path.empty()) return false;
  safefile::WriteOptions o;
  o.mode = mode;
  o.makeFolders = true;
  o.keepExisting = true;
  return safefile::writeAtomically(path, *bytes, o);
}

bool writeSharedFile(const std::string& path, const std::string& bytes) {
  // A new file each time (never the old one's owner or mode): what an older build left
  // group-writable becomes root's alone.
  safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  return safefile::writeAtomically(path, bytes, o);
}

std::uint16_t portSetting(const char* key, std::uint16_t fallback) {
  const long v = std::atol(HVLocalizedString(key).c_str());
  // Text without a leading number parses as 0, so it takes the fallback, as does "70000"; "8080"
  // gives 8080.
  return v > 0 && v < 65536 ? static_cast<std::uint16_t>(v) : fallback;
}

std::string sessionTime(platform::Date d) {
  const std::time_t t = static_cast<std::time_t>(d.secondsSince1970);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // Local time, month first, so these strings do not sort by date across years.
  std::strftime(buf, sizeof buf, "%m-%d-%Y %H:%M:%S", &tm);
  return buf;
}

std::string visibleName(const std::string& name) {
  std::string out;
  // A name of a, newline, b becomes the four characters a\nb, keeping it on one line. Existing
  // backslashes are not doubled, so the result cannot be reliably reversed.
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace legacy::runnerfiles

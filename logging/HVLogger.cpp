#include "logging/HVLogger.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "foundation/text/HVLocalizedString.h"
#include "logging/LogBuffer.h"
#include "logging/LogFileWriter.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

// ICU formatters are costly to build; each thread keeps one per pattern it has used (the key
// table may change a pattern, which then simply gets a formatter of its own).
std::string formatNow(const std::string& pattern) {
  thread_local std::map<std::string, std::unique_ptr<platform::DateFormatter>> formatters;
  auto& formatter = formatters[pattern];
  if (!formatter) formatter = std::make_unique<platform::DateFormatter>(pattern);
  return formatter->format(platform::Date::fromTimePoint(platform::Clock::now()));
}

std::string traceLine(const std::string& pattern, const std::string& message) {
  return formatNow(pattern) + " : " + message + " \n";
}

void writeLine(const std::string& path, std::string line) {
  writeToFile(path, LogBuffer::renameEngineModule(std::move(line)));
}

std::string overridablePattern(const char* pattern) { return HVLocalizedString(pattern); }

}  // namespace

void HVLogger::logMsg(const Message& message, int /*type*/, const std::string& path) {
  if (!message) return;
  writeLine(path, *message + "\n");
}

void HVLogger::writeSessionLog(const Message& message, const std::string& path) { logMsg(message, 0, path); }

void HVLogger::logDaemonSession(const Message& message) { logMsg(message, 0, HVLocalizedString("ScheduledBackupLog")); }

void HVLogger::logHalvernSession(const Message& message) {
  const std::string path = HVLocalizedString("InteractiveSessionLog");
  logMsg(message, 0, path);
  clearLogs(path);
}

void HVLogger::logInteractiveTrace(const Message& message) {
  if (!message) return;
  writeLine(HVLocalizedString("InteractiveTraceFilePath"), traceLine(overridablePattern(kTraceDatePattern), *message));
}

void HVLogger::logDaemonTrace(const Message& message) {
  if (!message) return;
  writeLine(HVLocalizedString("DaemonTraceFilePath"), traceLine(overridablePattern(kTraceDatePattern), *message));
}

void HVLogger::logMonitorTrace(const Message& message) {
  // The account's own trace, in its home: no other account reads or adds to it.
  std::string path = HVLocalizedString("MonitorTraceFilePath");
  if (path.find("%@") != std::string::npos) path = platform::text::format(path, {platform::hostpaths::processHome()});
  path = platform::text::standardizePath(path);
  const std::string folder = platform::text::deletingLastPathComponent(path);
  if (!platform::fileio::isDirectory(folder)) {
    platform::safefile::Quiet quiet;
    platform::safefile::createFolders(folder, 0700);
  }
  if (message) writeLine(path, traceLine(kTraceDatePattern, *message));
  clearLogs(path);
}

void HVLogger::clearLogs(const std::string& path) { clearLogsIfLarger(path, kLogCapBytes, false); }

void HVLogger::insertCDPSessionLogFile(const std::string& first, const std::string& second) {
  std::optional<std::string> text = platform::fileio::readFile(second);
  if (text && !platform::utf16::isValidUtf8(*text)) text.reset();
  // Only a missing second file may be replaced outright: one that is there but cannot be read as
  // UTF-8 text keeps its bytes.
  if (!text && platform::fileio::exists(second)) return;
  if (text) {
    const std::uint64_t before = platform::fileio::fileSize(first).value_or(0);
    writeSessionLog(text, first);
    // The second file's text must be safe in the first before the first replaces it.
    if (platform::fileio::fileSize(first).value_or(0) <= before) return;
  }
  // rename() replaces the second file in one step.
  platform::safefile::rename(first, second);
}

std::string HVLogger::constructSessionFileNameforOperarion(long type) {
  static const char* const kPrefixes[] = {"Backup",          "Restore", "Schedule",    "Delete",
                                          "Automatic_Sync",  "Sync",    "Put_Back",    "Empty_Trash",
                                          "Rename",          "Delete_Forever", "Continuous_Backup"};
  if (type < 1 || type > 11) return "";
  return std::string(kPrefixes[type - 1]) + formatNow(overridablePattern(kSessionNameDatePattern));
}

std::string HVLogger::getUTT8StringFromFile(const std::string& path) {
  const std::optional<std::string> text = platform::fileio::readFile(path);
  if (!text || !platform::utf16::isValidUtf8(*text)) return "";
  if (platform::utf16::length(*text) <= kTailUnits) return *text;
  return platform::utf16::suffix(*text, kTailUnits, true);
}

std::string HVLogger::getErrorLogContentForScheduledBackup() {
  return getUTT8StringFromFile(HVLocalizedString("ErrorLogOfSchedulerFilePath"));
}

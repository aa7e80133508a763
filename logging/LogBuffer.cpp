#include "logging/LogBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "foundation/HVLocalizedString.h"
#include "logging/LogFileWriter.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/Utf16.h"

namespace {

// The key table is read once for the process (only tests swap it), so each thread looks the
// name up and lowers it once per table.
const std::string& lowerApplicationName() {
  thread_local std::uint64_t generation = 0;
  thread_local bool known = false;
  thread_local std::string lowered;
  const std::uint64_t current = HVLocalizedStringGeneration();
  if (!known || generation != current) {
    lowered = platform::utf16::toLower(HVLocalizedString("ApplicationName"));
    generation = current;
    known = true;
  }
  return lowered;
}

// The line date has whole seconds, so each thread formats it at most once a second; the shared
// formatter serialises its callers, which the logging threads would otherwise queue on.
const std::string& currentDateText() {
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cachedText;
  const double now = std::chrono::duration<double>(platform::Clock::now().time_since_epoch()).count();
  const auto second = static_cast<std::int64_t>(std::floor(now));
  if (second != cachedSecond) {
    cachedText = LogBuffer::dateFormatter().format(platform::Date{static_cast<double>(second)});
    cachedSecond = second;
  }
  return cachedText;
}

// Eight bytes at a time: every log line is looked at.
bool isAscii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHighBits) == 0;
}

// Appends `text` to `out` with every "::halvern" (any case) renamed; `at` is the first "::".
void appendRenamed(std::string& out, std::string_view text, std::size_t at) {
  if (!isAscii(text)) {
    out += platform::utf16::replaceAllCaseInsensitive(std::string(text), "::halvern", "::" + lowerApplicationName());
    return;
  }
  // ASCII text: case folding is ASCII folding, and a match can only start at a "::".
  constexpr std::string_view kModule = "halvern";
  auto isModuleAt = [&](std::size_t i) {
    if (i + kModule.size() > text.size()) return false;
    for (std::size_t j = 0; j < kModule.size(); ++j) {
      const char c = text[i + j];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kModule[j]) return false;
    }
    return true;
  };
  std::size_t copied = 0;  // text before this is in `out`
  while (at != std::string_view::npos) {
    if (!isModuleAt(at + 2)) {
      at = text.find("::", at + 1);
      continue;
    }
    out.append(text, copied, at + 2 - copied);
    out += lowerApplicationName();
    copied = at + 2 + kModule.size();
    at = text.find("::", copied);
  }
  out.append(text, copied, std::string_view::npos);
}

// Appends "<date> : <message> \n" to `line`; `rename` renames the engine module in the message
// (no "::" can form across the separators, so the line needs no second pass).
void appendDatedLine(std::string& line, std::string_view message, bool rename) {
  const std::string& date = currentDateText();
  line.reserve(line.size() + date.size() + message.size() + 8);
  line += date;
  line += " : ";
  const std::size_t at = rename ? message.find("::") : std::string_view::npos;
  if (at == std::string_view::npos) line += message;
  else appendRenamed(line, message, at);
  line += " \n";
}

// The dated line made in one allocation.
std::string datedLine(std::string_view message, bool rename) {
  std::string line;
  appendDatedLine(line, message, rename);
  return line;
}

}  // namespace

const platform::DateFormatter& LogBuffer::dateFormatter() {
  static const platform::DateFormatter formatter("EEE LLL d yyyy hh:mm:ss a");
  return formatter;
}

std::string LogBuffer::plainTraceLine(std::string_view message) { return datedLine(message, false); }

std::string LogBuffer::traceLine(std::string_view message) { return datedLine(message, true); }

std::size_t LogBuffer::makeTraceLine(std::string& line, std::string_view message) {
  line.clear();
  appendDatedLine(line, message, true);
  return isAscii(line) ? line.size() : platform::utf16::length(line);
}

std::string LogBuffer::sessionLine(std::string_view message, bool syncInteractive) {
  std::string line = "Information : ";
  line += currentDateText();
  line += " : ";
  line += message;
  line += " \n";
  line = renameEngineModule(std::move(line));
  return syncInteractive ? renameForSyncInteractive(std::move(line)) : line;
}

std::string LogBuffer::callerNamedLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  return renameEngineModule(std::move(line));
}

std::string LogBuffer::renameEngineModule(std::string text) {
  // ':' has no case variants, so a line without "::" cannot match; most lines take this exit.
  const std::size_t at = text.find("::");
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  appendRenamed(out, text, at);
  return out;
}

std::string LogBuffer::renameForSyncInteractive(std::string text) {
  const std::string appName = HVLocalizedString("ApplicationName");
  text = platform::utf16::replaceAllCaseInsensitive(text, "in halvern", "in " + platform::utf16::toLower(appName));
  if (appName == "Halvern") text = platform::utf16::replaceAllCaseInsensitive(text, "nubero", "halvern");
  return text;
}

void LogBuffer::append(std::string_view line, std::size_t units) {
  text_ += line;
  units_ += units == kUnmeasured ? platform::utf16::length(line) : units;
}

std::size_t LogBuffer::unitsOf(const Entry& entry) {
  if (!entry) return 0;
  // ASCII is one unit a byte: nearly every line.
  return isAscii(*entry) ? entry->size() : platform::utf16::length(*entry);
}

void LogBuffer::clear() {
  text_.clear();
  units_ = 0;
}

void LogBuffer::writeTo(const std::string& path) {
  writeToFile(path, text_);
  clear();
}

std::string LogBuffer::take() {
  std::string text = std::move(text_);
  clear();
  text_.reserve(text.capacity());  // the next batch grows to the same size
  return text;
}

LogBuffer::Entry LogBuffer::traceEntry(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  return message->empty() ? std::string() : traceLine(*message);
}

LogBuffer::Entry LogBuffer::remoteTraceEntry(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  return message->empty() ? std::string() : plainTraceLine(*message);
}

LogBuffer::Entry LogBuffer::sessionEntry(const std::optional<std::string>& message, bool syncInteractive) {
  if (!message) return std::nullopt;
  return sessionLine(*message, syncInteractive);
}

LogBuffer::Entry LogBuffer::callerNamedEntry(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  return callerNamedLine(*message);
}

bool LogBuffer::addTrace(const Entry& entry, bool flush, std::size_t units) {
  if (!entry) return false;
  append(*entry, units);
  return flush || isOverThreshold();
}

bool LogBuffer::addRemoteTrace(const Entry& entry, bool flush, std::size_t units) {
  if (entry) append(*entry, units);
  return !empty() && ((entry && isOverThreshold()) || flush);
}

bool LogBuffer::addSession(const Entry& entry, bool flush, std::size_t units) {
  if (entry) append(*entry, units);
  return flush || isOverThreshold();
}

void LogBuffer::traceStep(const Entry& entry, bool flush, const std::string& path) {
  if (addTrace(entry, flush)) writeTo(path);
}

void LogBuffer::remoteTraceStep(const Entry& entry, bool flush, const std::string& path) {
  if (addRemoteTrace(entry, flush)) writeTo(path);
}

void LogBuffer::sessionStep(const Entry& entry, bool flush, const std::string& path) {
  if (addSession(entry, flush)) writeTo(path);
}

void LogBuffer::callerNamedStep(const Entry& entry, bool flush, const std::string& path) {
  if (entry) append(*entry);
  if (!entry || flush || isOverThreshold()) writeTo(path);
}

void LogBuffer::callerNamedStep(PerPath& buffers, const Entry& entry, bool flush, const std::string& path) {
  LogBuffer& buffer = buffers[path];
  buffer.callerNamedStep(entry, flush, path);
  if (buffer.empty()) buffers.erase(path);
}

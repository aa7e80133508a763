#include "logging/LogBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "foundation/text/HVLocalizedString.h"
#include "logging/LogFileWriter.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/Utf16.h"

namespace {

// Eight bytes at a time, four words a round: every log line is looked at.
bool isAscii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const char* p = text.data();
  std::size_t left = text.size();
  std::uint64_t any = 0;
  for (; left >= 32; p += 32, left -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    any |= word;
  }
  for (; left > 0; ++p, --left) any |= static_cast<unsigned char>(*p);
  return (any & kHighBits) == 0;
}

// A text made again only when what it comes from changes, with whether it is all ASCII (then its
// UTF-16 length is its byte count).
struct CachedText {
  std::string text;
  bool ascii = true;
  void set(std::string t) {
    text = std::move(t);
    ascii = isAscii(text);
  }
};

// The key table is read once for the process (only tests swap it), so each thread looks the
// name up and lowers it once per table.
const CachedText& lowerApplicationName() {
  thread_local std::uint64_t generation = 0;
  thread_local bool known = false;
  thread_local CachedText lowered;
  const std::uint64_t current = HVLocalizedStringGeneration();
  if (!known || generation != current) {
    lowered.set(platform::utf16::toLower(HVLocalizedString("ApplicationName")));
    generation = current;
    known = true;
  }
  return lowered;
}

// The line date has whole seconds, so each thread formats it at most once a second; the shared
// formatter serialises its callers, which the logging threads would otherwise queue on.
const CachedText& currentDateText() {
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local CachedText cached;
  const double now = std::chrono::duration<double>(platform::Clock::now().time_since_epoch()).count();
  const auto second = static_cast<std::int64_t>(std::floor(now));
  if (second != cachedSecond) {
    cached.set(LogBuffer::dateFormatter().format(platform::Date{static_cast<double>(second)}));
    cachedSecond = second;
  }
  return cached;
}

// Appends `text` to `out` with every "::halvern" (any case) renamed; `at` is the first "::" and
// `ascii` whether `text` is all ASCII. Whether what was appended is all ASCII.
bool appendRenamed(std::string& out, std::string_view text, std::size_t at, bool ascii) {
  const CachedText& name = lowerApplicationName();
  if (!ascii) {
    out += platform::utf16::replaceAllCaseInsensitive(std::string(text), "::halvern", "::" + name.text);
    return false;
  }
  // ASCII text: case folding is ASCII folding, and a match can only start at a "::". Every
  // letter of the name is a lower-case letter, which only itself and its capital give with
  // the 0x20 bit set.
  constexpr std::string_view kModule = "halvern";
  auto isModuleAt = [&](std::size_t i) {
    if (i + kModule.size() > text.size()) return false;
    for (std::size_t j = 0; j < kModule.size(); ++j)
      if ((text[i + j] | 0x20) != kModule[j]) return false;
    return true;
  };
  bool renamed = false;
  std::size_t copied = 0;  // text before this is in `out`
  while (at != std::string_view::npos) {
    if (!isModuleAt(at + 2)) {
      at = text.find("::", at + 1);
      continue;
    }
    out.append(text, copied, at + 2 - copied);
    out += name.text;
    renamed = true;
    copied = at + 2 + kModule.size();
    at = text.find("::", copied);
  }
  out.append(text, copied, std::string_view::npos);
  return !renamed || name.ascii;
}

// Appends "<date> : <message> \n" to `line`; `rename` renames the engine module in the message
// (no "::" can form across the separators, so the line needs no second pass). `ascii` is whether
// the message is all ASCII; the result whether the appended line is.
bool appendDatedLine(std::string& line, std::string_view message, bool rename, bool ascii) {
  const CachedText& date = currentDateText();
  line.reserve(line.size() + date.text.size() + message.size() + 8);
  line += date.text;
  line += " : ";
  const std::size_t at = rename ? message.find("::") : std::string_view::npos;
  if (at == std::string_view::npos) line += message;
  else ascii = appendRenamed(line, message, at, ascii);
  line += " \n";
  return ascii && date.ascii;
}

// The dated line made in one allocation.
std::string datedLine(std::string_view message, bool rename) {
  std::string line;
  appendDatedLine(line, message, rename, isAscii(message));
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
  // Measured from its parts, so the line is not scanned a second time.
  return appendDatedLine(line, message, true, isAscii(message)) ? line.size() : platform::utf16::length(line);
}

std::string LogBuffer::sessionLine(std::string_view message, bool syncInteractive) {
  std::string line = "Information : ";
  line += currentDateText().text;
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
  appendRenamed(out, text, at, isAscii(text));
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

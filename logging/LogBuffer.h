#pragma once
// One pending-lines buffer of a logger, with the line formats and write rules that the shared
// logger and the per-operation logger have in common. Not locked: its owner serialises access.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class DateFormatter;
}

class LogBuffer {
 public:
  // A buffer is written once it holds more than this many UTF-16 units.
  static constexpr std::size_t kWriteThreshold = 51199;

  // The formatter every log line's date comes from (safe from many threads).
  static const platform::DateFormatter& dateFormatter();

  // "<date> : <message> \n", engine module renamed.
  static std::string traceLine(std::string_view message);
  // The same line without the rename (the remote trace).
  static std::string plainTraceLine(std::string_view message);
  // traceLine(message) made in `line`, whose storage is reused; its length in UTF-16 units.
  static std::size_t makeTraceLine(std::string& line, std::string_view message);
  // "Information : <date> : <message> \n", engine module renamed; `syncInteractive` adds the
  // sync-interactive renames.
  static std::string sessionLine(std::string_view message, bool syncInteractive = false);
  // "<message>\n", engine module renamed.
  static std::string callerNamedLine(std::string_view message);

  // "::halvern" (any case) becomes "::" and the lower-cased application name.
  static std::string renameEngineModule(std::string text);
  // "in halvern" (any case) becomes "in <application name>"; when the application is named
  // "Halvern", "nubero" (any case) becomes "halvern".
  static std::string renameForSyncInteractive(std::string text);

  // `units` is the line's length in UTF-16 units when the caller has measured it (unitsOf).
  static constexpr std::size_t kUnmeasured = static_cast<std::size_t>(-1);
  void append(std::string_view line, std::size_t units = kUnmeasured);
  bool empty() const { return text_.empty(); }
  std::size_t units() const { return units_; }
  bool isOverThreshold() const { return units_ > kWriteThreshold; }
  const std::string& text() const { return text_; }
  void clear();
  // Appends the whole buffer to `path` and empties it, whether or not the write succeeded.
  void writeTo(const std::string& path);

  // Entries: the prepared line of a message, made on the caller's thread before a step runs.
  // An absent message gives no entry; the trace kinds give "" for an empty message.
  using Entry = std::optional<std::string>;
  static Entry traceEntry(const std::optional<std::string>& message);
  static Entry remoteTraceEntry(const std::optional<std::string>& message);
  static Entry sessionEntry(const std::optional<std::string>& message, bool syncInteractive = false);
  static Entry callerNamedEntry(const std::optional<std::string>& message);

  // The kinds' rules without the write: each adds the entry's line and says whether the buffer
  // is now due to be written (take() then hands its text over and empties it).
  // A trace entry: a non-empty line is added; a given message (an empty one counts) makes the
  // buffer due when flush is set or it is over the threshold.
  bool addTrace(const Entry& entry, bool flush, std::size_t units = kUnmeasured);
  // The remote trace: flush makes a non-empty buffer due even with an absent message.
  bool addRemoteTrace(const Entry& entry, bool flush, std::size_t units = kUnmeasured);
  // A fixed-file session entry: due when flush is set or the buffer is over the threshold.
  bool addSession(const Entry& entry, bool flush, std::size_t units = kUnmeasured);
  std::string take();
  // An entry's length in UTF-16 units (0 for none), measured before a lock is taken.
  static std::size_t unitsOf(const Entry& entry);

  // The same rules with the write: the buffer goes to `path` when due.
  void traceStep(const Entry& entry, bool flush, const std::string& path);
  void remoteTraceStep(const Entry& entry, bool flush, const std::string& path);
  void sessionStep(const Entry& entry, bool flush, const std::string& path);
  // A caller-named session step: the line is added; an absent message, flush or a buffer over
  // the threshold writes it to `path`.
  void callerNamedStep(const Entry& entry, bool flush, const std::string& path);

  // Caller-named buffers, one per target path; an entry goes once its lines are written.
  using PerPath = std::map<std::string, LogBuffer>;
  static void callerNamedStep(PerPath& buffers, const Entry& entry, bool flush, const std::string& path);

 private:
  std::string text_;
  std::size_t units_ = 0;  // UTF-16 units of text_, kept as lines are added
};

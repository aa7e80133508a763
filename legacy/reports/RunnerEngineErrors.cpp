/*
 * Phrase tests over an engine's error text decide how a job goes on, and the same text is later
 * boiled down to counts, log entries and file lists. Both classifiers trim the text, wrap it in
 * EngineMessageText and let classifyStart settle encryption, account and empty cases; only then do
 * they choose between a retry and file failures, and only the latter go on to collect file names
 * and restore lines. The summary works line by line and calls neither classifier, sharing with
 * them the path extraction and the reason texts. No state is kept between calls, so what is
 * already known about a job arrives in the context argument.
 */
#include "legacy/reports/RunnerEngineErrors.h"

#include <algorithm>
#include <utility>

#include "engine/EngineMessageText.h"
#include "engine/NuberoOperationErrorTables.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace legacy {

namespace text = platform::text;

namespace {

// For Qarn text this phrase does two things: what follows it is left out of most phrase tests, and
// its presence rules out the general retry.
constexpr std::string_view kPartialMarker = "nbqarn error: some files could not be transferred";

// Strips only line feeds and carriage returns, so "\r\nabc \n" becomes "abc " with its space kept.
// The result points into the caller's buffer and lives no longer than that.
std::string_view trimLineEnds(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool any(const EngineMessageText& t, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return t.contains(p); });
}

// The pieces are views into `s`. Because the loop also runs when start equals the size, an empty
// text gives one empty line and "a\n" gives "a" and "", so callers must cope with empty lines.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns copies, and at least one piece: without a separator the whole text comes back as the
// single element, which summarizeErrors uses to tell that a line has another layout. `sep` must
// not be empty, or `start` would never advance.
std::vector<std::string> splitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// A deduplicating run names a file with its seek id and checksum: "path$$$seek$$$checksum".
std::string fileOfEngineName(const std::string& name) {
  // "/a/b.txt$$$12$$$9f" becomes "/a/b.txt". A name that begins with the marker becomes empty,
  // which is why callers test for that before they keep the result.
  const std::size_t at = name.find("$$$");
  return at == std::string::npos ? name : name.substr(0, at);
}

}  // namespace

std::optional<std::string> pathInBack(std::string_view line, std::optional<char> delimiter) {
  if (delimiter) {
    const std::size_t open = line.find(*delimiter);
    const std::size_t close = line.rfind(*delimiter);
    // Equal positions mean the delimiter occurs just once, so nothing is enclosed. Two adjacent
    // ones give an empty string, not none.
    if (open == std::string_view::npos || close == open) return std::nullopt;
    return std::string(line.substr(open + 1, close - open - 1));
  }
  const std::size_t open = line.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  // The search starts behind the opening bracket so that this bracket is not taken for the next
  // one. In "[/d/x]y.txt] failed [sender]" the span ends before " [sender]" and its last "]" gives
  // "/d/x]y.txt".
  const std::size_t next = line.find(" [", open + 1);
  const std::string_view span = line.substr(0, next == std::string_view::npos ? line.size() : next);
  const std::size_t close = span.rfind(']');
  // The span begins at the start of the line, not at the bracket, so a stray "]" in front of "["
  // can be the one found; it closes nothing.
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

// The first matching phrase wins, so the order of the tests is part of the result. Line and phrase
// are both lowercased, which is why mixed-case phrases still match. The returned texts differ in
// their leading space, and callers append them as they are; summarizeErrors also compares two of
// them literally, so a changed wording here must be changed there too.
std::string getErrorDescription(std::string_view line) {
  const std::string l = asciiLower(line);
  const auto has = [&](std::string_view p) { return l.find(asciiLower(p)) != std::string::npos; };
  if (has("device is not connected")) return " Reason: Device is not connected";
  if (has("failed verification -- update retained")) return " Reason: update retained";
  if (has(": syntax or usage error")) return " Unable to proceed. Reason : Command compatibility issue with syntax error.";
  if (has("no such file or directory"))
    return has("mkdir") ? " Reason: Restore location does not exist" : " Reason: No such file or directory";
  if (has("path not Found")) return " Reason: Path not Found";
  if (has("permission denied")) return " Reason: permission denied";
  if (has("file name too long")) return " Reason: file name too long";
  if (has("skipped-over limit")) return " Reason: Quota exceeded. For further backups, upgrade your account";
  if (has("device or resource busy") || has("mount device busy")) return " Reason: Read error, file possibly open for access";
  if (has("not enough free space on device") || has("no space left on device")) return " Reason: Not enough free space on device";
  if (has("account has been blocked")) return "Error: Account has been blocked";
  if (has("account has been cancelled")) return " Reason: account has been cancelled";
  if (has("password mismatch")) return " Reason: Password mismatch";
  if (has("account is under maintenance")) return " Reason: account is under maintenance";
  if (has("error in file write")) return "Reason: error in file write";
  if (has("directory not empty")) return "Reason: Directory not empty";
  if (has("skipping non-regular")) return "Reason: Skipping non-regular";
  if (has("Error in transfer to device")) return "Reason: Error in transfer to device";
  return std::string(line);
}

// The cancelled, expired, blocked and password cases exclude one another, in that order. The
// device and encryption tests after them run regardless, and a later match replaces the message
// but leaves earlier flags set: text with both "password mismatch" and "Invalid device id" yields
// the re-login message with passwordMismatch and invalidDevice both true. None is returned when no
// phrase matches.
std::optional<AccountStateEnd> accountStateEnd(std::string_view chunk, const std::string& account, bool cdp) {
  const EngineMessageText t(chunk);
  std::optional<AccountStateEnd> end;
  // Creates the result on first use, so it has to run before any flag is written through `end->`.
  const auto set = [&](std::string message) {
    if (!end) end.emplace();
    end->message = std::move(message);
  };
  const bool cancelled = t.contains("@ERROR: account has been cancelled");
  const bool expired = t.contains("@ERROR: account has been expired");
  const bool blocked = t.contains("@ERROR: account has been blocked");
  if (cancelled) {
    set(text::format("Unable to connect to the server.\nReason: Account '%@' has been canceled.", {account}));
  } else if (expired) {
    set(text::format("Unable to connect to the server.\nReason: Account '%@' has been expired.", {account}));
  } else if (blocked) {
    set(cdp ? "The Continuous Backup has failed. Reason: Your account has been blocked. Contact your Administrator."
            : "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.");
  } else if (t.contains("password mismatch")) {
    set(text::format("Unable to login to account '%@'.\nReason: Password mismatch.", {account}));
    end->passwordMismatch = true;
  }
  if (t.contains("Invalid device id") || t.contains("@ERROR: failed to get the device information")) {
    set("Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information");
    end->invalidDevice = true;
  }
  if (t.contains("encryption verification failed")) {
    set("Unable to perform backup operation.\nReason: encryption verification failed");
    end->encryptionFailed = true;
  }
  if (t.contains("device is deleted/removed.")) {
    set("Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed.");
  }
  return end;
}

namespace {

// File failures: the names as the engine wrote them, each once.
void addFailedFiles(ErrorVerdict& v, std::string_view text) {
  // Works on the engine's raw text, since the names are needed here. The slash test drops
  // bracketed words that are no paths, such as "[sender]", and the search keeps each file once in
  // order of first appearance.
  for (std::string_view line : splitLines(text)) {
    if (std::optional<std::string> name = pathInBack(line); name) {
      const std::string file = fileOfEngineName(*name);
      if (!file.empty() && file.find('/') != std::string::npos &&
          std::find(v.failedFiles.begin(), v.failedFiles.end(), file) == v.failedFiles.end())
        v.failedFiles.push_back(file);
    }
  }
}

// A restore's "Error: ..." lines, and whether its destination is gone.
void addRestoreEntries(ErrorVerdict& v, std::string_view text, bool qarn) {
  // Closing summary lines name no file and are passed over. The rest become "Error: ", the path if
  // one is found, and the reason: an rsync line `mkdir "/r/x" failed: No such file or directory`
  // gives "Error: /r/x Reason: Restore location does not exist" and sets destinationNotFound. With
  // no path and no known phrase, the entry carries the line itself.
  for (std::string_view line : splitLines(text)) {
    const EngineMessageText l(line);
    if (line.empty() || l.contains("some files could not be transferred") || l.contains("error: error in")) continue;
    if (l.contains("No such file or directory") && l.contains("mkdir")) v.destinationNotFound = true;
    std::optional<std::string> part;
    if (qarn) {
      part = pathInBack(line);
    } else if (l.contains("link_stat") || l.contains("mkdir")) {
      part = pathInBack(line, '"');
    }
    v.restoreEntries.push_back("Error: " + (part && !part->empty() ? *part : std::string()) + getErrorDescription(line));
  }
}

bool anyCaseInsensitive(const EngineMessageText& t, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return t.containsCaseInsensitive(p); });
}

// What every reading of an engine's error text starts with: an encryption failure or an account
// state that ends the job, and the quota marks. True when `v` is the whole verdict already.
bool classifyStart(std::string_view trimmed, const EngineMessageText& whole, const ErrorContext& c, ErrorVerdict& v) {
  // Encryption is tested before the other account states so that the verdict's own flag is set as
  // well as the one inside accountEnd. The quota mark is stored before the account test, so it
  // survives in a verdict that ends with AccountEnd. For other engines only the empty test below
  // applies.
  if (c.qarn) {
    if (whole.contains("encryption verification failed")) {
      v.encryptionFailed = true;
      v.reaction = ErrorReaction::AccountEnd;
      v.accountEnd = accountStateEnd(trimmed, c.account, c.cdp);
      return true;
    }
    v.quotaExceeded = whole.contains("some files could not be transferred due to quota over limit") ||
                      whole.contains("[skipped-over limit]");
  }
  // Nothing but line ends means nothing to report: the reaction stays None and the caller returns
  // at once.
  if (trimmed.empty()) return true;
  if (c.qarn && (v.accountEnd = accountStateEnd(trimmed, c.account, c.cdp))) {
    v.reaction = ErrorReaction::AccountEnd;
    return true;
  }
  return false;
}

// A Qarn engine's working text: only what precedes the partial-transfer marker.
std::string_view qarnWorkingText(std::string_view trimmed, const EngineMessageText& whole, bool* hasMarker) {
  // The position is found in the message text but used to cut `trimmed`, so `whole` must be built
  // from that same view and keep its offsets. A marker at the very start leaves an empty working
  // text.
  const std::size_t marker = whole.find(kPartialMarker);
  *hasMarker = marker != std::string::npos;
  return *hasMarker ? trimmed.substr(0, marker) : trimmed;
}

}  // namespace

// Judges one chunk. Account, maintenance and unauthorised verdicts return early without file
// names; everything else ends as Retry or FileFailure.
ErrorVerdict classifyEngineError(std::string_view chunk, const ErrorContext& c) {
  ErrorVerdict v;
  const std::string_view trimmed = trimLineEnds(chunk);
  const EngineMessageText whole(trimmed);
  if (classifyStart(trimmed, whole, c, v)) return v;

  bool retry = false;
  bool fileFailure = false;
  if (c.qarn) {
    bool hasMarker = false;
    const std::string_view working = qarnWorkingText(trimmed, whole, &hasMarker);
    const EngineMessageText w(working);
    // Comes first among the Qarn tests, so a file that cannot be read is a file failure even if
    // the text also holds a connection phrase or the exit status is not zero. "Directory not
    // empty" is looked up in the whole text because it may stand behind the marker.
    if (w.contains("Permission denied") && w.contains("nbqarn") &&
        (w.contains("failed to stat") || w.contains("failed:") || w.containsCaseInsensitive("file name too long") ||
         whole.contains("failed: Directory not empty"))) {
      fileFailure = true;
    } else if (w.contains("account is under maintenance")) {
      v.reaction = ErrorReaction::Maintenance;
      return v;
    } else if (w.contains("unauthorized user")) {
      v.reaction = ErrorReaction::Unauthorized;
      v.specialErrorOnAccountMove = true;
      return v;
    } else if (any(w, {"@ERROR: protocol version mismatch", "error in file write"}) ||
               (w.contains("ERROR:") && w.contains("out of memory")) || w.containsCaseInsensitive("error in file IO")) {
      // These conditions are reported as file failures even after a non-zero exit, since this
      // branch is reached before the exit status is looked at.
      fileFailure = true;
    } else if (c.terminationStatus != 0 || any(w, {"nbqarn error:", "Operation timed out",
                                                   "nodename nor servname provided, or not known", "failed to connect",
                                                   "Connection refused"})) {
      // The run as a whole went wrong, but one of these phrases puts the blame on files or on a
      // stop signal, and then it is not repeated.
      if (any(w, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp",
                  "received SIGINT, SIGTERM, or SIGHUP"})) {
        fileFailure = true;
      } else {
        // A retry needs some text before the marker, no maintenance, no failed verification and no
        // marker. For example, exit status 10 with just "Connection refused" gives a retry; the
        // same text followed by the marker gives a file failure.
        retry = !working.empty() && !c.underMaintenance && !w.contains("failed verification -- update") && !hasMarker;
        if (retry && any(w, {"unauthorized user", "nodename nor servname provided, or not known",
                             "hostname nor servname provided, or not known"})) {
          v.specialErrorOnAccountMove = true;
        }
        fileFailure = !retry;
      }
    } else {
      fileFailure = true;
    }
  } else {
    // The rsync side reads the whole text, with no cut at a marker, and does not consult
    // underMaintenance. A failed run is retried unless a file phrase is found: "some files could
    // not be transferred" gives a file failure, while a bare "rsync error:" with an unlisted cause
    // gives a retry.
    if (c.terminationStatus != 0 || whole.contains("rsync error:")) {
      fileFailure = any(whole, {"failed: No such file or directory", "SFERROR", "IOERROR",
                                "some files could not be transferred", "mkstemp", "received SIGINT, SIGTERM, or SIGHUP",
                                "failed: Directory not empty"}) ||
                    whole.containsCaseInsensitive("file name too long");
      retry = !fileFailure;
      // A server name that no longer resolves is the account's move here too: the retry asks
      // where it went (and a tunnel is started again toward it).
      if (retry && any(whole, {"unauthorized user", "nodename nor servname provided, or not known",
                               "hostname nor servname provided, or not known"}))
        v.specialErrorOnAccountMove = true;
    } else {
      fileFailure = true;
    }
  }
  // Here the quota stops a retry for restores too, unlike in classifyEngineErrorFile. The
  // context's flag matters because the quota text may have come in an earlier chunk. An
  // account-move flag set above stays set.
  if (retry && (v.quotaExceeded || c.quotaExceeded)) {
    retry = false;
    fileFailure = true;
  }
  v.reaction = retry ? ErrorReaction::Retry : ErrorReaction::FileFailure;
  // A run that is to be repeated lists no failed files, so its caller gets only the reaction and
  // the flags.
  if (retry) return v;
  addFailedFiles(v, chunk);
  if (c.restore) addRestoreEntries(v, chunk, c.qarn);
  return v;
}

// Differs from classifyEngineError in the order of its tests, so a phrase added to one may need
// another place in the other. Each branch only settles `retry`, and whatever is not retried and
// has not returned early becomes FileFailure.
ErrorVerdict classifyEngineErrorFile(std::string_view text, const ErrorContext& c) {
  ErrorVerdict v;
  const std::string_view trimmed = trimLineEnds(text);
  const EngineMessageText whole(trimmed);
  if (classifyStart(trimmed, whole, c, v)) return v;

  bool retry = false;
  if (c.qarn) {
    bool hasMarker = false;
    const std::string_view working = qarnWorkingText(trimmed, whole, &hasMarker);
    const EngineMessageText w(working);
    if (w.contains("unauthorized user")) {
      v.reaction = ErrorReaction::Unauthorized;
      v.specialErrorOnAccountMove = true;
      return v;
    }
    // Only classifyStart and the unauthorised user come before this. A timeout therefore asks for
    // a retry even when the text also holds the marker, a maintenance notice or a denied file;
    // just the backup quota test near the end can still withdraw it.
    if (anyCaseInsensitive(w, {"Operation timed out", "Network is unreachable", "io timeout after", "Network is down"})) {
      retry = true;
    } else if (w.contains("Permission denied") && w.contains("failed to stat") && w.contains("nbqarn")) {
      retry = false;
    } else if (w.contains("account is under maintenance")) {
      v.reaction = ErrorReaction::Maintenance;
      return v;
    } else if (w.contains("@ERROR: protocol version mismatch") ||
               anyCaseInsensitive(w, {"file name too long", "error in file IO"}) ||
               any(w, {"Directory not empty", "skipping non-regular"})) {
      // These are conditions of single files or of the engines' protocol, so the exit status is
      // not consulted for them.
      retry = false;
    } else if ((c.terminationStatus == 0 && !any(w, {"nbqarn error:", "Operation timed out",
                                                     "nodename nor servname provided, or not known", "failed to connect",
                                                     "Connection refused"})) ||
               any(w, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp",
                       "received SIGINT, SIGTERM, or SIGHUP"})) {
      retry = false;
      // "No such file or directory" next to "mkdir" means that the folder to restore into could
      // not be made, which is a missing destination and not a missing source file.
      if (c.restore && w.contains("failed: No such file or directory") && w.contains("mkdir")) v.destinationNotFound = true;
    } else {
      // The same conditions as for a single chunk: some text before the marker, no marker, no
      // maintenance and no failed verification.
      retry = !working.empty() && !c.underMaintenance && !w.contains("failed verification -- update") && !hasMarker;
    }
    // Applies to both ways of reaching a retry, so a timeout whose text also reports a host name
    // that does not resolve is marked as well.
    if (retry && any(w, {"unauthorized user", "nodename nor servname provided, or not known",
                         "hostname nor servname provided, or not known"}))
      v.specialErrorOnAccountMove = true;
  } else {
    // A zero exit status alone is not enough; the text must also be free of both engines' error
    // lines. Past this test, anything that is not a known file phrase is retried.
    if (c.terminationStatus == 0 && !whole.contains("rsync error:") && !whole.contains("nbqarn error:")) {
      retry = false;
    } else if (any(whole, {"failed: No such file or directory", "Directory not empty", "SFERROR", "IOERROR",
                           "some files could not be transferred", "mkstemp", "received SIGINT, SIGTERM, or SIGHUP",
                           "skipping non-regular"}) ||
               whole.containsCaseInsensitive("file name too long")) {
      retry = false;
    } else {
      retry = true;
      if (any(whole, {"unauthorized user", "nodename nor servname provided, or not known",
                      "hostname nor servname provided, or not known"}))
        v.specialErrorOnAccountMove = true;
    }
  }
  // A backup over its quota is not run again: the same files would be refused again.
  if (retry && !c.restore && (v.quotaExceeded || c.quotaExceeded)) retry = false;
  v.reaction = retry ? ErrorReaction::Retry : ErrorReaction::FileFailure;
  if (retry) return v;
  addFailedFiles(v, text);
  // A run that ended before its lines were read still tells the restore's session log of them.
  if (c.restore) addRestoreEntries(v, text, c.qarn);
  return v;
}

// Each line passes through filters, and the counters are raised before the later ones: a line that
// yields no entry may still have set errorInTransfer and raised `failures`. Qarn lines are taken
// apart by layout, other engines' lines by a fixed prefix.
ErrorSummary summarizeErrors(std::string_view all, const SummaryContext& c) {
  ErrorSummary s;
  std::vector<std::string> skippedFiles;
  for (std::string_view line : splitLines(all)) {
    const EngineMessageText t(line);
    if (t.contains("failed verification -- update")) {
      static constexpr std::string_view kRetained = "failed verification -- update retained (will try again).";
      if (const std::size_t at = line.find(kRetained); at != std::string_view::npos) {
        // Joins what stands before and after the phrase, then drops the eight characters of
        // "WARNING:". "WARNING: a/b.txt failed verification -- update retained (will try again)."
        // leaves "a/b.txt" and the entry "Error:a/b.txt Reason: failed verification -- update
        // retained". Unless the line also holds an error phrase, it ends at the next filter and is
        // not counted in `failures`.
        std::string file = std::string(line.substr(0, at)) + std::string(line.substr(at + kRetained.size()));
        if (const std::size_t w = file.find("WARNING:"); w != std::string::npos) file.erase(w, 8);
        file = text::trim(file);
        ++s.verificationFailed;
        s.sessionEntries.push_back("Error:" + file + " Reason: failed verification -- update retained");
      }
    }
    // link_stat lines are left out even when they contain one of the listed phrases, so they reach
    // neither the counters nor the entries.
    const bool errorLine = (any(t, {"SFERROR", "[skipped-over limit]", "IOERROR", "mkstemp",
                                    "failed: No such file or directory", "error in file write", "Directory not empty",
                                    "skipping non-regular", "Error in transfer to device"}) ||
                            t.containsCaseInsensitive("file name too long")) &&
                           !t.contains("rsync: link_stat") && !t.contains("nbqarn: link_stat");
    if (!errorLine) continue;
    s.errorInTransfer = true;
    const bool longName = t.containsCaseInsensitive("file name too long");
    // Online, a missing file or an overlong name is not a failure; for Qarn lines it can raise
    // skippedCount further down instead. In a local backup or a restore such a line counts here,
    // and may count as skipped too.
    if (!c.online || !(longName || t.contains("No such file or directory") || t.contains("Path not Found"))) ++s.failures;

    if (!c.qarn) {
      // Nine characters are cut off next, and the length test keeps that cut within the line with
      // something left. `SFERROR "/a/b", denied` loses `SFERROR "` and splits at `",` into "/a/b"
      // and " denied".
      if (line.size() < 10) continue;
      const std::vector<std::string> parts = splitAt(line.substr(9), "\",");
      if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) continue;
      const std::string time = platform::utf16::toUpper(HVUtility::getSessionLogTime());
      s.sessionEntries.push_back("Info: [" + time + "] " + parts[0] + " " + parts[1]);
      s.onlineLogEntries.push_back("Error: [" + time + "] " + parts[0] + " " + parts[1]);
      continue;
    }
    // These flags decide both how the line is split and which piece holds the name, so the
    // branches below must agree with them.
    const bool writeError = t.startsWith("error in file write");
    const bool notEmpty = t.contains("Directory not empty");
    const bool deviceError = t.contains("Error in transfer to device :");
    const bool ioError = t.startsWith("IOERROR");
    // Other error lines, such as those with SFERROR or mkstemp, have been counted by now but get
    // no entry of their own.
    if (!(writeError || longName || notEmpty || deviceError || ioError)) continue;
    std::vector<std::string> parts = splitAt(line, ", :");
    // A single piece means that the ", :" layout was not used, so name and reason are put into
    // `parts` in another way.
    if (parts.size() == 1) {
      if (longName || notEmpty) {
        parts = {HVUtility::getQarnOutFileName(line), longName ? "file name too long" : "Directory not empty"};
      } else if (deviceError) {
        std::string rest(line);
        // Thirty is the length of the phrase with its colon and final space; "Error in transfer to
        // device : /a/b.txt" leaves "/a/b.txt".
        if (const std::size_t at = rest.find("Error in transfer to device : "); at != std::string::npos) rest.erase(at, 30);
        parts = {rest, "Error in transfer to device"};
      } else {
        // "error in file write for [/d/x.bin]" splits into the reason and then the name, while
        // "IOERROR [/a/b], reason" gives the name first. The choice of piece below follows from
        // this.
        parts = splitAt(line, writeError ? "for" : ", ");
      }
    }
    std::optional<std::string> file;
    if (longName || notEmpty) {
      file = parts[0];
    } else if (parts.size() >= 2) {
      // A device error's first piece is already the bare name; write and I/O errors still carry
      // theirs in brackets.
      file = deviceError ? std::optional<std::string>(parts[0]) : pathInBack(writeError ? parts[1] : parts[0]);
    }
    if (!file) continue;
    if (writeError) {
      const std::string reason = getErrorDescription(parts[0]);
      // The callback may be unset, and calling an empty std::function would throw. An unknown size
      // is shown as zero.
      const std::optional<std::uint64_t> size = c.sizeOf ? c.sizeOf(*file) : std::nullopt;
      const std::string sizeText = HVUtility::formatedFileSizeAsString(size.value_or(0));
      // The description names the limit this destination really has.
      const std::string described =
          c.destinationIsFat
              ? "The destination drive format is of FAT32, so it can backup files only up to 4 GB in size."
              : "The destination drive could not write the file (" +
                    (c.destinationFree ? HVUtility::formatedFileSizeAsString(*c.destinationFree) + " free on it"
                                       : std::string("its free space is unknown")) +
                    ").";
      s.sessionEntries.push_back("[Error] File: " + *file + ", " + reason + " File size: " + sizeText +
                                 " Description: " + described);
      // Write errors stop here: they get a session entry but enter neither the online log nor
      // failedFiles.
      continue;
    }
    if (parts.size() < 2) continue;
    const std::string reason = getErrorDescription(parts[1]);
    const std::string entry = NuberoOperationErrorTables::errorLogLine(*file, reason);
    // An exact comparison with getErrorDescription's results, leading space included. A missing
    // file goes to the error log alone, other failures to the session and online logs.
    const bool missing = reason == " Reason: No such file or directory" || reason == " Reason: Path not Found";
    if (missing) {
      s.errorLogEntries.push_back(entry);
    } else {
      s.sessionEntries.push_back(entry);
      s.onlineLogEntries.push_back(entry);
    }
    if (const std::string failed = fileOfEngineName(*file); !failed.empty() && failed.find('/') != std::string::npos &&
        std::find(s.failedFiles.begin(), s.failedFiles.end(), failed) == s.failedFiles.end())
      s.failedFiles.push_back(failed);
    // Online, each file is counted as skipped once however many lines name it; otherwise every
    // such line counts.
    if (missing || longName) {
      if (!c.online) {
        ++s.skippedCount;
      } else if (std::find(skippedFiles.begin(), skippedFiles.end(), *file) == skippedFiles.end()) {
        skippedFiles.push_back(*file);
        ++s.skippedCount;
      }
    }
  }
  // Cleared only after the loop, so without the caller's request the total is left alone whatever
  // was counted.
  if (!c.shouldDecreaseCount) s.skippedCount = 0;
  return s;
}

}  // namespace legacy

/*
 * Turns an auxiliary command's error text into one returned record and, through the delegate,
 * records for single lines. parseErrorWithOutput tries the critical table, then the network table,
 * then the lines one by one, and judges the text as a whole only when none of these recognised it.
 * errorModel_ is reset on every call and returned; the per-line parser fills a record of its own
 * that goes to the delegate alone. After a per-line match the returned type therefore stays 0, and
 * the details are in what the delegate received.
 */
#include "engine/NuberoUniversalErrorParserController.h"

#include "engine/NuberoOperationErrorTables.h"
#include "foundation/utility/HVUtility.h"

using T = NuberoOperationErrorTables;
using C = NuberoCoreOperationErrorParserController;

namespace {

bool anyCI(const EngineMessageText& t, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (t.containsCaseInsensitive(p)) return true;
  return false;
}

}  // namespace

// Without a delegate a per-line record is lost, while a record built in errorModel_ still reaches
// the caller as the return value.
void NuberoUniversalErrorParserController::report(const NuberoOperationErrorDataModel& record) {
  if (delegate_) delegate_->errorReceivedWithErrorData(record);
}

bool NuberoUniversalErrorParserController::containRetryErrors(const EngineMessageText& t) {
  // The transfer parser's phrases and one more, with the letters as the engine writes them.
  if (NuberoCoreOperationErrorParserController::containRetryErrors(t)) return true;
  return t.contains("timeout in data send/receive");
}

// One skip rule for both parsers of engine output.
bool NuberoUniversalErrorParserController::containFailureSkipErrors(const EngineMessageText& t) {
  return NuberoCoreOperationErrorParserController::containFailureSkipErrors(t);
}

// A match is written into errorModel_ itself, so the record reported here is the one
// parseErrorWithOutput then returns.
bool NuberoUniversalErrorParserController::handleCritialErrors(const EngineMessageText& t) {
  if (!T::classifyCriticalError(errorModel_, t)) return false;
  report(errorModel_);
  return true;
}

bool NuberoUniversalErrorParserController::handleNetworkErrors(const EngineMessageText& t) {
  if (!T::classifyNetworkError(errorModel_, t)) return false;
  report(errorModel_);
  return true;
}

std::optional<std::string> NuberoUniversalErrorParserController::getFileNameFromSkippingError(std::string_view line) {
  constexpr std::string_view kPrefix = "skipping non-regular file ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  if (rest.empty()) return std::nullopt;
  // The engine pads a short line with blanks after the closing quote; they are not the name's.
  const char closing = rest.front() == '[' ? ']' : rest.front();
  // Trimming stops at the closing character, so blanks inside the quotes stay part of the name: "a
  // " followed by three blanks loses those three and yields a with its own blank. The size test
  // keeps one character for back() to read.
  while (rest.size() > 1 && rest.back() != closing &&
         (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\r'))
    rest.remove_suffix(1);
  // A lone character cannot be both the opening and the closing mark, and size() - 2 would wrap
  // around for it.
  if (rest.size() < 2) return std::nullopt;
  return std::string(rest.substr(1, rest.size() - 2));
}

// Yields one group per reason found in the line. Several phrases in one line give several groups,
// which updateErrorFileData turns down, so the caller then describes the error with the line
// itself.
EngineErrorGroups NuberoUniversalErrorParserController::errorDictionary(const EngineMessageText& l) const {
  const bool tooLong = l.containsCaseInsensitive("file name too long");
  const bool f = l.startsWith("error in file write");
  const bool d = l.containsCaseInsensitive("Directory not empty") || l.containsCaseInsensitive("delete_file: rmdir");
  const bool a = l.containsCaseInsensitive("A file name with the same directory name already exists");
  const bool n = l.containsCaseInsensitive("No such file or directory");
  const bool s = l.containsCaseInsensitive("skipping non-regular");
  EngineErrorGroups groups;
  if (!l.startsWith("IOERROR") && !l.startsWith("SFERROR") && !(tooLong || f || d || a || n || s)) return groups;

  std::vector<std::string> parts = engineerrors::splitOutsideNames(l, ", :");
  if (parts.size() == 1) {
    // These separators are tried only when the first split left the line in one piece; the write
    // error is cut at "for" because its path follows that word.
    if (l.contains(" (in halvern), Reason:")) parts = engineerrors::splitOutsideNames(l, " (in halvern), Reason:");
    else if (f) parts = engineerrors::splitOutsideNames(l, "for");
    else parts = engineerrors::splitOutsideNames(l, ", ");
  }
  // Lines with one of these four phrases get a fixed reason further down; splitting them here too
  // would add a second group for the same error.
  if (!(tooLong || d || n || a) && parts.size() >= 2) {
    // A write error names its reason first and its path second; the other lines have them the
    // other way round.
    const std::string& pathText = f ? parts[1] : parts[0];
    const std::string& reasonText = f ? parts[0] : parts[1];
    if (std::optional<std::string> name = C::pathvalueForError(pathText))
      groups.push_back({reasonText.rfind("Reason:", 0) == 0 ? reasonText : "Reason:" + reasonText, *name,
                        std::nullopt, std::nullopt});
  }
  const std::string lineName = HVUtility::getQarnOutFileName(l.original());
  if (tooLong) {
    const std::string name = lineName.empty() ? HVUtility::getQarnOutSpecialFileName(l.original()) : lineName;
    groups.push_back({"Reason: file name too long", name, std::nullopt, std::nullopt});
  }
  if (d) groups.push_back({"Reason: A directory name with the same file name already exists", lineName, std::nullopt, std::nullopt});
  if (a) groups.push_back({"Reason: A file name with the same directory name already exists", lineName, std::nullopt, std::nullopt});
  if (n) groups.push_back({"Reason: File / Folder does not exist", lineName, std::nullopt, std::nullopt});
  // The name lookup wants its phrase at the very start of the line, in lower case; otherwise the
  // group is kept with an empty name.
  if (s) groups.push_back({"Reason: skipping non-regular file", getFileNameFromSkippingError(l.original()).value_or(""),
                           std::nullopt, std::nullopt});
  return groups;
}

std::optional<std::string> NuberoUniversalErrorParserController::updateErrorFileData(const EngineErrorGroups& g) {
  // Only a single group gives an unambiguous name and reason; none or several leave the text to
  // the caller.
  if (g.size() != 1) return std::nullopt;
  const EngineErrorGroup& first = g.front();
  if (HVUtility::isStringContainsKeyStringCaseInsesitive(first.reason, "error in file write"))
    return engineerrors::fat32Description(first.name, first.reason);
  return T::errorLogLine(first.name, first.reason);
}

// Builds and reports the record of one line. The result tells whether one of the listed phrases
// occurred, not whether something was reported: the else branch may report a record and still
// return false.
bool NuberoUniversalErrorParserController::parseFailureSkipErrorsAndUpdateErrorLogs(const EngineMessageText& l) {
  NuberoOperationErrorDataModel r;
  bool answer = false;
  if (anyCI(l, {"SFERROR", "IOERROR", "mkstemp", "Directory not empty", "error in file write",
                "A file name with the same directory name already exists", "file name too long",
                "delete_file: rmdir", "No such file or directory", "Path not Found", "skipping non-regular"})) {
    const EngineErrorGroups g = errorDictionary(l);
    r.errorDescription = updateErrorFileData(g).value_or("");
    // With several groups the name comes from the last one, though the description falls back to
    // the whole line.
    if (!g.empty()) r.errorFileName = g.back().name;
    if (r.errorDescription.empty()) r.errorDescription = l.original();
    r.FailureType = T::kFailurePerFile;
    if (l.containsCaseInsensitive("Path not Found")) r.errorCode = T::kPathNotFound;
    else if (l.containsCaseInsensitive("No such file or directory")) r.errorCode = T::kFileDoesNotExist;
    if (r.errorCode != 0 && delegate_) {
      // Only a delegate that answers false turns a missing file or path into a skip; no answer or
      // true keeps it a per-file failure.
      const std::optional<bool> notify = delegate_->notifySpecialFailureState();
      if (notify && !*notify) r.FailureType = T::kFailureSkip;
    }
    answer = true;
  } else {
    T::errorDescriptionForKnownErrors(r, l);
  }
  // A line that says nothing (no type, code or reason) makes no record.
  if (r.FailureType != 0 || r.errorCode != 0 || !r.errorDescription.empty()) report(r);
  return answer;
}

bool NuberoUniversalErrorParserController::parseKnownErrorString(const EngineMessageText& text) {
  bool recognised = false;
  for (const EngineMessageText& line : text.lines()) {
    // A stop set while a record is being reported takes effect before the next line; what was
    // recognised until then still counts.
    if (shouldStopParsing_) return recognised;
    if (line.containsCaseInsensitive("nbqarn:(Directory) A file name with the same directory name already exists")) {
      // Counts as recognised without a record, so this line alone does not make the whole text
      // fail later.
      recognised = true;
      continue;
    }
    if (line.containsCaseInsensitive("file name too long")) {
      const std::optional<std::string> p = C::pathvalueForError(line.original());
      // A too long name that belongs to a directory is passed over: no record, and recognised
      // stays as it was.
      if (p && HVUtility::isDirectory(*p)) continue;
    }
    if (parseFailureSkipErrorsAndUpdateErrorLogs(line)) recognised = true;
    // These phrases settle the text even where the per-line parser returned false, as it does for
    // a line with only "Permission denied"; otherwise the whole text would be classified once more
    // below.
    if (anyCI(line, {"file name too long", "No such file or directory", "Path not Found", "not a file",
                     "Permission denied", "operation not permitted"}) ||
        (line.containsCaseInsensitive("write failed on") && line.containsCaseInsensitive("nbqarn")) ||
        (line.containsCaseInsensitive("nbqarn error") && line.containsCaseInsensitive("error in file IO")) ||
        (line.containsCaseInsensitive("ERROR:") && line.containsCaseInsensitive("out of memory")))
      recognised = true;
  }
  return recognised;
}

NuberoOperationErrorDataModel NuberoUniversalErrorParserController::parseErrorWithOutput(std::string_view text) {
  errorModel_ = NuberoOperationErrorDataModel{};
  const std::optional<std::string> filtered = C::filteredErrorStringWithoutSpace(text);
  if (!filtered || shouldStopParsing_) return errorModel_;
  const EngineMessageText t(*filtered);
  // Critical errors are looked for before the skip messages are filtered out, the network errors
  // and everything later only after.
  if (handleCritialErrors(t)) return errorModel_;
  const EngineMessageText s = C::filterSkipMessageString(t);
  if (handleNetworkErrors(s)) return errorModel_;
  if (parseKnownErrorString(s)) return errorModel_;
  // A skip phrase outweighs a retry phrase: text holding both fails per file instead of being
  // offered for another run.
  if (!containRetryErrors(s) || containFailureSkipErrors(s)) {
    errorModel_.errorDescription = s.original();
    errorModel_.FailureType = T::kFailurePerFile;
    report(errorModel_);
    return errorModel_;
  }
  // These endings return type 0 and report nothing, although the text matched a retry phrase.
  if (s.empty() || s.contains("failed verification -- update") || s.contains("some files could not be transferred"))
    return errorModel_;
  errorModel_.FailureType = T::kFailureRetry;
  report(errorModel_);
  return errorModel_;
}

/*
 * Turns the text a transfer engine prints about its errors into error records and hands them to
 * the operation's delegate. A piece of text goes through tests in a fixed order: critical errors,
 * network errors, a pass over its lines for per-file failures, and last a fallback that makes one
 * record for the whole text, either a failure or a retry. Link runs take the same path, but their
 * fallback reads the text again line by line and gathers failed links into batches. The controller
 * keeps one shared record and a cached account kind, both reset for each piece, and a list of
 * failed links that is flushed at the end of that second reading.
 */
#include "engine/NuberoCoreOperationErrorParserController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoOperationErrorTables.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/SafeFile.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

using T = NuberoOperationErrorTables;

namespace engineerrors {

// Counts UTF-16 units from UTF-8 bytes without converting: continuation bytes add nothing, and a
// lead byte from 0xF0 up stands for a surrogate pair. So "é" (two bytes) counts 1 and a four-byte
// emoji counts 2.
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Uses lstat, so a symbolic link is not followed. An empty path, a missing file or anything but a
// regular file is formatted as size 0.
std::string sizeTextOfFile(const std::string& path) {
  struct stat st {};
  std::uint64_t size = 0;
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return HVUtility::formatedFileSizeAsString(size);
}

// The name is printed and also used as the path to measure, so the size is non-zero only when it
// is the file's real path on this machine.
std::string fat32Description(std::string_view name, std::string_view reason) {
  return "[Error] [" + platform::utf16::toUpper(HVUtility::getSessionLogTime()) + "] File: " + std::string(name) +
         ", " + std::string(reason) + "  File size: " + sizeTextOfFile(std::string(name)) +
         " Description: The destination drive format is of FAT32, so it can backup files only up to 4 GB in size.";
}

// Returns at least one part: without the separator it is the whole line, and a separator at the
// very end adds an empty last part. The positions from line.find cut original(), so both must
// count the same bytes. The separator must not be empty, because the search moves forward by its
// length.
std::vector<std::string> splitOutsideNames(const EngineMessageText& line, std::string_view separator) {
  std::vector<std::string> parts;
  const std::string& o = line.original();
  std::size_t b = 0;
  for (std::size_t at = line.find(separator); at != std::string::npos; at = line.find(separator, b)) {
    parts.push_back(o.substr(b, at - b));
    b = at + separator.size();
  }
  parts.push_back(o.substr(b));
  return parts;
}

// Gives one part when the separator is absent, otherwise exactly two: "a, b, c" cut at ", " gives
// "a, b" and "c".
std::vector<std::string> splitAtLastOutsideNames(const EngineMessageText& line, std::string_view separator) {
  const std::size_t at = line.rfind(separator);
  if (at == std::string::npos) return {line.original()};
  return {line.original().substr(0, at), line.original().substr(at + separator.size())};
}

}  // namespace engineerrors

namespace {

using engineerrors::splitAtLastOutsideNames;
using engineerrors::splitOutsideNames;

// rsync's line for a file the server's daemon would not receive (its "exclude" or "refuse" rules):
// ERROR: daemon refused to receive file "<name below the transfer's root>". The name, as the
// run's paths are written (from "/"); none for other lines.
std::optional<std::string> fileRefusedByServer(const EngineMessageText& line) {
  const std::string& text = line.original();
  const std::size_t at = text.find("daemon refused to receive");
  if (at == std::string::npos) return std::nullopt;
  // The name runs from the first quote after the phrase to the last quote of the line, so quotes
  // inside the name stay part of it.
  const std::size_t open = text.find('"', at), close = text.rfind('"');
  // Also turns away an empty pair of quotes, which keeps name.front() below valid. A line ending
  // in "docs/a.txt" in quotes gives /docs/a.txt.
  if (open == std::string::npos || close <= open + 1) return std::nullopt;
  std::string name = text.substr(open + 1, close - open - 1);
  if (name.front() != '/') name.insert(name.begin(), '/');
  return name;
}

// The summary rsync closes a run with when some files were not transferred (code 23) or vanished
// (code 24): the connection held, so it is no reason to run again.
bool isPartialTransferSummary(const EngineMessageText& t) {
  return t.contains("some files/attrs were not transferred") ||
         t.contains("some files vanished before they could be transferred") || t.contains("(code 23)") ||
         t.contains("(code 24)");
}

bool anyCI(const EngineMessageText& t, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (t.containsCaseInsensitive(p)) return true;
  return false;
}

// Decides whether a line is parsed as a per-file failure or goes to fillOtherLineRecord. It lets
// through more than the group builders do: a line with just "mkstemp" or "Path not Found" passes
// here but may yield no group, and its record then carries the whole line as description.
bool isFailureLine(const EngineMessageText& l) {
  return anyCI(l, {"SFERROR", "IOERROR", "mkstemp", "Directory not empty", "error in file write",
                   "A file name with the same directory name already exists", "file name too long",
                   "delete_file: rmdir", "No such file or directory", "Path not Found", "skipping non-regular"}) ||
         (l.containsCaseInsensitive("write failed on") && l.containsCaseInsensitive("file too large"));
}

// Splits at the separator of the line's reason: ", :", " (in halvern), Reason:", "for" after an
// "error in file write" start, else the last ", ".
std::vector<std::string> reasonParts(const EngineMessageText& line, bool f, bool splitEveryComma) {
  std::vector<std::string> parts = splitOutsideNames(line, ", :");
  // One part means that the separator was not there, so any other count settles the split and the
  // later separators are not tried.
  if (parts.size() != 1) return parts;
  if (line.contains(" (in halvern), Reason:")) return splitOutsideNames(line, " (in halvern), Reason:");
  if (f) return splitOutsideNames(line, "for");
  if (splitEveryComma) return splitOutsideNames(line, ", ");
  return splitAtLastOutsideNames(line, ", ");
}

// The rfind from position 0 is a starts-with test, so a reason that already begins with the prefix
// does not get it twice.
std::string withReasonPrefix(const std::string& reason) {
  return reason.rfind("Reason:", 0) == 0 ? reason : "Reason:" + reason;
}

// The name of an "invalid entry" or link line: before the last ":" (a name may hold ":"), and the
// "$"-fields after it.
void splitLinkName(std::string_view v, std::string& name, std::vector<std::string>& fields) {
  // For "a:b:x$y" the name is "a:b" and the fields are "x" and "y". Without a colon the whole text
  // is the name and the fields are left empty; the clear also drops what an earlier call put
  // there.
  const std::size_t colon = v.rfind(':');
  name.assign(colon == std::string_view::npos ? v : v.substr(0, colon));
  fields.clear();
  if (colon == std::string_view::npos) return;
  fields = platform::text::split(v.substr(colon + 1), "$");
}

// A property list in a user's home, read as root: no link followed, no FIFO or device opened, at
// most 8 MiB.
std::optional<platform::Value> readUserPlist(const std::string& path) {
  // release() hands the descriptor to this function, so every way out after the check below has to
  // pass the close.
  const int fd = platform::safefile::openForReading(path).release();
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  // The checks run on the open descriptor and not on the path, so the file that is measured is the
  // one that is read, even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 8 * 1024 * 1024;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, hence the loop. End of file or an error ends
    // it, and what arrived so far is still parsed.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cuts the buffer to the bytes really read, so a file that shrank after the fstat leaves no
    // run of zero bytes at the end.
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return platform::plist::parse(bytes);
}

}  // namespace

long NuberoCoreOperationErrorParserDelegate::accountKind() const { return UserDS::userDsObject().typeOfUser(userName()); }

void NuberoCoreOperationErrorParserDelegate::interactiveTrace(const std::string& line) const {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

// Returns the strings of the user's backup-set list for the current kind of operation. A rejected
// name, an unknown home, an operation without a list and an unreadable file all give an empty
// result, which backupSetCheck takes as nothing to match.
std::vector<std::string> NuberoCoreOperationErrorParserDelegate::backupSetEntriesForDedupCheck() const {
  // Both names become parts of a path root reads: one plain path component each.
  const std::string profile = profileName();
  const std::string user = userName();
  if (!platform::text::isSafePathComponent(profile) || !platform::text::isSafePathComponent(user)) return {};
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home || home->empty()) return {};
  const int type = engineOperationType();
  const int detailed = engineOperationDetailedType();
  // Type 0 has a list for detailed types 0 and 1, and type 1 has one whatever its detailed type.
  // Other combinations return before any file is opened.
  std::string key;
  if (type == 0 && detailed == 0) key = "BackupsetPath";
  else if (type == 1) key = "LocalBackupsetPath";
  else if (type == 0 && detailed == 1) key = "NetworkBackupsetPath";
  else return {};
  // The text found under the key is a pattern that is filled with the home folder first and the
  // user name second.
  const auto list =
      readUserPlist(platform::text::standardizePath(platform::text::format(HVLocalizedString(key), {*home, user})));
  std::vector<std::string> entries;
  if (list)
    for (const platform::Value& e : list->asArray())
      if (e.isString()) entries.push_back(e.asString());
  return entries;
}

// The operation type is the index into the table. Without a delegate, or with a type outside 0 to
// 3, the name is empty and trace lines start with "[]".
std::string NuberoCoreOperationErrorParserController::engineTypeName() const {
  static const std::array<const char*, 4> names{"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  const int t = opDelegate_ ? opDelegate_->engineOperationType() : -1;
  return t >= 0 && t < 4 ? names[static_cast<std::size_t>(t)] : "";
}

// Asks the delegate once and keeps the answer, because parsing needs it for line after line.
// parsePiece clears it, so a change of user takes effect with the next piece.
long NuberoCoreOperationErrorParserController::accountKind() const {
  if (!accountKind_) accountKind_ = opDelegate_ ? opDelegate_->accountKind() : 0;
  return *accountKind_;
}

void NuberoCoreOperationErrorParserController::report(const NuberoOperationErrorDataModel& record) {
  if (opDelegate_) opDelegate_->errorParserDidReceiveErrorForFileData(record);
}

void NuberoCoreOperationErrorParserController::trace(const std::string& line) const {
  if (opDelegate_) opDelegate_->interactiveTrace(line);
}

// Trims line breaks at both ends but keeps spaces and inner breaks: "\r\n a b \n" becomes " a b ".
// Text made of nothing but line breaks gives no value, and parsePiece then stops.
std::optional<std::string> NuberoCoreOperationErrorParserController::filteredErrorStringWithoutSpace(std::string_view t) {
  const std::size_t b = t.find_first_not_of("\n\r");
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t e = t.find_last_not_of("\n\r");
  return std::string(t.substr(b, e - b + 1));
}

EngineMessageText NuberoCoreOperationErrorParserController::filterSkipMessageString(const EngineMessageText& t) {
  if (!t.containsCaseInsensitive("some files could not be transferred")) return t;
  // Keeps what stands before the engine's closing summary. If the text begins with that summary
  // the result is empty, which parsePiece allows for before it asks for a retry; if the exact
  // phrase is not found, the text stays whole.
  const std::size_t at = t.find("nbqarn error: some files could not be transferred");
  return at == std::string::npos ? t : t.prefix(at);
}

// Matters in parsePiece when the status is 0: a match then keeps the text from being reported as a
// plain failure and lets it fall through to the retry.
bool NuberoCoreOperationErrorParserController::containRetryErrors(const EngineMessageText& t) {
  for (std::string_view p : {"nbqarn error", "Operation timed out", "nodename nor servname provided, or not known",
                             "hostname nor servname provided, or not known", "failed to connect", "connection refused",
                             "software caused connection abort"})
    if (t.contains(p)) return true;
  return false;
}

// A match makes parsePiece treat the text as a failure whatever the exit status, ahead of a retry.
bool NuberoCoreOperationErrorParserController::containFailureSkipErrors(const EngineMessageText& t) {
  if (t.containsCaseInsensitive("file name too long")) return true;
  for (std::string_view p : {"No such file or directory", "SFERROR", "IOERROR", "mkstemp", "Directory not empty",
                             "A file name with the same directory name already exists"})
    if (t.contains(p)) return true;
  return false;
}

// The classifier fills errorModel_ itself and the same object is reported, so the model has to be
// reset before each piece, as parsePiece does.
bool NuberoCoreOperationErrorParserController::handleCritialErrors(const EngineMessageText& t) {
  if (!T::classifyCriticalError(errorModel_, t)) return false;
  report(errorModel_);
  return true;
}

bool NuberoCoreOperationErrorParserController::handleNetworkErrors(const EngineMessageText& t) {
  if (!T::classifyNetworkError(errorModel_, t)) return false;
  report(errorModel_);
  return true;
}

// Takes the text from the first "[" to the last "]", so brackets in a name survive: "x [a[1].txt]
// y" gives "a[1].txt". An empty pair gives an empty string, which is not the same as no value.
std::optional<std::string> NuberoCoreOperationErrorParserController::pathvalueForError(std::string_view t) {
  const std::size_t open = t.find('[');
  if (open != std::string_view::npos) {
    const std::size_t close = t.rfind(']');
    if (close != std::string_view::npos && close > open) return std::string(t.substr(open + 1, close - open - 1));
  }
  // Reached when there is no usable pair of brackets. Just the seven letters are cut, so "SFERROR
  // /a" gives " /a" with its leading space.
  if (t.substr(0, 7) == "SFERROR") return std::string(t.substr(7));
  return std::nullopt;
}

std::string NuberoCoreOperationErrorParserController::removeUnwantedChars(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != '[' && c != ']') out.push_back(c);
  return out;
}

// Callers look for exactly three pieces, a name followed by two more values: "[/a$$$x$$$y]" gives
// "/a", "x" and "y". Any other count means that the text is taken as a bare name.
std::vector<std::string> NuberoCoreOperationErrorParserController::getArrayOfChecksumWithFileName(std::string_view t) {
  return platform::text::split(removeUnwantedChars(t), "$$$");
}

// Builds the reason and name groups for one line. A line may match several phrases and then gives
// several groups, in the order of the tests below.
EngineErrorGroups NuberoCoreOperationErrorParserController::errorDictionary(const EngineMessageText& l) const {
  const bool tooLong = l.containsCaseInsensitive("file name too long");
  const bool w = l.containsCaseInsensitive("write failed on") && l.containsCaseInsensitive("file too large");
  const bool f = l.startsWith("error in file write");
  const bool d = l.containsCaseInsensitive("Directory not empty") || l.containsCaseInsensitive("delete_file: rmdir");
  const bool a = l.containsCaseInsensitive("A file name with the same directory name already exists");
  const bool n = l.containsCaseInsensitive("No such file or directory");
  const bool s = l.containsCaseInsensitive("skipping non-regular");
  EngineErrorGroups groups;
  if (!l.startsWith("IOERROR") && !l.startsWith("SFERROR") && !(tooLong || w || f || d || a || n || s)) return groups;

  const std::vector<std::string> parts = reasonParts(l, f, false);
  // These four cases add a group with a fixed reason further down, so they are kept out here to
  // avoid a second group for the same fault.
  if (!(tooLong || d || n || a) && parts.size() >= 2) {
    // An "error in file write" line states the reason first and the path after "for"; other lines
    // put the path first.
    const std::string& pathText = f ? parts[1] : parts[0];
    const std::string& reasonText = f ? parts[0] : parts[1];
    if (std::optional<std::string> name = pathvalueForError(pathText)) {
      std::vector<std::string> pieces = getArrayOfChecksumWithFileName(*name);
      // This flow keeps the name alone and drops the two values after it; errorDictionaryDedupFlow
      // carries them on.
      if (pieces.size() == 3) *name = pieces[0];
      groups.push_back({withReasonPrefix(reasonText), *name, std::nullopt, std::nullopt});
    }
  }

  const std::string lineName = HVUtility::getQarnOutFileName(l.original());
  const std::vector<std::string> pieces = getArrayOfChecksumWithFileName(lineName);
  const std::string cleaned = pieces.size() == 3 ? pieces[0] : removeUnwantedChars(lineName);
  // An empty name is traced, but the branches that call this still add their group, with the empty
  // name in it.
  auto plainFailureTrace = [&] {
    if (cleaned.empty()) trace("File parsing failure for: " + l.original() + " ");
  };
  if (tooLong) {
    std::string name = cleaned;
    // The special extraction is a second attempt. The trace is written before its result is looked
    // at, so it appears even when this attempt finds a name.
    if (name.empty()) {
      name = HVUtility::getQarnOutSpecialFileName(l.original());
      trace("File parsing failure for: " + l.original() + "  so trying special parsing");
    }
    groups.push_back({"Reason: file name too long", name, std::nullopt, std::nullopt});
  }
  if (w) {
    plainFailureTrace();
    groups.push_back({"Reason: Write failed. File too large", cleaned, std::nullopt, std::nullopt});
  }
  if (d) {
    plainFailureTrace();
    groups.push_back({"Reason: A directory name with the same file name already exists", cleaned, std::nullopt, std::nullopt});
  }
  if (a) groups.push_back({"Reason: A file name with the same directory name already exists", cleaned, std::nullopt, std::nullopt});
  if (n) {
    plainFailureTrace();
    groups.push_back({"Reason: File / Folder does not exist", cleaned, std::nullopt, std::nullopt});
  }
  if (s) groups.push_back({"Reason: skipping non-regular file", cleaned, std::nullopt, std::nullopt});
  return groups;
}

// Works like errorDictionary, but keeps the two values that follow a name so the record can carry
// a seek ID and a checksum.
EngineErrorGroups NuberoCoreOperationErrorParserController::errorDictionaryDedupFlow(const EngineMessageText& l) const {
  EngineErrorGroups groups;
  if (l.containsCaseInsensitive("invalid entry found in --files-from file")) {
    const std::string v = pathvalueForError(l.original()).value_or("");
    std::string name;
    std::vector<std::string> fields;
    splitLinkName(v, name, fields);
    // Missing fields become empty strings and not absent values, so both optional members of this
    // group are set and the caller can read them.
    groups.push_back({"Reason:Invalid entry found", name, fields.empty() ? "" : fields.back(),
                      fields.empty() ? "" : fields.front()});
    return groups;
  }
  const bool tooLong = l.containsCaseInsensitive("file name too long");
  const bool w = l.containsCaseInsensitive("write failed on") && l.containsCaseInsensitive("file too large");
  const bool f = l.startsWith("error in file write");
  const bool d = l.containsCaseInsensitive("Directory not empty") || l.containsCaseInsensitive("delete_file: rmdir");
  const bool a = l.containsCaseInsensitive("A file name with the same directory name already exists");
  const bool n = l.containsCaseInsensitive("No such file or directory");
  const bool s = l.containsCaseInsensitive("skipping non-regular");
  if (!l.startsWith("IOERROR") && !l.startsWith("SFERROR") && !(tooLong || w || f || d || a || n || s)) return groups;

  const std::vector<std::string> parts = reasonParts(l, f, false);
  if (!(tooLong || d || n || a) && parts.size() >= 2) {
    const std::string& pathText = f ? parts[1] : parts[0];
    const std::string& reasonText = f ? parts[0] : parts[1];
    if (std::optional<std::string> name = pathvalueForError(pathText)) {
      const std::vector<std::string> p = platform::text::split(*name, "$$$");
      if (p.size() == 3) groups.push_back({withReasonPrefix(reasonText), p[0], p[1], p[2]});
      else groups.push_back({withReasonPrefix(reasonText), *name, std::nullopt, std::nullopt});
    }
  }

  std::string lineName = HVUtility::getQarnOutFileName(l.original());
  std::vector<std::string> p = getArrayOfChecksumWithFileName(lineName);
  // Holds lineName and p by reference. The branch for long names may replace both, and the groups
  // built after it on the same line then use the new values.
  auto group = [&](const char* reason) -> EngineErrorGroup {
    if (p.size() == 3) return {reason, p[0], p[1], p[2]};
    return {reason, removeUnwantedChars(lineName), std::nullopt, std::nullopt};
  };
  // Handled before the branch for long names, so it works with the first extraction of the name,
  // and its group carries a reason and a name only.
  if (w) {
    const std::string cleaned = p.size() == 3 ? p[0] : removeUnwantedChars(lineName);
    if (cleaned.empty()) trace("File parsing failure for: " + l.original() + " ");
    groups.push_back({"Reason: Write failed. File too large", cleaned, std::nullopt, std::nullopt});
  }
  if (tooLong) {
    if (lineName.empty()) {
      lineName = HVUtility::getQarnOutSpecialFileName(l.original());
      p = getArrayOfChecksumWithFileName(lineName);
      trace("File parsing failure for: " + l.original() + "  so trying special parsing");
    }
    groups.push_back(group("Reason: file name too long"));
  }
  if (d) {
    if (lineName.empty()) trace("File parsing failure for: " + l.original() + " ");
    groups.push_back(group("Reason: A directory name with the same file name already exists"));
  }
  if (a) groups.push_back(group("Reason: A file name with the same directory name already exists"));
  // Unlike the other reasons, a line without a name adds no group here, just a trace. If no other
  // group exists, the caller falls back to the whole line as description.
  if (n) {
    if (p.size() == 3) groups.push_back(group("Reason: File / Folder does not exist"));
    else if (lineName.empty()) trace("File parsing failure for: " + l.original() + " ");
    else groups.push_back(group("Reason: File / Folder does not exist"));
  }
  if (s) groups.push_back(group("Reason: skipping non-regular file"));
  return groups;
}

// Makes the log text from the first group, or nothing when the item total is neither 2 nor 4. An
// empty list totals 0 and returns here, which is what makes g.front() below valid.
std::optional<std::string> NuberoCoreOperationErrorParserController::updateErrorFileData(const EngineErrorGroups& g) {
  std::size_t items = 0;
  for (const EngineErrorGroup& e : g) items += e.items();
  if (items != 2 && items != 4) return std::nullopt;
  const EngineErrorGroup& first = g.front();
  // A write error gets the longer text with the size of the file, measured at this moment; other
  // reasons get the usual log line.
  if (HVUtility::isStringContainsKeyStringCaseInsesitive(first.reason, "error in file write"))
    return engineerrors::fat32Description(first.name, first.reason);
  return T::errorLogLine(first.name, first.reason);
}

// Cuts the file name out of a line about a retained update. With account kind 0, "WARNING:
// docs/a.txt failed verification -- update retained" gives "docs/a.txt".
void NuberoCoreOperationErrorParserController::fillUpdateRetainedRecord(NuberoOperationErrorDataModel& r,
                                                                        const EngineMessageText& l) const {
  const std::string_view sep = accountKind() != 0 ? "ERROR: " : "WARNING: ";
  std::string piece = l.original();
  // Takes what follows the last marker, and leaves the line whole if there is none. The
  // lower-cased copy below is used just to find a position that then cuts piece itself, so
  // asciiLower has to keep byte offsets.
  if (const std::size_t at = l.rfind(sep); at != std::string::npos) piece = piece.substr(at + sep.size());
  // The name ends where the engine's message begins (" ... update retained." or "(will try again)").
  if (const std::size_t at = asciiLower(piece).find(" failed verification -- update"); at != std::string::npos)
    piece.resize(at);
  const std::string root = opDelegate_ ? opDelegate_->serverRoot() : std::string();
  // An empty root must be left out: the text to cut would be a lone "/", and every slash in the
  // name would go.
  if (!root.empty()) {
    // One pass: a cut that forms again behind a removed one is removed too, as an erase-and-search
    // loop would, without its cost per match.
    const std::string cut = "/" + root;
    // With the root "abc", "/abc/docs/a.txt" becomes "/docs/a.txt". Near the end of piece, compare
    // clamps its length, so a tail shorter than the cut just does not match.
    std::string kept;
    kept.reserve(piece.size());
    for (std::size_t at = 0; at < piece.size();) {
      if (piece.compare(at, cut.size(), cut) == 0) at += cut.size();
      else kept.push_back(piece[at++]);
    }
    piece = std::move(kept);
  }
  piece.erase(std::remove(piece.begin(), piece.end(), '\n'), piece.end());
  if (std::vector<std::string> p = getArrayOfChecksumWithFileName(piece); p.size() == 3) piece = p[0];
  r.errorFileName = piece;
  r.errorDescription = T::errorLogLine(piece, "Reason: update retained");
  r.FailureType = T::kFailurePerFile;
  r.errorCode = T::kUpdateRetained;
}

// Returns true for a retained update only. A known error may still fill the record, which the
// caller reports, but the false answer means that the line is not yet counted as recognised.
bool NuberoCoreOperationErrorParserController::fillOtherLineRecord(NuberoOperationErrorDataModel& r,
                                                                   const EngineMessageText& l) const {
  if (l.containsCaseInsensitive("failed verification -- update")) {
    fillUpdateRetainedRecord(r, l);
    return true;
  }
  T::errorDescriptionForKnownErrors(r, l);
  return false;
}

void NuberoCoreOperationErrorParserController::reportUnlessEmpty(const NuberoOperationErrorDataModel& r) {
  // A line that says nothing (no type, code or reason) makes no record.
  if (r.FailureType != 0 || r.errorCode != 0 || !r.errorDescription.empty()) report(r);
}

// Handles one line for the flow without seek IDs and sends at most one record. The answer tells
// parseKnownErrorString whether the line was recognised, not whether a record went out.
bool NuberoCoreOperationErrorParserController::parseFailureSkipErrorsAndUpdateErrorLogs(const EngineMessageText& l) {
  NuberoOperationErrorDataModel r;
  bool answer = false;
  if (isFailureLine(l)) {
    const EngineErrorGroups g = errorDictionary(l);
    r.errorDescription = updateErrorFileData(g).value_or("");
    if (!g.empty()) r.errorFileName = g.back().name;
    // Covers lines that gave no groups or an item total that updateErrorFileData does not accept,
    // so a failure line does not go out without a reason.
    if (r.errorDescription.empty()) r.errorDescription = l.original();
    r.FailureType = T::kFailurePerFile;
    // Missing paths move from a per-file failure to a skip. "Path not Found" is tested first and
    // wins if a line holds both phrases.
    if (l.containsCaseInsensitive("Path not Found")) {
      r.errorCode = T::kPathNotFound;
      r.FailureType = T::kFailureSkip;
    } else if (l.containsCaseInsensitive("No such file or directory")) {
      r.errorCode = T::kFileDoesNotExist;
      r.FailureType = T::kFailureSkip;
    }
    answer = true;
  } else {
    answer = fillOtherLineRecord(r, l);
  }
  reportUnlessEmpty(r);
  return answer;
}

// May turn the failure of a missing path into a skip, and changes nothing else in the record. The
// cheap tests on the line come first because asking the delegate for the entries can mean reading
// a file.
void NuberoCoreOperationErrorParserController::backupSetCheck(NuberoOperationErrorDataModel& r,
                                                              const EngineMessageText& l) const {
  if (!opDelegate_) return;
  const bool missing = l.containsCaseInsensitive("Path not Found") || l.containsCaseInsensitive("No such file or directory");
  if (!missing) return;
  const std::optional<std::string> value = pathvalueForError(l.original());
  if (!value) return;
  // Drops the values after the name: "/data/a.txt$$$x$$$y" becomes "/data/a.txt". Without "$$$",
  // find gives npos and substr keeps everything.
  const std::string p = value->substr(0, value->find("$$$"));
  for (const std::string& e : opDelegate_->backupSetEntriesForDedupCheck()) {
    // Gone below a backup-set entry: the whole entry may be gone, so the item is passed over.
    if (e.empty() || p == e) continue;
    // The closing slash makes the match stop at a folder boundary: the entry "/data" covers
    // "/data/a.txt" but not "/data2/a.txt". The test for an empty entry above keeps e.back()
    // valid.
    const std::string folder = e.back() == '/' ? e : e + "/";
    if (p.compare(0, folder.size(), folder) == 0) r.FailureType = T::kFailureSkip;
  }
}

bool NuberoCoreOperationErrorParserController::parseFailureSkipErrorsAndUpdateErrorLogsDedupFlow(
    const EngineMessageText& l) {
  NuberoOperationErrorDataModel r;
  bool answer = false;
  if (isFailureLine(l) || l.containsCaseInsensitive("invalid entry found in --files-from file")) {
    const EngineErrorGroups g = errorDictionaryDedupFlow(l);
    r.errorDescription = updateErrorFileData(g).value_or("");
    if (!g.empty()) r.errorFileName = g.back().name;
    // Four items mean that seekID and checksum are both set, so the dereferences below depend on
    // this test.
    if (g.size() == 1 && g.front().items() == 4) {
      r.errorFileName = g.front().name;
      r.errorCompleteSeekID = *g.front().seekID;
      r.errorChecksum = *g.front().checksum;
      // A value of two characters just leads to a trace; the record is still filled and reported.
      if (r.errorChecksum.size() == 2 || r.errorCompleteSeekID.size() == 2)
        trace("CHECKSUM-ERROR: Parsed error file path : " + l.original());
    } else {
      trace("PARSER-ERROR: parsed failed for filePath: " + l.original() + " ---- Inside parseFailureSkipErrors");
    }
    if (r.errorDescription.empty()) r.errorDescription = l.original();
    r.FailureType = T::kFailurePerFile;
    if (l.containsCaseInsensitive("Path not Found")) r.errorCode = T::kPathNotFound;
    else if (l.containsCaseInsensitive("No such file or directory")) r.errorCode = T::kFileDoesNotExist;
    // Here the code is non-zero only for a missing path. It becomes a skip unless the delegate
    // asks to be told about such failures.
    if (r.errorCode != 0 && opDelegate_ && !opDelegate_->notifySpecialFailureState()) r.FailureType = T::kFailureSkip;
    // Has to come after FailureType is set, since it overrides that value. It can still choose a
    // skip when the delegate's setting above did not.
    backupSetCheck(r, l);
    answer = true;
  } else {
    answer = fillOtherLineRecord(r, l);
  }
  reportUnlessEmpty(r);
  return answer;
}

// Sends records line by line and answers whether anything in the text was recognised. A true
// answer ends parsePiece, so the text gives no further record and no retry.
bool NuberoCoreOperationErrorParserController::parseKnownErrorString(const EngineMessageText& text, bool fromBackup) {
  bool recognised = false;
  for (const EngineMessageText& line : text.lines()) {
    // Asked before each line, so a stop takes effect in the middle of a long text; records already
    // sent stay sent.
    if (shouldStopParsing()) return recognised;
    // Counts as recognised but makes no record.
    if (line.containsCaseInsensitive("nbqarn:(Directory) A file name with the same directory name already exists")) {
      recognised = true;
      continue;
    }
    // Comes before the general parsers so that a refusal gets its own reason and the line is not
    // parsed twice.
    if (std::optional<std::string> refused = fileRefusedByServer(line)) {
      NuberoOperationErrorDataModel r;
      r.errorFileName = *refused;
      r.errorDescription = T::errorLogLine(*refused, kRefusedByServerReason);
      r.FailureType = T::kFailurePerFile;
      report(r);
      recognised = true;
      continue;
    }
    if (line.containsCaseInsensitive("file name too long")) {
      const std::optional<std::string> p = pathvalueForError(line.original());
      // The name is tried as it stands and also from "/", since the engine may print it without
      // the leading slash. A directory is passed over here without a record and without counting
      // as recognised.
      if (p && (HVUtility::isDirectory(*p) || HVUtility::isDirectory("/" + *p + "/"))) continue;
    }
    // The flow with seek IDs needs account kind 1 and a piece that is not from a link run, as
    // parsePiece passes !link for fromBackup.
    const bool perLine = (accountKind() == 1 && fromBackup) ? parseFailureSkipErrorsAndUpdateErrorLogsDedupFlow(line)
                                                            : parseFailureSkipErrorsAndUpdateErrorLogs(line);
    if (perLine) recognised = true;
    // These phrases count as recognised even when the line parser answered false. "Permission
    // denied", for example, goes through fillOtherLineRecord, which returns false, yet running
    // again would not help.
    if (anyCI(line, {"file name too long", "No such file or directory", "Path not Found", "not a file",
                     "Permission denied", "operation not permitted"}) ||
        (line.containsCaseInsensitive("write failed on") && line.containsCaseInsensitive("nbqarn")) ||
        (line.containsCaseInsensitive("nbqarn error") && line.containsCaseInsensitive("error in file IO")) ||
        (line.containsCaseInsensitive("ERROR:") && line.containsCaseInsensitive("out of memory")))
      recognised = true;
  }
  return recognised;
}

void NuberoCoreOperationErrorParserController::parseErrorString(std::string_view text, int status) {
  parsePiece(text, status, false);
}

void NuberoCoreOperationErrorParserController::parseLinkErrorString(std::string_view text, int status) {
  parsePiece(text, status, true);
}

// Each test returns as soon as it has dealt with the text, so their order decides which kind of
// record is sent.
void NuberoCoreOperationErrorParserController::parsePiece(std::string_view text, int status, bool link) {
  const std::optional<std::string> filtered = filteredErrorStringWithoutSpace(text);
  if (!filtered || shouldStopParsing()) return;
  accountKind_.reset();
  errorModel_ = NuberoOperationErrorDataModel{};  // every piece starts from a fresh record
  const std::string name = engineTypeName();
  const EngineMessageText t(*filtered);
  // Looks at the text before the closing summary is cut off, because filterSkipMessageString also
  // drops whatever follows that summary.
  if (handleCritialErrors(t)) {
    trace("[" + name + (link ? "] Found link failed critical error , exit" : "] Found critical error , exit"));
    return;
  }
  const EngineMessageText s = filterSkipMessageString(t);
  // Raises the counter once per piece, however many lines match, and does so before the network
  // test so that an early return there does not lose it.
  if (!s.empty() && s.containsCaseInsensitive("operation not permitted") && opDelegate_)
    opDelegate_->setFilePermissionError(opDelegate_->filePermissionError() + 1);
  if (handleNetworkErrors(s)) {
    trace("[" + name + (link ? "] Found network error while linking , retry" : "] Found network error , retry"));
    return;
  }
  if (parseKnownErrorString(s, !link)) return;
  // With status 0, an unknown line is a failure, while "connection refused", if the network test
  // let it pass, goes on to the retry. With another status, an unknown line goes on to the retry
  // too.
  if ((status == 0 && !containRetryErrors(s)) || containFailureSkipErrors(s)) {
    if (link) {
      // Gets the text as it came in, not the shortened s, so lines after the closing summary are
      // read as well. It sends its own records, and errorModel_ is not reported here.
      linkWholeTextPass(text);
      return;
    }
    errorModel_.errorDescription = s.original();
    errorModel_.FailureType = T::kFailurePerFile;
    trace("[" + name + "] Failure Case error: " + s.original() + " ");
    report(errorModel_);
    return;
  }
  // Texts that give no ground for another run: nothing left after the cut, a retained update, or a
  // summary of a partial transfer. What remains is reported as a retry.
  if (s.empty() || s.contains("failed verification -- update") || s.contains("some files could not be transferred") ||
      isPartialTransferSummary(s))
    return;
  trace("[" + name + (link ? "] Found  error in link: " : "] Found  error: ") + s.original() + " , retry");
  errorModel_.FailureType = T::kFailureRetry;
  report(errorModel_);
}

// Builds the entry for a failed link from a name with at least six "$" fields.
// "a.txt:c$d$120$s1$s2$s3" gives the path "a.txt", the checksum "c" and the size 120. Too few
// fields, or a size that is not all digits, gives no entry.
std::optional<platform::Value> NuberoCoreOperationErrorParserController::linkFailureDictionary(std::string_view fname) {
  std::string name;
  std::vector<std::string> f;
  splitLinkName(fname, name, f);
  if (f.size() < 6 || f[2].empty() || !std::all_of(f[2].begin(), f[2].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t size = 0;
  for (char c : f[2]) {
    // Stops before the multiplication can overflow. The largest value let through is
    // 922337203685477579, and ten times that plus 9 still fits in 64 bits; the few sizes from
    // 9223372036854775800 up are refused too.
    if (size > (INT64_MAX - 9) / 10) return std::nullopt;
    size = size * 10 + (c - '0');
  }
  // A date that cannot be converted is stored as an empty string, and the entry is kept.
  return platform::Value::dictionary({
      {"BACKUP_STATUS", "1"},
      {"CHECKSUM_FILELMD", HVUtility::convertDateFormatToGMT(f[1]).value_or("")},
      {"CHECKSUM_FILESEEKID", f[3]},
      {"CHECKSUM_FOLDERSEEKID", f[4]},
      {"CHECKSUM_FULLPATHSEEKID", f[5]},
      {"CHECKSUM_VALUE", f[0]},
      {"FILE_PATH", name},
      {"FILE_SIZE", size},
  });
}

// Reads the output of a link run line by line. Lines that cannot be parsed become error records at
// once, while parsed lines with a failed status are gathered for the delegate.
void NuberoCoreOperationErrorParserController::linkWholeTextPass(std::string_view text) {
  const std::string name = engineTypeName();
  // Reused for every line, so its fields are to be read only after ParseLineStr has returned 0 for
  // the current one.
  LinkFileTransferData record;
  std::size_t b = 0;
  // The last line needs no line break: e then becomes the text's size, and b moves one past it,
  // which ends the loop.
  while (b <= text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view raw = text.substr(b, e - b);
    b = e + 1;
    if (raw.size() < 11 && engineerrors::utf16Length(raw) < 11) continue;
    const EngineMessageText line(raw);
    // Reports a record of its own for the current line, named by the bracketed text up to its last
    // colon. A line without brackets gives an empty name.
    auto failure = [&](const char* reason, const std::string& traceText) {
      std::string fileName;
      std::vector<std::string> fields;
      splitLinkName(pathvalueForError(raw).value_or(""), fileName, fields);
      NuberoOperationErrorDataModel r;
      r.errorFileName = fileName;
      r.errorDescription = T::errorLogLine(fileName, reason);
      r.FailureType = T::kFailurePerFile;
      trace(traceText);
      report(r);
    };
    if (line.containsCaseInsensitive("invalid entry found in --files-from file")) {
      failure("Reason:Invalid entry found", "[" + name + "] Failure Case error: " + std::string(raw) + " ");
      continue;
    }
    if (HVSYNCParser::ParseLineStr(raw, record, HVSYNCParser::kFileTransfer) != 0) {
      failure("Reason:Link failed", "[" + name + "] Failed to link error parsing : " + std::string(raw) + " ");
      continue;
    }
    // Either status means that the link is in place, so nothing is recorded.
    if (record.status() == "FILE IN SYNC" || record.status() == "SUCCESS") continue;
    std::string fileName;
    std::vector<std::string> fields;
    splitLinkName(record.fname().view(), fileName, fields);
    trace("Linking Failed for file : [" + fileName + "] with status : [" + record.status().str() + "]");
    // Failed links do not go through report(); they wait in the batch. A name without the needed
    // fields leaves just a trace.
    if (std::optional<platform::Value> d = linkFailureDictionary(record.fname().view())) {
      std::vector<platform::Value> one;
      one.push_back(std::move(*d));
      linkFilesFailedDetails(std::move(one));
    } else {
      trace("Linking Failed for file : [" + fileName + "] has no link status to record");
    }
  }
  // Sends what is left, since a last batch below the limit would otherwise wait for a later link
  // run.
  completePendingLinkFilesFailedDetails();
}

void NuberoCoreOperationErrorParserController::linkFilesFailedDetails(std::vector<platform::Value> dictionaries) {
  for (platform::Value& d : dictionaries) failedLinkFilesArray_.push_back(std::move(d));
  // The limit is tested after all entries are added, so a batch can be larger than
  // kLinkFailureBatch if several arrive at once.
  if (failedLinkFilesArray_.size() >= kLinkFailureBatch) completePendingLinkFilesFailedDetails();
}

// An empty list sends nothing, so calling this again does no harm. The list is cleared only after
// the trace and the delegate have used it; without a delegate the entries are dropped.
void NuberoCoreOperationErrorParserController::completePendingLinkFilesFailedDetails() {
  if (failedLinkFilesArray_.empty()) return;
  trace("Sending Link Failed files for backup : [" +
        HVUtility::getJSONstringFromObject(platform::Value(failedLinkFilesArray_)) + "]");
  if (opDelegate_) opDelegate_->willSendToCollectLinkFailedDetails(failedLinkFilesArray_);
  failedLinkFilesArray_.clear();
}

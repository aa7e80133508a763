#include "qarn/manager/QarnErrorPhrases.h"

#include <array>
#include <initializer_list>

#include "engine/EngineMessageText.h"

namespace qarnerrors {
namespace {

struct DescriptionRow {
  std::string_view phrase;
  std::string_view description;
};

constexpr std::string_view kNetworkUnreachable = "Network is unreachable";
constexpr std::string_view kSomeFilesMarker = "nbqarn error: some files could not be transferred";
constexpr std::string_view kRetainedPhrase = "failed verification -- update retained (will try again).";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trimBlanks(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool anyExact(const EngineMessageText& t, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (t.contains(p)) return true;
  return false;
}

// The line split at every `sep` outside the names it quotes.
std::vector<std::string_view> splitOutsideNames(const EngineMessageText& line, std::string_view sep) {
  std::vector<std::string_view> parts;
  const std::string_view text = line.original();
  std::size_t from = 0;
  for (std::size_t at = line.find(sep); at != std::string::npos; at = line.find(sep, from)) {
    parts.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  parts.push_back(text.substr(from));
  return parts;
}

// The name of one part: between its first "[" (not its last character) and the last "]" after it.
std::optional<std::string> nameInPart(std::string_view part) {
  if (part.size() < 2) return std::nullopt;
  const std::size_t open = part.substr(0, part.size() - 1).find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = part.rfind(']');
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  std::string name(part.substr(open + 1, close - open - 1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string withReasonPrefix(std::string_view reason) {
  reason = trimBlanks(reason);
  if (startsWith(reason, "Reason:")) return std::string(reason);
  return "Reason: " + std::string(reason);
}

// The name the engine quotes on a line: in square brackets, else in double quotes.
std::optional<std::string> quotedName(std::string_view line) {
  if (auto n = pathInBack(line); n && !n->empty()) return n;
  const std::size_t open = line.find('"');
  const std::size_t close = line.rfind('"');
  if (open == std::string_view::npos || close <= open + 1) return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

// Name and reason of "<KIND> [name], : reason" and its two other forms.
std::optional<FileError> splitFileLine(const EngineMessageText& line, std::string_view fallback, bool swap) {
  std::vector<std::string_view> parts = splitOutsideNames(line, ", :");
  if (parts.size() == 1) {
    if (line.contains(" (in halvern), Reason:"))
      parts = splitOutsideNames(line, " (in halvern), Reason:");
    else
      parts = splitOutsideNames(line, fallback);
  }
  if (parts.size() < 2) return std::nullopt;
  const std::string_view namePart = swap ? parts[1] : parts[0];
  const std::string_view reasonPart = swap ? parts[0] : parts[1];
  std::optional<std::string> name = nameInPart(namePart);
  if (!name || trimBlanks(reasonPart).empty()) return std::nullopt;
  return FileError{std::move(*name), withReasonPrefix(reasonPart)};
}

void addOrReplace(std::vector<FileError>& list, FileError e) {
  for (FileError& f : list) {
    if (f.name == e.name) {
      f.reason = std::move(e.reason);
      return;
    }
  }
  list.push_back(std::move(e));
}

}  // namespace

std::string errorDescription(std::string_view textIn, bool* networkUnreachable) {
  static constexpr std::array<DescriptionRow, 30> rows{{
      {"device is not connected", "Reason: Device is not connected"},
      {"failed verification -- update retained", "Reason: update retained"},
      {": syntax or usage error", "Unable to proceed. Reason : Command compatibility issue with syntax error."},
      {"no such file or directory", "Reason : No such file or directory"},
      {"path not Found", "Reason: Path not Found"},
      {"permission denied", "Reason: permission denied"},
      {"file name too long", "Reason: File path too long"},
      {"skipped-over limit", "Reason: Quota exceeded. For further backups, upgrade your account"},
      {"device or resource busy", "Reason: Read error, file possibly open for access"},
      {"mount device busy", "Reason: Read error, file possibly open for access"},
      {"not enough free space on device", "Reason: Not enough free space on device"},
      {"no space left on device", "Reason: Not enough free space on device"},
      {"account has been cancelled", "Error: Account has been cancelled"},
      {"Invalid device id", "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
      {"failed to get the device information",
       "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
      {"Unable to perform the backup operation.\nReason: Device is deleted/removed.",
       "\nUnable to perform backup operation.\nReason: Device is deleted/removed"},
      {"Unable to perform the restore operation.\nReason: Device is deleted/removed.",
       "\nUnable to perform restore operation.\nReason: Device is deleted/removed"},
      {"account has been expired", "Error: Account has been expired"},
      {"password mismatch", "Error: Password Mismatch"},
      {"error in file write", "Reason: error in file write"},
      {"some files could not be transferred", "Error: some files could not be transferred"},
      {kNetworkUnreachable, "Error: Network is unreachable"},
      {"Network is down", "Error: Network is down"},
      {"connection refused", "Error: Connection refused"},
      {"Operation timed out", "Error: Operation timed out"},
      {"encryption verification failed", "\nUnable to perform backup operation. \nReason : encryption verification failed"},
      {"unauthorized user", "\nUnable to continue the backup operation. \nReason : Unexpected error."},
      {"protocol version mismatch", "Error: Protocol version mismatch."},
      {"account has been blocked", "Error: Account has been blocked."},
      {"account is under maintenance", "Account is under maintenance."},
  }};
  const EngineMessageText text(textIn);
  for (const DescriptionRow& row : rows) {
    if (!text.containsCaseInsensitive(row.phrase)) continue;
    if (networkUnreachable) *networkUnreachable = row.phrase == kNetworkUnreachable;
    return std::string(row.description);
  }
  if (networkUnreachable) *networkUnreachable = false;
  return std::string(textIn);
}

std::optional<std::int32_t> criticalErrorCode(std::string_view textIn) {
  struct Row {
    std::string_view phrase;
    std::int32_t code;
  };
  static constexpr std::array<Row, 7> rows{{
      {"@ERROR: account has been cancelled", kAccountCancelled},
      {"Invalid device id", kInvalidDevice},
      {"@ERROR: failed to get the device information", kInvalidDevice},
      {"@ERROR: account has been expired", kAccountCancelled},
      {"password mismatch", kPasswordMismatch},
      {"device is deleted/removed.", kDeviceDeleted},
      {"encryption verification failed", kEncryptionFailed},
  }};
  const EngineMessageText text(textIn);
  for (const Row& row : rows)
    if (text.contains(row.phrase)) return row.code;
  return std::nullopt;
}

std::int32_t mergedErrorCode(std::int32_t current, std::int32_t next) {
  if (next == kNone) return current;
  if (current == kNone || current == kVerificationFailed) return next;
  return current;
}

Recognition recogniseErrors(std::string_view textIn, std::int32_t currentCode, bool countsMissingFiles) {
  Recognition r;
  if (currentCode == kAccountCancelled || currentCode == kProtocolMismatch || currentCode == kUnderMaintenance ||
      currentCode == kAccountBlocked) {
    r.recognised = true;
    return r;
  }
  struct AccountRow {
    std::string_view phrase;
    std::int32_t code;
  };
  static constexpr std::array<AccountRow, 8> accountRows{{
      {"account is under maintenance", kUnderMaintenance},
      {"@ERROR: account has been cancelled", kAccountCancelled},
      {"Invalid device id", kInvalidDevice},
      {"@ERROR: failed to get the device information", kInvalidDevice},
      {"device is deleted/removed.", kDeviceDeleted},
      {"encryption verification failed", kEncryptionFailed},
      {"@ERROR: account has been blocked", kAccountBlocked},
      {"@ERROR: protocol version mismatch", kProtocolMismatch},
  }};
  for (const EngineMessageText& line : EngineMessageText(textIn).lines()) {
    const bool longName = line.containsCaseInsensitive("file name too long");
    if (line.contains("failed: No such file or directory") || longName || line.contains("SFERROR") ||
        line.contains("IOERROR") || line.contains("mkstemp") || line.containsCaseInsensitive("failed: Directory not empty")) {
      r.recognised = true;
      if (countsMissingFiles || !(longName || line.contains("No such file or directory") || line.contains("Path not Found")))
        ++r.failures;
    }
    for (const AccountRow& row : accountRows) {
      if (!line.contains(row.phrase)) continue;
      r.recognised = true;
      r.code = row.code;
      r.maintenance = row.code == kUnderMaintenance;
      return r;
    }
    if (longName || line.contains("No space left on device") ||
        (line.contains("write failed on") && line.contains("nbqarn")) ||
        (line.contains("nbqarn error") && line.contains("error in file IO")) ||
        (line.contains("mkdir") && line.contains("failed: No such file or directory")) ||
        line.contains("not enough free space on device") || line.contains("not a file") ||
        (line.contains("Permission denied") && line.contains("nbqarn") &&
         (line.contains("failed to stat") || line.contains("failed:"))) ||
        line.contains("No such file or directory") || line.contains("Path not Found") ||
        line.contains("Permission denied")) {
      r.recognised = true;
    } else if (line.contains("ERROR:") && line.contains("out of memory")) {
      r.recognised = true;
      r.outOfMemory = true;
    }
  }
  return r;
}

std::string_view judgedText(std::string_view err) {
  const EngineMessageText text(err);
  if (!text.contains("some files could not be transferred")) return err;
  const std::size_t at = text.find(kSomeFilesMarker);
  return at == std::string::npos ? err : err.substr(0, at);
}

std::vector<FileError> liveFileErrors(std::string_view textIn) {
  std::vector<FileError> list;
  for (const EngineMessageText& line : EngineMessageText(textIn).lines()) {
    std::optional<FileError> e;
    if (line.startsWith("error in file write")) {
      e = splitFileLine(line, ", ", false);
    } else if (line.containsCaseInsensitive("file name too long")) {
      if (auto n = quotedName(line.original())) e = FileError{std::move(*n), "Reason: file name too long"};
    } else if (line.contains("Directory not empty") && line.contains("delete_file: rmdir")) {
      if (auto n = quotedName(line.original())) e = FileError{std::move(*n), "Reason: Directory not empty"};
    } else if (line.startsWith("IOERROR") || line.startsWith("SFERROR")) {
      e = splitFileLine(line, ", ", false);
    }
    if (e) addOrReplace(list, std::move(*e));
  }
  return list;
}

FinalLineKind finalLineKind(std::string_view lineIn) {
  const EngineMessageText line(lineIn);
  if (line.contains("unauthorized user")) return {FinalLine::Unauthorized};
  if (line.contains("account is under maintenance")) return {FinalLine::AccountCode, kUnderMaintenance};
  if (line.contains("@ERROR: account has been cancelled")) return {FinalLine::AccountCode, kAccountCancelled};
  if (anyExact(line, {"Invalid device id", "@ERROR: failed to get the device information"}))
    return {FinalLine::AccountCode, kInvalidDevice};
  if (line.contains("device is deleted/removed.")) return {FinalLine::AccountCode, kDeviceDeleted};
  if (line.contains("encryption verification failed")) return {FinalLine::AccountCode, kEncryptionFailed};
  if (line.contains("@ERROR: account has been blocked")) return {FinalLine::AccountCode, kAccountBlocked};
  if (line.contains("@ERROR: protocol version mismatch")) return {FinalLine::AccountCode, kProtocolMismatch};
  if (line.contains("failed verification -- update"))
    return {FinalLine::VerificationFailed, kVerificationFailed, updateVerificationFailed(lineIn).has_value()};
  if (anyExact(line, {"error", "SFERROR", "IOERROR", "mkstemp", "failed:", "error in file write"}) ||
      line.containsCaseInsensitive("file name too long"))
    return {FinalLine::PerFile};
  return {};
}

std::optional<FileError> finalFileError(std::string_view lineIn, bool writeErrorMark) {
  const EngineMessageText line(lineIn);
  if (!writeErrorMark && !line.startsWith("IOERROR") && !line.startsWith("SFERROR")) return std::nullopt;
  return splitFileLine(line, writeErrorMark ? "for" : ", ", writeErrorMark);
}

std::optional<std::string> pathInBack(std::string_view text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> updateVerificationFailed(std::string_view text) {
  const std::size_t at = text.rfind(kRetainedPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = trimBlanks(trimLineEnds(text.substr(0, at)));
  if (startsWith(name, "WARNING: ")) name = trimBlanks(name.substr(9));
  return std::string(name);
}

std::string_view trimLineEnds(std::string_view text) {
  const std::size_t b = text.find_first_not_of("\r\n");
  if (b == std::string_view::npos) return {};
  const std::size_t e = text.find_last_not_of("\r\n");
  return text.substr(b, e - b + 1);
}

bool isMissingFileReason(std::string_view reason, bool withLongNames) {
  if (reason == "Reason: No such file or directory" || reason == "Reason: Path not Found") return true;
  return withLongNames && asciiLower(reason) == "reason: file name too long";
}

}  // namespace qarnerrors

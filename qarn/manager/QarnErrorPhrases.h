#pragma once
// The phrase tables of the Qarn manager's engine error text: what the user is told, which texts
// fail the whole operation, which are known per-file or account errors, and how the engine names
// the files that failed. Pure functions: no manager state, safe from any thread.
//
// Phrases are tested outside the file names the text quotes (EngineMessageText), so a file called
// "account has been blocked" is a name, never a verdict. Names themselves are taken from the
// original text, byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarnerrors {

// Operation error codes.
enum Code : std::int32_t {
  kNone = 0,
  kAccountCancelled = 1001,  // cancelled or expired
  kVerificationFailed = 1002,
  kProtocolMismatch = 1003,
  kUnderMaintenance = 1004,
  kPasswordMismatch = 1005,
  kAccountBlocked = 1006,
  kInvalidDevice = 1007,
  kEncryptionFailed = 1008,
  kDeviceDeleted = 1009,
};

// The description shown for an engine text (any case, first matching phrase); the text itself
// when nothing matches. `networkUnreachable` is set when the "Network is unreachable" row matched.
std::string errorDescription(std::string_view text, bool* networkUnreachable = nullptr);

// The code of a text that fails the whole operation at once (exact letters), or none.
std::optional<std::int32_t> criticalErrorCode(std::string_view text);

// The code kept when `next` is found while `current` is recorded: an account or device code,
// once recorded, is never hidden by a later line; only a file-verification code (or none) gives way.
std::int32_t mergedErrorCode(std::int32_t current, std::int32_t next);

// The recogniser: whether some line of the text is a known error.
struct Recognition {
  bool recognised = false;
  std::int32_t failures = 0;  // per-file failures the text counts
  std::int32_t code = kNone;  // account or service code found (the last line read decides)
  bool maintenance = false;
  bool outOfMemory = false;   // the server ran out of memory (for the trace)
};
// `currentCode` is the operation's recorded code: with an account code (1001, 1003, 1004, 1006)
// every text is recognised unread. `countsMissingFiles` is true for restores and local backups,
// whose missing or over-long paths count as failures here (online backups count them elsewhere).
Recognition recogniseErrors(std::string_view text, std::int32_t currentCode, bool countsMissingFiles);

// The text judged for an error-file piece: the part before the first
// "nbqarn error: some files could not be transferred" when the text mentions such files.
std::string_view judgedText(std::string_view err);

// One failed file the engine names, and why (always beginning with "Reason:").
struct FileError {
  std::string name;
  std::string reason;
};
// The failed files of a piece of error text read while the engine runs, in the order first named;
// a later reason for the same name replaces the earlier one.
std::vector<FileError> liveFileErrors(std::string_view text);

// The kind of one line of the kept error text at the end of the operation (first match).
enum class FinalLine {
  None,
  Unauthorized,
  AccountCode,        // `code` says which
  VerificationFailed, // `retained` when the update is kept for another try
  PerFile,
};
struct FinalLineKind {
  FinalLine kind = FinalLine::None;
  std::int32_t code = kNone;
  bool retained = false;
};
FinalLineKind finalLineKind(std::string_view line);

// A per-file line of the final report: name and reason, or none. With `writeErrorMark` (a line
// starting "error in file write" was seen) the name is the second part and the reason the first.
std::optional<FileError> finalFileError(std::string_view line, bool writeErrorMark);

// The text between the first "[" and the last "]", or none when either is missing or out of order.
std::optional<std::string> pathInBack(std::string_view text);

// For a line holding "failed verification -- update retained (will try again).": the line
// without a leading "WARNING: " and without that phrase at its end (blanks around trimmed), so
// the file name it names comes back whole. None for any other line.
std::optional<std::string> updateVerificationFailed(std::string_view text);

// The text without leading and trailing line feeds and carriage returns.
std::string_view trimLineEnds(std::string_view text);

// Reasons that mean the file is gone (or cannot be named) rather than failed.
bool isMissingFileReason(std::string_view reason, bool withLongNames);

}  // namespace qarnerrors

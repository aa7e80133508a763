#pragma once
// The in-daemon runner's reading of its engines' error text: what a chunk of an engine's error
// file means to the job (the account can no longer be used, maintenance, an unauthorised user, a
// run to retry, or failures of single files), and the end-of-job summary of the engines' error
// text with its reason texts.
//
// Phrases are tested in the engine's own message text with file names masked (engine/'s
// EngineMessageText), so a file called "account has been blocked" decides nothing; file names
// are cut from the engine's text as written, before anything in it is replaced for the log.
// Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace legacy {

// PathInBack: the text between the first opening delimiter and the one that closes it. Without a
// delimiter: from the first "[" to the "]" that ends that bracket, the last "]" before the next
// " [" (a name may hold "]"), so "[a] and later [b]" gives "a". With a delimiter: between its first
// and its last occurrence. None when there is no closing one.
std::optional<std::string> pathInBack(std::string_view line, std::optional<char> delimiter = std::nullopt);

// getErrorDescription: the reason text of an engine error line; the line itself when no phrase
// is known.
std::string getErrorDescription(std::string_view line);

// handleCancelAccount's table: the session-log message when the text holds an account-state phrase.
struct AccountStateEnd {
  std::string message;
  bool invalidDevice = false;
  bool encryptionFailed = false;
  bool passwordMismatch = false;
};
std::optional<AccountStateEnd> accountStateEnd(std::string_view text, const std::string& account, bool cdp);

enum class ErrorReaction { None, AccountEnd, Maintenance, Unauthorized, Retry, FileFailure };

struct ErrorVerdict {
  ErrorReaction reaction = ErrorReaction::None;
  std::optional<AccountStateEnd> accountEnd;
  bool encryptionFailed = false;  // Qarn: "encryption verification failed"
  bool quotaExceeded = false;  // Qarn: the engine skipped files over the quota
  bool specialErrorOnAccountMove = false;
  bool destinationNotFound = false;  // a restore's destination is missing
  std::vector<std::string> failedFiles;  // files named in brackets (a deduplicating run's without its seek id and checksum)
  std::vector<std::string> restoreEntries;  // "Error: ..." lines of a restore
};

struct ErrorContext {
  bool qarn = false;
  bool restore = false;
  bool cdp = false;
  bool quotaExceeded = false;  // already set for this job
  bool underMaintenance = false;
  int terminationStatus = 0;
  std::string account;
};

// getError: one chunk of an engine's error text.
ErrorVerdict classifyEngineError(std::string_view chunk, const ErrorContext& context);

// parseErrorFileforEngine: the whole error file of an engine run that has ended, with the run's
// exit status. Its own order: a timeout or a lost network asks for a retry before any other test.
ErrorVerdict classifyEngineErrorFile(std::string_view text, const ErrorContext& context);

struct SummaryContext {
  bool qarn = false;
  bool online = true;  // neither a local backup nor a restore
  bool shouldDecreaseCount = false;
  bool destinationIsFat = false;
  // The free bytes of the destination, for a write error on a drive that is not FAT.
  std::optional<std::uint64_t> destinationFree;
  // A file's size on disk.
  std::function<std::optional<std::uint64_t>(const std::string&)> sizeOf;
};

struct ErrorSummary {
  std::vector<std::string> sessionEntries;  // to the job's session file
  std::vector<std::string> errorLogEntries;  // to the job's error log (missing files)
  std::vector<std::string> onlineLogEntries;  // to the online operation log (not for a local backup)
  std::vector<std::string> failedFiles;  // files of the Qarn entries, each once
  std::int32_t failures = 0;
  std::int32_t verificationFailed = 0;
  std::int64_t skippedCount = 0;  // mTempCount: taken back out of the total when asked to
  bool errorInTransfer = false;
};

// parseError / parseErrorForOnlineBackup over the gathered error text of both engines (each
// engine's text handed in once).
ErrorSummary summarizeErrors(std::string_view text, const SummaryContext& context);

}  // namespace legacy

#pragma once
// The phrase tables that turn engine error text into a classified failure on an error record
// (NuberoOperationErrorDataModel, logging/OperationReportInputs.h), and the code space they use.
// Each classification tests its rows in order, the first matching row winning, and fills the
// record only when a phrase matches. Phrases are matched in the engine's message text, never in a
// file name the text quotes (EngineMessageText). Stateless; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/EngineMessageText.h"
#include "logging/OperationReportInputs.h"

class NuberoOperationErrorTables {
 public:
  NuberoOperationErrorTables() = delete;

  // Failure types.
  static constexpr std::int32_t kFailureNone = 0;
  static constexpr std::int32_t kFailureCritical = 1;
  static constexpr std::int32_t kFailureRetry = 2;
  static constexpr std::int32_t kFailureSkip = 3;
  static constexpr std::int32_t kFailurePerFile = 4;

  // Codes (there is no 1002).
  static constexpr std::int64_t kAccountCancelledOrExpired = 1001;
  static constexpr std::int64_t kProtocolVersionMismatch = 1003;
  static constexpr std::int64_t kUnderMaintenance = 1004;
  static constexpr std::int64_t kPasswordMismatch = 1005;
  static constexpr std::int64_t kAccountBlocked = 1006;
  static constexpr std::int64_t kInvalidDevice = 1007;
  static constexpr std::int64_t kEncryptionVerificationFailed = 1008;
  static constexpr std::int64_t kQuotaExceeded = 1009;
  static constexpr std::int64_t kNoFreeSpace = 1010;
  static constexpr std::int64_t kUnauthorizedUser = 1011;
  static constexpr std::int64_t kUpdateRetained = 1012;
  static constexpr std::int64_t kUserInformationNotFound = 1013;
  static constexpr std::int64_t kDeviceDeleted = 1014;
  static constexpr std::int64_t kLoginMismatch = 2001;
  static constexpr std::int64_t kLoginNotFound = 2002;
  static constexpr std::int64_t kPasswordsDoNotMatch = 2003;
  static constexpr std::int64_t kInvalidUsername = 2004;
  static constexpr std::int64_t kKeyLengthOutOfRange = 2005;
  static constexpr std::int64_t kKeyTooShort = 2006;
  static constexpr std::int64_t kFileDoesNotExist = 3001;
  static constexpr std::int64_t kPathNotFound = 3002;
  static constexpr std::int64_t kOperationNotPermitted = 3003;

  static constexpr const char* kUpdateRetainedPhrase = "failed verification -- update retained (will try again)";

  // Critical table: code and description; the caller sets failure type 1 when a code results.
  // `thinClient` picks the re-login texts (HVUtility::isThinClient() at the time of the call).
  static void erroCodeAndDescriptionForCriticalError(NuberoOperationErrorDataModel& record,
                                                     const EngineMessageText& text, bool thinClient);
  static void erroCodeAndDescriptionForCriticalError(NuberoOperationErrorDataModel& record,
                                                     const EngineMessageText& text);
  // Clears code and description, applies the critical table and, when a code results, sets
  // failure type 1; true then.
  static bool classifyCriticalError(NuberoOperationErrorDataModel& record, const EngineMessageText& text);
  // When the text names a network failure: the network table's description and failure type 2;
  // true then, the record untouched otherwise.
  static bool classifyNetworkError(NuberoOperationErrorDataModel& record, const EngineMessageText& text);
  // Known-error table: description, for some rows the code (and once failure type 4).
  static void errorDescriptionForKnownErrors(NuberoOperationErrorDataModel& record, const EngineMessageText& text);
  // Network table: description only.
  static void errorDescriptionForNetworkErros(NuberoOperationErrorDataModel& record, const EngineMessageText& text);
  // Login table: code and description.
  static void errorDescriptionAndCodeForLoginErrors(NuberoOperationErrorDataModel& record,
                                                    const EngineMessageText& text);
  // Critical or retry for the text of a sync check; anything else leaves the record untouched.
  static void errorDescriptionForSyncCheckErrors(NuberoOperationErrorDataModel& record, std::string_view text);
  // The text of a failed folder search.
  static void errorDescriptionForSearchFailureErrors(NuberoOperationErrorDataModel& record, std::string_view text);
  // The trimmed text when it holds the update-retained phrase (exact letters); none otherwise.
  static std::optional<std::string> updateVerificationFailed(const EngineMessageText& text);

  // "Error Info: [<session time, upper-cased>] <name> <reason>"
  static std::string errorLogLine(std::string_view fileName, std::string_view reason);
};

#include "engine/NuberoOperationErrorTables.h"

#include <array>
#include <initializer_list>

#include "foundation/utility/HVUtility.h"
#include "platform/Utf16.h"

namespace {

struct Row {
  std::array<std::string_view, 2> phrases;  // an empty entry is unused
  std::int64_t code;  // 0: unchanged
  const char* description;
  const char* thinClientDescription = nullptr;
};

template <class Phrases>
bool anyPhrase(const EngineMessageText& text, const Phrases& phrases) {
  for (std::string_view p : phrases)
    if (!p.empty() && text.containsCaseInsensitive(p)) return true;
  return false;
}
bool anyPhrase(const EngineMessageText& text, std::initializer_list<std::string_view> phrases) {
  return anyPhrase<std::initializer_list<std::string_view>>(text, phrases);
}

using T = NuberoOperationErrorTables;

const std::array<Row, 13>& criticalRows() {
  static const std::array<Row, 13> rows{{
      {{"account has been cancelled"}, T::kAccountCancelledOrExpired, "Reason: Account has been cancelled."},
      {{"Invalid device id", "failed to get the device information"},
       T::kInvalidDevice,
       "Reason: Failed to get the device information.",
       "Reason: Failed to get the device information. Please re-login."},
      {{"account has been expired"}, T::kAccountCancelledOrExpired, "Reason: Account has been expired."},
      {{"password mismatch"}, T::kPasswordMismatch, "Reason: Password mismatch."},
      {{"encryption verification failed"}, T::kEncryptionVerificationFailed, "Reason: Encryption verification failed."},
      {{"Unable to proceed as device is deleted/removed",
        "Unable to perform the restore operation.\nReason: Device is deleted/removed."},
       T::kDeviceDeleted,
       "Reason: Device deleted from account.",
       "Reason: Device is deleted/removed. Please re-login."},
      {{"some files could not be transferred due to quota over limit", "skipped-over limit"},
       T::kQuotaExceeded,
       "Reason: Quota exceeded. For further backups, upgrade your account."},
      {{"account is under maintenance"}, T::kUnderMaintenance, "Reason: Account is under maintenance."},
      {{"account has been blocked"}, T::kAccountBlocked, "Reason: Account has been blocked."},
      {{"No space left on device", "not enough free space on device"},
       T::kNoFreeSpace,
       "Reason: Not enough free space on device."},
      {{"user information not found"}, T::kUserInformationNotFound, "Reason: User information not found."},
      {{"unauthorized user"}, T::kUnauthorizedUser, "Reason: Unexpected error."},
      {{"protocol version mismatch"}, T::kProtocolVersionMismatch, "Reason: Protocol version mismatch."},
  }};
  return rows;
}

}  // namespace

void NuberoOperationErrorTables::erroCodeAndDescriptionForCriticalError(NuberoOperationErrorDataModel& record,
                                                                        const EngineMessageText& text,
                                                                        bool thinClient) {
  for (const Row& row : criticalRows()) {
    if (!anyPhrase(text, row.phrases)) continue;
    record.errorCode = row.code;
    record.errorDescription = (thinClient && row.thinClientDescription) ? row.thinClientDescription : row.description;
    return;
  }
}

void NuberoOperationErrorTables::erroCodeAndDescriptionForCriticalError(NuberoOperationErrorDataModel& record,
                                                                        const EngineMessageText& text) {
  erroCodeAndDescriptionForCriticalError(record, text, HVUtility::isThinClient());
}

std::optional<std::string> NuberoOperationErrorTables::updateVerificationFailed(const EngineMessageText& text) {
  if (!text.contains(kUpdateRetainedPhrase)) return std::nullopt;
  auto trim = [](std::string s, std::string_view set) {
    const std::size_t b = s.find_first_not_of(set);
    if (b == std::string::npos) return std::string();
    const std::size_t e = s.find_last_not_of(set);
    return s.substr(b, e - b + 1);
  };
  return trim(trim(text.original(), kUpdateRetainedPhrase), "WARNING:");
}

void NuberoOperationErrorTables::errorDescriptionForKnownErrors(NuberoOperationErrorDataModel& record,
                                                                const EngineMessageText& text) {
  static const std::array<Row, 11> rows{{
      {{"Path not Found"}, kPathNotFound, "Reason: Path not Found"},
      {{"No such file or directory"}, kFileDoesNotExist, "Reason : File / Folder does not exist"},
      {{"file name too long"}, 0, "Reason: File path too long"},
      {{"device or resource busy", "mount device busy"}, 0, "Reason: Read error, file possibly open for access"},
      {{"error in file write"}, 0, "Reason: error in file write"},
      {{"some files could not be transferred"}, 0, "Reason: some files could not be transferred"},
      {{"device is not connected"}, 0, "Reason: Device is not connected"},
      {{"failed verification -- update"}, 0, "Reason: update retained"},
      {{"syntax or usage error"}, 0, "Reason : Command compatibility issue with syntax error."},
      {{"Permission denied"}, 0, "Reason: permission denied"},
      {{"operation not permitted"}, 0, "Reason: Missing permission"},
  }};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (!anyPhrase(text, row.phrases)) continue;
    record.errorDescription = row.description;
    if (row.code != 0) record.errorCode = row.code;
    if (i == 7 && updateVerificationFailed(text)) {
      record.errorCode = kUpdateRetained;
      record.FailureType = kFailurePerFile;
    }
    return;
  }
}

bool NuberoOperationErrorTables::classifyCriticalError(NuberoOperationErrorDataModel& record,
                                                       const EngineMessageText& text) {
  record.errorDescription.clear();
  record.errorCode = 0;
  erroCodeAndDescriptionForCriticalError(record, text);
  if (record.errorCode == 0) return false;
  record.FailureType = kFailureCritical;
  return true;
}

bool NuberoOperationErrorTables::classifyNetworkError(NuberoOperationErrorDataModel& record,
                                                      const EngineMessageText& text) {
  bool network = false;
  for (std::string_view p : {"Network is unreachable", "io timeout after", "Operation timed out", "Network is down",
                             "nbqarn: getaddrinfo"})
    if (text.containsCaseInsensitive(p)) {
      network = true;
      break;
    }
  if (!network) return false;
  errorDescriptionForNetworkErros(record, text);
  record.FailureType = kFailureRetry;
  return true;
}

void NuberoOperationErrorTables::errorDescriptionForNetworkErros(NuberoOperationErrorDataModel& record,
                                                                 const EngineMessageText& text) {
  static const std::array<Row, 5> rows{{
      {{"nbqarn: getaddrinfo"}, 0, "Reason: nodename nor servname provided, or not known"},
      {{"Network is unreachable"}, 0, "Reason: Network is unreachable"},
      {{"Network is down"}, 0, "Reason: Network is down"},
      {{"Operation timed out"}, 0, "Reason: Operation timed out"},
      {{"connection refused"}, 0, "Reason: Connection refused"},
  }};
  for (const Row& row : rows) {
    if (!anyPhrase(text, row.phrases)) continue;
    record.errorDescription = row.description;
    return;
  }
}

void NuberoOperationErrorTables::errorDescriptionAndCodeForLoginErrors(NuberoOperationErrorDataModel& record,
                                                                       const EngineMessageText& text) {
  static const std::array<Row, 6> rows{{
      {{"private encryption key should have minimum"}, kKeyTooShort, "Reason: private encryption key should have minimum"},
      {{"private encryption key must be between"}, kKeyLengthOutOfRange, "Reason: private encryption key must be between"},
      {{"invalid username"}, kInvalidUsername, "Reason: invalid username"},
      {{"username or password not found"}, kLoginNotFound, "Reason: username or password not found"},
      {{"username or password mismatch"}, kLoginMismatch, "Reason: username or password mismatch"},
      {{"passwords do not match"}, kPasswordsDoNotMatch, "Reason: passwords do not match"},
  }};
  for (const Row& row : rows) {
    if (!anyPhrase(text, row.phrases)) continue;
    record.errorCode = row.code;
    record.errorDescription = row.description;
    return;
  }
}

void NuberoOperationErrorTables::errorDescriptionForSyncCheckErrors(NuberoOperationErrorDataModel& record,
                                                                    std::string_view textIn) {
  const EngineMessageText text(textIn);
  if (anyPhrase(text, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                       "account has been cancelled", "account has been expired", "password mismatch",
                       "account is under maintenance", "account has been blocked", "protocol version mismatch",
                       "user information not found", "unauthorized user"})) {
    record.FailureType = kFailureCritical;
    erroCodeAndDescriptionForCriticalError(record, text);
  } else if (text.containsCaseInsensitive("nbqarn: getaddrinfo")) {
    record.FailureType = kFailureRetry;
    errorDescriptionForNetworkErros(record, text);
  }
}

void NuberoOperationErrorTables::errorDescriptionForSearchFailureErrors(NuberoOperationErrorDataModel& record,
                                                                        std::string_view textIn) {
  const EngineMessageText text(textIn);
  if (anyPhrase(text, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                       "account has been blocked", "unauthorized user", "password mismatch",
                       "user information not found"})) {
    record.FailureType = kFailureCritical;
    erroCodeAndDescriptionForCriticalError(record, text);
  } else if (text.containsCaseInsensitive("connection timed out")) {
    record.errorDescription = "Reason: Network is unreachable";
  } else {
    errorDescriptionForNetworkErros(record, text);
  }
}

std::string NuberoOperationErrorTables::errorLogLine(std::string_view fileName, std::string_view reason) {
  return "Error Info: [" + platform::utf16::toUpper(HVUtility::getSessionLogTime()) + "] " + std::string(fileName) +
         " " + std::string(reason);
}

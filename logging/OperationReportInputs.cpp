/*
 * Converts the operation records to and from the dictionaries that carry them, and picks the
 * report fields out of a schedule item. The toValue and fromValue of a record are tied together
 * only by their key strings, so a key changed on one side alone reads back as missing and its
 * field silently falls to its default. In the counts and the error record, numbers may arrive
 * either as numbers or as text.
 */
#include "logging/OperationReportInputs.h"

namespace {

// Reads a count stored as a number or as text, so both 12 and "12" give 12. A negative value
// becomes 0; cast directly to the unsigned type, -1 would turn into 18446744073709551615 and swamp
// the report's totals.
std::uint64_t count(const platform::Value& v) {
  const std::int64_t n = v.isString() ? v.toInt() : v.asInt(0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

platform::Value NuberoCoreOperationStatsModel::toValue() const {
  return platform::Value::dictionary({
      {"fileCountConsideredForEngine", fileCountConsideredForEngine},
      {"fileCountSuccessForEngine", fileCountSuccessForEngine},
      {"fileCountSyncForEngine", fileCountSyncForEngine},
      {"fileCountFailureForEngine", fileCountFailureForEngine},
      {"fileCountSpecialErrorForEngine", fileCountSpecialErrorForEngine},
      {"totalBackedUpSizeConsideredForEngine", totalBackedUpSizeConsideredForEngine},
      {"didFailureCountMismatchOccur", didFailureCountMismatchOccur},
      {"totalBackedUpFileSizeForEngine", totalBackedUpFileSizeForEngine},
      {"totalSyncFileSizeForEngine", totalSyncFileSizeForEngine},
      {"fileCountSyncFetchedFromDB", fileCountSyncFetchedFromDB},
      {"totalLinkedUpSizeConsideredForEngine", totalLinkedUpSizeConsideredForEngine},
      {"totalQuotaSize", totalQuotaSize},
      {"permissionDeniedErrorForFiles", permissionDeniedErrorForFiles},
      {"startTime", startTime},
      {"endTime", endTime},
  });
}

NuberoCoreOperationStatsModel NuberoCoreOperationStatsModel::fromValue(const platform::Value& v) {
  NuberoCoreOperationStatsModel m;
  m.fileCountConsideredForEngine = count(v["fileCountConsideredForEngine"]);
  m.fileCountSuccessForEngine = count(v["fileCountSuccessForEngine"]);
  m.fileCountSyncForEngine = count(v["fileCountSyncForEngine"]);
  m.fileCountFailureForEngine = count(v["fileCountFailureForEngine"]);
  m.fileCountSpecialErrorForEngine = count(v["fileCountSpecialErrorForEngine"]);
  m.totalBackedUpSizeConsideredForEngine = count(v["totalBackedUpSizeConsideredForEngine"]);
  m.didFailureCountMismatchOccur = v["didFailureCountMismatchOccur"].toBool();
  m.totalBackedUpFileSizeForEngine = count(v["totalBackedUpFileSizeForEngine"]);
  m.totalSyncFileSizeForEngine = count(v["totalSyncFileSizeForEngine"]);
  m.fileCountSyncFetchedFromDB = count(v["fileCountSyncFetchedFromDB"]);
  m.totalLinkedUpSizeConsideredForEngine = count(v["totalLinkedUpSizeConsideredForEngine"]);
  // The quota is a real number, so it bypasses count: fractions survive, and a negative value is
  // kept instead of being raised to 0.
  m.totalQuotaSize = v["totalQuotaSize"].isString() ? v["totalQuotaSize"].toReal() : v["totalQuotaSize"].asReal(0);
  m.permissionDeniedErrorForFiles = count(v["permissionDeniedErrorForFiles"]);
  m.startTime = v["startTime"].asString();
  m.endTime = v["endTime"].asString();
  return m;
}

platform::Value NuberoOperationErrorDataModel::toValue() const {
  return platform::Value::dictionary({
      {"errorCode", errorCode},
      {"errorDescription", errorDescription},
      {"FailureType", FailureType},
      {"errorFileName", errorFileName},
      {"errorChecksum", errorChecksum},
      {"errorCompleteSeekID", errorCompleteSeekID},
  });
}

NuberoOperationErrorDataModel NuberoOperationErrorDataModel::fromValue(const platform::Value& v) {
  NuberoOperationErrorDataModel m;
  // Error codes are signed and are therefore not read through count, which would turn a code such
  // as -5 into 0.
  m.errorCode = v["errorCode"].isString() ? v["errorCode"].toInt() : v["errorCode"].asInt(0);
  m.errorDescription = v["errorDescription"].asString();
  // Read as 64 bits, then narrowed to the field's 32; the values kCritical to kPerFile, 1 to 4,
  // fit unchanged.
  m.FailureType = static_cast<std::int32_t>(v["FailureType"].isString() ? v["FailureType"].toInt()
                                                                         : v["FailureType"].asInt(0));
  m.errorFileName = v["errorFileName"].asString();
  m.errorChecksum = v["errorChecksum"].asString();
  m.errorCompleteSeekID = v["errorCompleteSeekID"].asString();
  return m;
}

// The numbers are read with asInt alone, without the text branch used for the records above. An
// item that lacks the three type keys looks like an immediate online backup, because 0 stands for
// that choice in each field.
ScheduleItemReportFields ScheduleItemReportFields::fromArchiveValue(const platform::Value& item) {
  ScheduleItemReportFields f;
  f.profileName = item["profileName"].asString();
  f.username = item["username"].asString();
  f.nuberoUserName = item["nuberoUserName"].asString();
  f.scheduleType = static_cast<int>(item["scheduleType"].asInt(0));
  f.backupType = static_cast<int>(item["backupType"].asInt(0));
  f.frequency = static_cast<int>(item["frequency"].asInt(0));
  // Stays empty when the item has no time, so callers must test it before use.
  f.scheduleTime = item["scheduleTime"].asDate();
  return f;
}

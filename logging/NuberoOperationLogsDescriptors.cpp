// What the reports print about an operation: its descriptors (set at initialisation), its outcome
// (set at the end), and the failed-days record of scheduled backups.

#include <ctime>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/NuberoOperationLogsController.h"
#include "logging/OperationReportText.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using reporttext::fmt;
using reporttext::lower;

namespace {

// These numbers select a file when passed to pathForApplicationFile, so they must match the kinds
// that lookup knows. Zero is a real kind here and does not mean "no file".
constexpr int kBackupsetPathKind = 20;
constexpr int kLocalBackupsetPathKind = 21;
constexpr int kNetworkBackupsetPathKind = 120;
constexpr int kRestoresetPathTSKind = 2;
constexpr int kRestoresetPathSnapShotKind = 3;
constexpr int kRestoresetPathKind = 111;
constexpr int kLocalRestoresetPathKind = 112;
constexpr int kApplicationUserDefaultKind = 0;
constexpr int kBackupFailCountFileKind = 116;

// The placeholders are filled in order: operation name, application name, daemon name. Swapping
// arguments at the call still compiles and would only show in the printed sentence.
constexpr const char* kFullDiskAccessPattern =
    "%@ operation failed. Reason: Missing permission for one or more files / folders in the backup set content. "
    "To enable access, add %@ and %@ under Full Disk Access in Security and Privacy pane from System Preferences.";

// Reads a property list that holds an array of paths. An empty path or an unreadable file gives an
// empty list, so a caller cannot tell "nothing selected" from "no file".
std::vector<std::string> listFileEntries(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  const std::optional<platform::Value> v = platform::plist::readFile(path);
  if (!v) return out;
  for (const platform::Value& e : v->asArray()) {
    // Entries that are not strings are dropped, so the result can be shorter than the array in the
    // file.
    if (e.isString()) out.push_back(e.asString());
  }
  return out;
}

// Restore sets keep their paths as dictionary keys. The values are ignored here, so a path is
// listed even if its value is false.
std::vector<std::string> dictionaryKeys(const platform::Value& dictionary) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dictionary.asDictionary()) out.push_back(key);
  return out;
}

std::vector<std::string> dictionaryFileKeys(const std::string& path) {
  return dictionaryKeys(reporttext::readDictionary(path));
}

// Presence means "not null": a stored false or 0 still counts as present. Callers that care about
// the amount have to read the value as well, as the folder check in setOperationStatusAfterFinish
// does with toInt().
bool hasExtra(const platform::Value& extra, const char* key) {
  const platform::Value& v = extra[key];
  return !v.isNull();
}

// Calendar days from `from` to `to` in the local time zone.
long wholeDaysBetween(const platform::Date& from, const platform::Date& to) {
  // Turns a moment into the number of its local calendar day, so that subtraction counts midnights
  // passed and not blocks of 24 hours. From 23:50 to 00:10 the next morning is 1 day; from 00:10
  // to 23:50 on one date is 0.
  auto localDay = [](const platform::Date& d) {
    const std::time_t t = static_cast<std::time_t>(d.secondsSince1970);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Days since the civil epoch of the local calendar date.
    const int y = tm.tm_year + 1900 - (tm.tm_mon < 2 ? 1 : 0);
    // The year here starts in March, so January and February belong to the year before and a leap
    // day falls at the end. An era is 400 years, after which the calendar repeats. For 4 January
    // 2026, y is 2025, era is 5 and yoe is 25.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const int m = tm.tm_mon + 1;
    // Day of the March-based year, counted from 0. The integer division by 5 spreads the 30 and 31
    // day months correctly. For 4 January: (153 * 10 + 2) / 5 = 306, plus 4 - 1, gives 309.
    const unsigned doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1);
    // Adds one day for each fourth year and takes it back for each hundredth. The example gives 25
    // * 365 + 6 - 0 + 309 = 9440.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, so the example ends as 5 * 146097 + 9440 = 739925. Only differences
    // between two such numbers are used.
    return static_cast<long>(era) * 146097 + static_cast<long>(doe);
  };
  // The result is negative when `to` lies on an earlier local date than `from`, for instance after
  // the clock was set back.
  return localDay(to) - localDay(from);
}

}  // namespace

// ---- descriptors ----

void NuberoOperationLogsController::setOperationDetails() {
  // The order matters at the end: setStartType builds its text from the detail name that
  // setDetailTypeAndDataSetArray stores. setLocation and setOptype also leave locationType_ and
  // opName_ behind, which setFileCountInfoStrForAllLogs later puts into its count lines.
  setLocation();
  setOptype();
  setOperationCode();
  setDetailTypeAndDataSetArray();
  setStartType();
}

// Stores where the data goes and, in locationType_, the noun for that place, used later in
// "already present in your ...". An operation type not listed gets an empty location and an empty
// noun. A missing user record is tolerated and leaves its part of the location empty.
void NuberoOperationLogsController::setLocation() {
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  std::shared_ptr<NuberoUserData> user = userObject();
  std::string location;
  switch (op->operationType) {
    case NuberoOperationDataModel::kBackup:
      location = user ? user->mpcName() : "";
      locationType_ = "account";
      break;
    case NuberoOperationDataModel::kLocalBackup: {
      // The localized pattern is filled with drive path and user, then its last component is cut
      // off, because the folder name appended below takes that place.
      const std::string folder = platform::text::deletingLastPathComponent(
          fmt(HVLocalizedString("LDBLocalFolder"), {op->localBackupDrivePath, serviceUser()}));
      // Accounts of this type use the mpcName as folder name on the drive; the others use the
      // server root.
      const bool qarnAccount = registry_->typeOfUser(serviceUser()) == kUserTypeQarn;
      location = fmt("%@/%@", {folder, user ? (qarnAccount ? user->mpcName() : user->serverRoot()) : ""});
      locationType_ = "device";
      break;
    }
    case NuberoOperationDataModel::kRestore:
    case NuberoOperationDataModel::kLocalRestore:
      location = op->restoreDestinationPath;
      locationType_ = "restore location";
      break;
    default:
      locationType_.clear();
  }
  logsDataModel_->setOpLocation(location);
}

// Sets two wordings: the type name for the report and opName_, the participle for the "Files ...
// now" line. The capital in "Restored" does not reach that line, since it is lowered there.
void NuberoOperationLogsController::setOptype() {
  const int type = operationType();
  if (type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kLocalBackup) {
    logsDataModel_->setOperationTypeName("Backup");
    opName_ = "backed up";
  } else if (type == NuberoOperationDataModel::kRestore || type == NuberoOperationDataModel::kLocalRestore) {
    logsDataModel_->setOperationTypeName("Restore");
    opName_ = "Restored";
  } else {
    logsDataModel_->setOperationTypeName("");
    opName_.clear();
  }
}

// Maps operation type and start type to one number. Code 12 is the fallback for pairs without an
// entry, such as a scheduled local restore (type 3, start 1). Start type 2 gives 7 whatever the
// operation type, as none of the earlier conditions accepts it.
void NuberoOperationLogsController::setOperationCode() {
  const int type = operationType();
  const int start = startType();
  std::int64_t code = 12;
  // Start type 3 shares code 1 with an interactive start, but only for type 0; a local backup
  // (type 1) with start type 3 falls through to 12.
  if (type == 0 && (start == 0 || start == 3)) code = 1;
  else if (type == 0 && start == 1) code = 2;
  else if (type == 2 && start == 0) code = 3;
  else if (type == 1 && start == 0) code = 13;
  else if (type == 3 && start == 0) code = 15;
  else if (type == 2 && start == 1) code = 11;
  else if (type == 1 && start == 1) code = 14;
  else if (start == 2) code = 7;
  logsDataModel_->setOpCode(code);
}

// Chooses the display name and the list of selected paths. The detailed type is tested before the
// operation type, so the restore branches are reached only when it is not 0, 1, 8 or 9. The name
// stored here opens the final status sentences, so changing it changes those too.
void NuberoOperationLogsController::setDetailTypeAndDataSetArray() {
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  const int detailed = op->operationDetailedType;
  std::string name;
  std::vector<std::string> entries;
  if (detailed == 0) {
    name = "Backup";
    entries = listFileEntries(mIDsupportFileManager_.pathForApplicationFile(kBackupsetPathKind));
  } else if (detailed == 8 || detailed == 9) {
    name = "Local backup";
    entries = listFileEntries(mIDsupportFileManager_.pathForApplicationFile(kLocalBackupsetPathKind));
  } else if (detailed == 1) {
    name = "Network and External drive backup";
    entries = listFileEntries(mIDsupportFileManager_.pathForApplicationFile(kNetworkBackupsetPathKind));
  } else if (op->operationType == NuberoOperationDataModel::kRestore) {
    name = "Restore";
    // The special cases come before the set handed in by the caller: detailed types 3 and 5 read
    // their own files, and a restore of one file version lists just that file. Only when none of
    // them applies does dataSet_ win over the general restore set file.
    if (detailed == 3 && (op->serverType != 0 || op->trashRestoreType == 1)) {
      entries = dictionaryFileKeys(mIDsupportFileManager_.pathForApplicationFile(kRestoresetPathTSKind));
    } else if (detailed == 5) {
      entries = dictionaryFileKeys(mIDsupportFileManager_.pathForApplicationFile(kRestoresetPathSnapShotKind));
    } else if ((detailed == 6 || detailed == 7) && op->versionModel.versionRestoreType == 1) {
      entries = {op->versionModel.fileName};
    } else if (dataSet_) {
      entries = *dataSet_;
    } else {
      entries = dictionaryFileKeys(mIDsupportFileManager_.pathForApplicationFile(kRestoresetPathKind));
    }
  } else if (op->operationType == NuberoOperationDataModel::kLocalRestore) {
    name = "Local restore";
    if (dataSet_) {
      entries = *dataSet_;
    } else {
      // This file holds one restore set per drive, keyed by the last component of the drive path.
      // For a drive at /media/disk1 the key is "disk1", and the keys of that inner dictionary are
      // the paths.
      const platform::Value sets =
          reporttext::readDictionary(mIDsupportFileManager_.pathForApplicationFile(kLocalRestoresetPathKind));
      entries = dictionaryKeys(sets[platform::text::lastPathComponent(op->localBackupDrivePath)]);
    }
  } else {
    name = HVLocalizedString("Backup");
  }
  // The report shows each path with a leading slash, whichever source it came from: "Pictures"
  // becomes "/Pictures", while "/c" stays as it is. The order of the entries is not changed.
  for (std::string& e : entries) {
    if (!platform::text::startsWith(e, "/")) e = "/" + e;
  }
  logsDataModel_->setOperationDetailName(name);
  logsDataModel_->setDataSetcontent(platform::text::join(entries, "\n"));
}

// Backups get a prefix for how they were started, with the detail name in lower case: "Local
// backup" started by schedule reads "Scheduled local backup". Both continuous start types replace
// the name altogether. Restores, and backups with another start type, keep the plain detail name.
void NuberoOperationLogsController::setStartType() {
  const int type = operationType();
  const int start = startType();
  const std::string name = logsDataModel_->operationDetailName();
  std::string text = name;
  if (type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kLocalBackup) {
    if (start == NuberoOperationDataModel::kInteractive) text = fmt("Interactive %@", {lower(name)});
    else if (start == NuberoOperationDataModel::kScheduled) text = fmt("Scheduled %@", {lower(name)});
    else if (start == NuberoOperationDataModel::kContinuous || start == NuberoOperationDataModel::kContinuousDedup)
      text = "Continuous data protection";
  }
  logsDataModel_->appendIsIntOrSchForBackupStr(text);
}

// ---- outcome ----

std::string NuberoOperationLogsController::getCutOfTime() {
  // The file belongs to the service user and can hold a separate cut-off time for each kind of
  // backup.
  const platform::Value details =
      reporttext::readDictionary(fmt(HVLocalizedString("NotificationDetailsRootFilePath"), {serviceUser()}));
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  platform::Value date;
  // Detailed type 0 is asked first, then local backups, then detailed type 1. Other operations
  // leave the date null and end in an empty text.
  if (op->operationDetailedType == 0) date = details["CutoffTimeKey"];
  else if (op->operationType == NuberoOperationDataModel::kLocalBackup) date = details["LocalCutoffTimeKey"];
  else if (op->operationDetailedType == 1) date = details["NetworkDriveCutoffTimeKey"];
  const std::optional<platform::Date> when = date.asDate();
  if (!when) return "";
  // The locale is fixed so that the AM/PM marker does not change with the user's language. 18:30
  // prints as "18:30:00" or "06:30:00 PM", depending on the clock setting.
  return platform::formatDate(*when, HVUtility::is24HourFormatEnabledRoot() ? "HH:mm:ss" : "hh:mm:ss a", "en_US");
}

// Returns a fragment, not a sentence. setOperationStatusAfterFinish puts it behind "cancelled" and
// adds the closing period, so the texts here must not end with one. The text for type 8 is
// capitalised because it follows "Reason: " instead.
std::string NuberoOperationLogsController::setReasonForCancel() {
  switch (cancellationType()) {
    case 0: return "by the user";
    case 1:
      return fmt("due to cut off time (%@) set by you.\nSome files selected for backup may not have been backed up",
                 {getCutOfTime()});
    case 2: return "due to low battery";
    case 3: return "since user clicked on Verify Now button";
    case 4: return "since exclude settings are modified";
    case 5: return "since backup set is changed during on going backup";
    case 6:
      // One cancellation type covers two situations, and the start type of the running operation
      // tells them apart.
      return startType() == NuberoOperationDataModel::kContinuous ? "as interactive/scheduled backup is initiated"
                                                                   : "by the user";
    case 8: return "Device deleted from account";
    case 9: return "as user modified CPU optimization settings";
    default: return "";
  }
}

// Single place where the outcome is stored. The callers below pass matching pairs: 0 with
// "Success" or "Success*", 1 with "Failure", 2 with "Cancelled". The status text is also read back
// by setFileCountInfoStrForAllLogs, so its spelling matters.
void NuberoOperationLogsController::setOperationStatus(std::int64_t code, const std::string& status,
                                                       const std::string& finalStatus) {
  std::string sentence = finalStatus;
  const int type = operationType();
  // A record that names no error (a run that failed on its own, with nothing to say) is none.
  const std::shared_ptr<const NuberoOperationErrorDataModel> error = errorDataModel();
  const bool noError = !error || (error->errorCode == 0 && error->errorDescription.empty());
  // The extra sentence is for a backup that failed just because nothing was selected or found. If
  // an error is recorded, that error is the explanation and the hint would mislead.
  if (status == "Failure" &&
      (type == NuberoOperationDataModel::kBackup || type == NuberoOperationDataModel::kLocalBackup) && noError &&
      considered() == 0) {
    sentence += "\nThere are no files to backup.";
  }
  logsDataModel_->setStatusCode(code);
  logsDataModel_->setStatus(status);
  logsDataModel_->setFinalStatusStr(sentence);
}

// Decides the outcome by numbered rules; the first that matches stores the result and returns, so
// their order is part of the behaviour. A status of 3 means cancelled and 0 means the run
// completed. Whatever no rule claims ends as a failure. The error record, the statistics and the
// detail name must be in place before the call.
void NuberoOperationLogsController::setOperationStatusAfterFinish(int status) {
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  std::shared_ptr<const NuberoCoreOperationStatsModel> statsPtr = operationStatsModel();
  const NuberoCoreOperationStatsModel stats = statsPtr ? *statsPtr : NuberoCoreOperationStatsModel{};
  const std::string name = logsDataModel_->operationDetailName();
  const std::string failed = fmt("%@ operation failed.", {name});
  // Refers into the operation model; the shared pointer `op` keeps that model alive until the
  // method ends.
  const platform::Value& extra = op->operationExtraData;
  const std::string appName = HVLocalizedString("ApplicationExecName");
  const std::string daemonName = HVLocalizedString("DaemonExecName");

  // 1. Cancelled.
  if (status == 3) {
    // A deleted device arrives as a cancellation but is reported as a failure with code 1, because
    // the user did not stop the run.
    if (op->operationCancellationType == 8) {
      setOperationStatus(1, "Failure",
                         fmt("Unable to perform the %@ operation.\nReason: %@", {lower(name), setReasonForCancel()}));
    } else {
      setOperationStatus(2, "Cancelled", fmt("%@ operation cancelled %@.", {name, setReasonForCancel()}));
    }
    return;
  }
  // 2. The operation failed.
  if (op->operationCurrentState == NuberoOperationDataModel::kStateFailed) {
    // This comes before all file counts: a run in the failed state is a failure even if 10 of 10
    // files were transferred.
    setOperationStatus(1, "Failure", failed);
    return;
  }
  // 3. Backup-set content is missing.
  if (hasExtra(extra, "EDMissingBackupsetContent") && op->operationStartType != NuberoOperationDataModel::kContinuous &&
      notifySpecialFailureState_) {
    // The rule is skipped for continuous backups and when notifySpecialFailureState_ is off; the
    // later rules then decide.
    std::string reasons = "Reason(s): \nOne or more folder(s) in the backup set are missing.";
    // Here the value must be non-zero, not just present, before the permission text is added to
    // the reason.
    if (extra["EDPermissionDeniedBackupsetFolders"].toInt() != 0 && HVUtility::isMojaveOrLaterOS() &&
        HVUtility::fullDiskAccessApplies()) {
      reasons += fmt("\nMissing permission for one or more files / folders in the backup set content. To enable "
                     "access, add %@ and %@ under Full Disk Access in Security and Privacy pane from System "
                     "Preferences.",
                     {appName, daemonName});
      writeTraceWithString("Setting Status as failure as missing permission for backupset folders", true);
    }
    setOperationStatus(1, "Failure", fmt("%@ operation failed.\n%@ ", {name, reasons}));
    writeTraceWithString("Setting Status as failure as backupset content is missing", true);
    return;
  }
  // 4. Folders of the backup set could not be read.
  // Without full disk access to ask for, unreadable items are failed files (5).
  if (hasExtra(extra, "EDPermissionDeniedBackupsetFolders") && HVUtility::fullDiskAccessApplies()) {
    setOperationStatus(1, "Failure", fmt(kFullDiskAccessPattern, {name, appName, daemonName}));
    writeTraceWithString("Setting Status as failure as missing permission for backupset folders", true);
    return;
  }
  // 5. Some files failed. Files that failed for a network reason failed all the same.
  if (stats.fileCountFailureForEngine > 0) {
    // Restores have no tolerance: one failed file out of 10 makes the whole restore a failure. The
    // percentage rule below is for the other operations.
    if (op->operationType == NuberoOperationDataModel::kRestore ||
        op->operationType == NuberoOperationDataModel::kLocalRestore) {
      setOperationStatus(1, "Failure", failed);
      return;
    }
    // Mostly-success rule.
    const platform::Value defaults = reporttext::readDictionary(
        mIDsupportFileManager_.pathForApplicationFile(kApplicationUserDefaultKind));
    // The defaults file holds one dictionary per service user, so each user has separate limits.
    const platform::Value& mine = defaults[serviceUser()];
    // Both limits are percentages and fall back to 5 when the key is absent. A stored 0 is
    // respected: then a single failed file is already too many. The key spelling must match the
    // file.
    const std::int64_t n = mine.contains("NotifyFaiulreValue") ? mine["NotifyFaiulreValue"].toInt() : 5;
    const std::int64_t m = mine.contains("NotifySpecialFailureValue") ? mine["NotifySpecialFailureValue"].toInt() : 5;
    // Files that were already present are not part of the total. With 12 files considered, 3
    // present, 7 done and 2 failed, the share is 2 of 9, about 22.2 percent. The total cannot be
    // zero, since this branch needs a failed file.
    const std::uint64_t total = stats.fileCountSuccessForEngine + stats.fileCountFailureForEngine;
    // The division is done in floating point so that fractions count: 54 failed of 1000 is 5.4 and
    // exceeds a limit of 5, where integer division would give 5 and pass.
    const double f = static_cast<double>(stats.fileCountFailureForEngine) * 100.0 / static_cast<double>(total);
    const double p = static_cast<double>(stats.fileCountSpecialErrorForEngine) * 100.0 / static_cast<double>(total);
    // The two percentages in this trace are the limits n and m, not the measured shares f and p.
    writeTraceWithString(
        fmt("Operation Failed With failurenotification percentage %d failed files count %llu | \"no such file "
            "directory\" filefailurenotification percentage %d failed files count with specific error %llu | Total "
            "count %d",
            {std::to_string(n), std::to_string(stats.fileCountFailureForEngine), std::to_string(m),
             std::to_string(stats.fileCountSpecialErrorForEngine), std::to_string(total)}),
        false);
    // The limits are inclusive: with the default of 5, 5 failed of 100 pass and 6 do not.
    const bool normalWithin = f > 0 && f <= static_cast<double>(n);
    const bool specialWithin = p <= static_cast<double>(m);
    // The trace blocks from here to the combined check do not influence the result.
    if (normalWithin) {
      writeTraceWithString("Considering intial success* for normal failure percentage", false);
      if (p == 0) {
        writeTraceWithString("Considering Overall success* for normal failure percentage as no file with \"filepath "
                             "not found no such file directory\" error",
                             false);
      }
    }
    if (p > 0) {
      if (specialWithin) {
        writeTraceWithString("Considering intial success* \"filepath not found no such file directory\" error", false);
      } else {
        // The measured share is turned into text first because the formatter takes strings;
        // snprintf cuts off at the buffer size.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", p);
        writeTraceWithString(fmt("Not Considering intial success* for \"filepath not found no such file directory\" "
                                 "error due to specialErrorpercentage %@",
                                 {buf}),
                             false);
      }
    }
    // Both shares must be within their limits and the counts must add up. With a mismatch the
    // failed count cannot be relied on, so the percentages are not enough for "Success*".
    if (normalWithin && specialWithin && !stats.didFailureCountMismatchOccur) {
      writeTraceWithString("Considering Overall success* as shouldConsiderSuccessStarForNormalFailure = YES "
                           "&&shouldConsiderSuccessStarForSpecialFailure = YES",
                           false);
      setOperationStatus(0, "Success*", fmt("%@ operation completed successfully*.", {name}));
      return;
    }
    if (!normalWithin && p == 0) {
      writeTraceWithString("Not Considering Overall success* as specialErrorpercentage = 0 and "
                           "shouldConsiderSuccessStarForNormalFailure = NO",
                           false);
    }
    writeTraceWithString("Not Considering Overall success* as shouldConsiderSuccessStarForNormalFailure = NO "
                         "shouldConsiderSuccessStarForSpecialFailure = NO",
                         false);
    setOperationStatus(1, "Failure", failed);
    return;
  }
  // 6. Done with files.
  if (status == 0 && stats.fileCountConsideredForEngine > 0) {
    // Even without a failed file, a count mismatch means some file is unaccounted for, so the run
    // is not called a success.
    if (stats.didFailureCountMismatchOccur) {
      setOperationStatus(1, "Failure", failed);
    } else {
      setOperationStatus(0, "Success", fmt("%@ operation completed successfully.", {name}));
    }
    return;
  }
  // 7.
  setOperationStatus(1, "Failure", failed);
}

// Builds the count lines, the notes and the error text. It must run after
// setOperationStatusAfterFinish, because one note depends on the stored status, and after
// setOperationDetails, which supplies the type name and the wordings. Missing statistics are
// replaced by a default model.
void NuberoOperationLogsController::setFileCountInfoStrForAllLogs() {
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  std::shared_ptr<const NuberoCoreOperationStatsModel> statsPtr = operationStatsModel();
  const NuberoCoreOperationStatsModel stats = statsPtr ? *statsPtr : NuberoCoreOperationStatsModel{};
  const std::string typeName = lower(logsDataModel_->operationTypeName());
  const bool backup =
      op->operationType == NuberoOperationDataModel::kBackup || op->operationType == NuberoOperationDataModel::kLocalBackup;

  std::string counts = fmt("\nFiles considered for %@: %llu", {typeName, std::to_string(stats.fileCountConsideredForEngine)});
  counts += fmt("\nFiles already present in your %@: %llu", {locationType_, std::to_string(stats.fileCountSyncForEngine)});
  counts += fmt("\nFiles %@ now: %llu  Size: %@",
                {lower(opName_), std::to_string(stats.fileCountSuccessForEngine),
                 HVUtility::formatedFileSizeAsString(stats.totalBackedUpSizeConsideredForEngine)});
  // The failure line appears only if something failed, so a clean run shows three count lines.
  if (stats.fileCountFailureForEngine > 0) {
    counts += fmt(backup ? "\nFiles failed to backup: %lld" : "\nFiles failed to restore: %lld",
                  {std::to_string(stats.fileCountFailureForEngine)});
  }
  logsDataModel_->appendFileCountInfoStr(counts);

  const platform::Value& extra = op->operationExtraData;
  if (stats.didFailureCountMismatchOccur) {
    logsDataModel_->appendOpExtraData("Some files / folders could not be backed up due to an unexpected error.\n\n");
  }
  // Where full disk access does not exist, the advice to grant it would be useless, so the note
  // speaks of the account's rights. Otherwise the advice is given only when files, but no folders,
  // were denied: the folder case already has this advice in the final status sentence.
  if (!HVUtility::fullDiskAccessApplies()) {
    if (hasExtra(extra, "EDPermissionDeniedBackupsetFiles") || hasExtra(extra, "EDPermissionDeniedBackupsetFolders"))
      logsDataModel_->appendOpExtraData(
          "Some files / folders of the backup set could not be backed up: this computer's account cannot read them. Each "
          "is listed with the files that failed.\n\n");
  } else if (hasExtra(extra, "EDPermissionDeniedBackupsetFiles") && HVUtility::isMojaveOrLaterOS() &&
             !hasExtra(extra, "EDPermissionDeniedBackupsetFolders")) {
    logsDataModel_->appendOpExtraData(
        fmt("Some files / folders could not be backed up due to missing permissions. To enable access, add %@ and %@ "
            "under Full Disk Access in Security and Privacy pane from System Preferences.\n\n",
            {HVLocalizedString("ApplicationExecName"), HVLocalizedString("DaemonExecName")}));
  }
  if (hasExtra(extra, "EDExcludeDuringEnumeration") && backup) {
    logsDataModel_->appendOpExtraData(
        fmt("Some of the files/folders selected for backup may have been excluded from the operation. To view "
            "excluded files / folders, go to the \"Exclude Files / Folders from backup\" section of Settings tab in "
            "%@ application.",
            {HVLocalizedString("ApplicationName")}));
  }
  if (hasExtra(extra, "EDEjectedDriveDuringEnumeration")) {
    logsDataModel_->appendOpExtraData(
        fmt("\n\nNOTE:  Files / folders may not be considered for %@ if the selected drives are disconnected.",
            {typeName}));
  }
  // The star in the count line and the footnote belong together, so both are made under one
  // condition. The replacement works on the text stored above and therefore has to follow the
  // append.
  if (op->serverType == 0 && stats.fileCountSyncForEngine > 0 && op->operationType == NuberoOperationDataModel::kBackup) {
    logsDataModel_->setFileCountInfoStr(
        reporttext::replaceAll(logsDataModel_->fileCountInfoStr(), "Files already present", "Files already present*"));
    logsDataModel_->appendOpExtraData(
        "\n\n* If files are in Trash, they may be restored directly to the account if the files match your backup "
        "set items during backup. These files will be included in the 'Files already present' count.");
  }
  // The exact text set by the mostly-success rule is compared, star included.
  if (logsDataModel_->status() == "Success*") {
    logsDataModel_->appendOpExtraData(
        "\n\nNOTE: Success* denotes 'mostly success' or 'majority of files are successfully backed up'.");
  }

  std::shared_ptr<const NuberoOperationErrorDataModel> error = errorDataModel();
  if (error && !error->errorDescription.empty()) {
    writeTraceWithString(fmt("error string %@", {error->errorDescription}), true);
    std::string text;
    // The introduction is added only when the operation itself failed. An error that came up in a
    // run that was not in the failed state is shown without it.
    if (op->operationCurrentState == NuberoOperationDataModel::kStateFailed) {
      text = fmt("Unable to perform the %@ operation.\n", {lower(logsDataModel_->operationDetailName())});
    }
    logsDataModel_->setErrorStr(text + error->errorDescription);
  } else {
    // Clears the text explicitly, so no earlier error remains in the report.
    logsDataModel_->setErrorStr("");
  }
}

// ---- the failed-days record ----

std::string NuberoOperationLogsController::failedDaysRecordPath() const {
  return mIDsupportFileManager_.pathForApplicationFile(kBackupFailCountFileKind);
}

// Notes a successful backup in an existing record and never creates one: without a record there is
// no tracking to update. The other keys are read and written back unchanged.
void NuberoOperationLogsController::updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification() {
  const std::string path = failedDaysRecordPath();
  if (path.empty() || !platform::fileio::exists(path)) return;
  platform::Value record = reporttext::readDictionary(path);
  record["BackupSuccessTime"] = platform::Date::now();
  if (!platform::plist::writeFile(path, record)) {
    writeTraceWithString("Failed days record could not be written", true);
  }
}

// Keeps the record of scheduled backups that failed on later days. A record without a valid
// ScheduleTime is started afresh; otherwise it is updated, at the earliest on the next local date
// and only for the same user. A status of 0 is a success, and any other value counts as a failure.
void NuberoOperationLogsController::updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(
    int status, const std::string& failureMessage, std::optional<platform::Date> scheduleTime) {
  const std::string path = failedDaysRecordPath();
  if (path.empty()) return;
  platform::Value record = reporttext::readDictionary(path);
  const std::string user = serviceUser();
  const platform::Date now = platform::Date::now();
  const bool success = status == 0;

  const platform::Value& current = record;  // reads never add keys
  if (!current["ScheduleTime"].isDate()) {
    // A first success clears what an unfinished or damaged record may still hold. Without a
    // schedule time no ScheduleTime is written, so the next call starts afresh again.
    if (success) {
      if (scheduleTime) record["ScheduleTime"] = *scheduleTime;
      record["BackupFailUser"] = user;
      record.erase("BackupFailTime");
      record["BackupSuccessTime"] = now;
      record.erase("PoupNotifyTime");
      record["IsPopShown"] = false;
      record["BackuoFailCount"] = 0;
    } else {
      record["BackuoFailCount"] = 1;
      record["BackupFailUser"] = user;
      record["BackupFailureMsg"] = failureMessage;
      if (scheduleTime) {
        record["ScheduleTime"] = *scheduleTime;
        record["BackupFailTime"] = now;
        record["PoupNotifyTime"] = now;
      } else {
        // A failure always needs a starting date, so the current time stands in. The two failure
        // times stay unset in this case and are filled in by the next counted failure.
        record["ScheduleTime"] = now;
      }
      record["IsPopShown"] = false;
    }
  } else {
    // The branch condition has already established that this is a date, so the optional holds a
    // value.
    const platform::Date stored = *current["ScheduleTime"].asDate();
    const long days = wholeDaysBetween(stored, now);
    // Leaves without writing on the same date, after the clock went back, or if the record names
    // another user. ScheduleTime is not moved forward in this branch, so days are measured from
    // the start of the record: started Monday, a failure on Tuesday sees 1 and on Wednesday 2.
    if (days <= 0 || current["BackupFailUser"].asString() != user) return;
    if (success) {
      // The failure count is kept; a success only adds its time.
      record["BackupSuccessTime"] = now;
    } else {
      const std::int64_t count = current.contains("BackuoFailCount") ? current["BackuoFailCount"].toInt() + 1 : 1;
      record["BackuoFailCount"] = count;
      record["BackupFailUser"] = user;
      record["BackupFailureMsg"] = failureMessage;
      // Each counted failure resets the flag, while the two times below are written only if absent
      // and so keep their first value.
      record["IsPopShown"] = false;
      if (!record.contains("PoupNotifyTime")) record["PoupNotifyTime"] = now;
      if (!record.contains("BackupFailTime")) record["BackupFailTime"] = now;
    }
  }
  // The folder may not exist before the first record is written, so it is created ahead of the
  // write.
  const std::string folder = platform::text::deletingLastPathComponent(path);
  if (!platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0755);
  if (!platform::plist::writeFile(path, record)) {
    writeTraceWithString("Failed days record could not be written", true);
  }
}

// Engine error text: what is judged while an engine runs, at the end of each engine run, and in
// the final report of the operation.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>

#include "backupset_db/DataBaseController.h"
#include "engine/EngineMessageText.h"
#include "engine/NuberoOperationErrorTables.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Utf16.h"
#include "qarn/manager/QarnErrorPhrases.h"
#include "qarn/manager/QarnOperationManager.h"

using namespace qarnerrors;

namespace {

HVBackupProgressLogger& logger() { return HVBackupProgressLogger::progressLogger(); }

bool anyExact(const EngineMessageText& t, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (t.contains(p)) return true;
  return false;
}

bool networkPhrase(const EngineMessageText& t) {
  return t.containsCaseInsensitive("Operation timed out") || t.containsCaseInsensitive("Network is unreachable") ||
         t.containsCaseInsensitive("io timeout after") || t.containsCaseInsensitive("Network is down");
}

bool engineFailurePhrase(const EngineMessageText& t) {
  return anyExact(t, {"nbqarn error:", "Operation timed out", "nodename nor servname provided, or not known",
                      "failed to connect", "Connection refused"});
}

// Whether some line names a file the engine quotes in square brackets.
bool namesAFile(std::string_view text) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    if (auto p = pathInBack(text.substr(from, end - from)); p && !p->empty()) return true;
    from = end + 1;
  }
  return false;
}

// Every "nbqarn" outside the names the text quotes, in any case, replaced by the engine's path.
std::string withEnginePath(const std::string& text, const std::string& enginePath) {
  const EngineMessageText t(text);
  const std::string lower = asciiLower(t.masked());
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = lower.find("nbqarn"); at != std::string::npos; at = lower.find("nbqarn", from)) {
    out.append(text, from, at - from);
    out += enginePath;
    from = at + 6;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

void keepOnce(std::string& kept, const std::string& text, bool lineEnd) {
  const std::string piece = lineEnd ? text + "\n" : text;
  if (const std::size_t at = kept.find(piece); at != std::string::npos) kept.erase(at, piece.size());
  kept += piece;
}

std::string sessionTime() { return platform::utf16::toUpper(HVUtility::getSessionLogTime()); }

std::optional<std::uint64_t> sizeOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

struct ErrorReportEntry {
  std::string message;
  std::string fileName;
};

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

// ---- the phrase tables on the manager's state ----

std::string QarnOperationManager::getErrorDescription(const std::string& text) {
  bool network = false;
  std::string d = errorDescription(text, &network);
  if (network) ++networkErrorCount;
  return d;
}

bool QarnOperationManager::handleCritialErrors(const std::string& text) {
  if (mCriticalErrorCalledOnce) return true;
  const std::optional<std::int32_t> code = criticalErrorCode(text);
  if (!code) return false;
  mErrorCode = mergedErrorCode(mErrorCode, *code);
  mCriticalErrorCalledOnce = true;
  mIsBackupRunning = false;
  const std::string description = getErrorDescription(text);
  finishWith([description](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
    d.operationDidFailWithError(description, m);
  });
  return true;
}

bool QarnOperationManager::ParseERROR(const std::string& text) {
  bool recognised = false;
  applyRecognition(text, &recognised);
  return recognised;
}

void QarnOperationManager::applyRecognition(const std::string& text, bool* recognised) {
  const Recognition r = recogniseErrors(text, mErrorCode, isRestore || mIsLocalBackup);
  *recognised = r.recognised;
  mFailureCount += r.failures;
  mErrorCode = mergedErrorCode(mErrorCode, r.code);
  if (r.maintenance) mAccountUnderMaintananceErrFlag = true;
  if (r.outOfMemory) logger().logInteractiveTrace(std::string("ERROR: out of memory from server"), true);
}

void QarnOperationManager::resetErrorState() {
  networkErrorCount = 0;
  mCriticalErrorCalledOnce = false;
  mTempFileCount = 0;
  mFailedBackupFiles.clear();
  missingFilesCounted_.clear();
  mEngineErrorStr.clear();
  mEngineOneErrorStr.clear();
  mEngineTwoErrorStr.clear();
  for (std::string& s : runErrorText_) s.clear();
}

void QarnOperationManager::setRetry(int engine) {
  if (engine == 2) {
    mEngineTwoRetryFlag = mEngineTwoRetryInProgress = true;
  } else {
    mEngineOneRetryFlag = mEngineOneRetryInProgress = true;
  }
}

void QarnOperationManager::markFailedFilesInChecksum(const std::string& text) {
  std::shared_ptr<DataBaseController> db;
  bool looked = false;
  for (std::string_view line : linesOf(text)) {
    std::optional<std::string> p = pathInBack(line);
    if (!p || p->empty() || p->find('/') == std::string::npos || mFailedBackupFiles.count(*p)) continue;
    if (!looked) {
      db = std::dynamic_pointer_cast<DataBaseController>(
          UserDS::userDsObject().dbControllerForUser(remoteUserName, remoteProfileName));
      looked = true;
    }
    // The mark only says which files failed; the failure itself was counted where the text
    // was judged.
    if (db) db->setConsideredInHvchecksumAsValue(false, *p, remoteProfileName, mIsLocalBackup ? "Local" : "Online");
    mFailedBackupFiles.insert(std::move(*p));
  }
}

void QarnOperationManager::writeSessionLogLater(std::string text, bool restore) {
  notifyDelegate([text = std::move(text), restore](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) {
    const std::string path = restore ? d.mRestoreSessionFilePath() : d.mBackupSessionFilePath();
    if (!path.empty()) logger().writeSessionLog(text, path, true);
  });
}

bool QarnOperationManager::takeOutMissingFile(const std::string& name, int engine) {
  if (!missingFilesCounted_.insert(name).second) return false;
  if (!mIsLocalBackup && !isRestore) {
    std::vector<std::string>& skip = engine == 2 ? mfilesToBeSkippedForEngineTwo : mfilesToBeSkippedForEngineOne;
    if (std::find(skip.begin(), skip.end(), name) == skip.end()) skip.push_back(name);
  }
  ++mTempFileCount;
  return true;
}

void QarnOperationManager::correctConsideredCounts(const char* trace) {
  const bool online = !mIsLocalBackup && !isRestore;
  if (online) {
    logger().logInteractiveTrace(std::string(trace) + " mFailureCount " + std::to_string(mFailureCount) +
                                     " mTempFileCount " + std::to_string(mTempFileCount),
                                 false);
  }
  if (!mShouldDecreseCount || mTempFileCount == 0) return;
  const auto n = static_cast<std::uint64_t>(mTempFileCount);
  filesConsideredforOp = filesConsideredforOp >= n ? filesConsideredforOp - n : 0;
  filesConsideredforBackup = filesConsideredforBackup >= n ? filesConsideredforBackup - n : 0;
  // Restores and local backups counted these files as failures too.
  if (!online && mFailureCount >= mTempFileCount) mFailureCount -= mTempFileCount;
  mTempFileCount = 0;
}

// ---- while the engine runs ----

void QarnOperationManager::getError(const std::string& text, NuberoProcessLib& runner) {
  const int engine = &runner == mEngineTwo.get() ? 2 : 1;
  const int status = runner.terminationStatus();
  onQueue([this, text, engine, status] { errorOnQueue(text, engine, status); });
}

void QarnOperationManager::errorOnQueue(const std::string& raw, int engine, int status) {
  const bool online = !mIsLocalBackup && !isRestore;
  runErrorText_[engine == 2 ? 1 : 0] += raw;
  const std::string err(trimLineEnds(raw));
  if (err.empty()) return;
  logger().logInteractiveTrace(raw, false);

  const EngineMessageText rawText(raw);
  if (rawText.contains("encryption verification failed")) {
    isInCorrectEncryptionKey = true;
    ++mFailureCount;
    return;
  }
  if (rawText.contains("password mismatch")) isInCorrectPassword = true;
  if (rawText.contains("some files could not be transferred due to quota over limit") ||
      raw.find("[skipped-over limit]") != std::string::npos) {
    mQarnQuotaExceeded = true;
    stopBoth();
    return;
  }
  if (mIsBackupCancel) return;
  if (handleCritialErrors(err)) return;

  const EngineMessageText errText(err);
  if (errText.contains("account is under maintenance")) {
    mAccountUnderMaintananceErrFlag = true;
    return;
  }
  if (errText.contains("account has been blocked")) {
    accountBlockedFlag = true;
    return;
  }
  if (anyExact(errText, {"No space left on device", "not enough free space on device"})) {
    mSpaceErrFlag = true;
    return;
  }
  if (!online && errText.contains("unauthorized user")) {
    mIsUnauthorizedUser = true;
    return;
  }

  const std::string t(judgedText(err));
  const EngineMessageText judged(t);
  ErrorVerdict verdict;
  const bool network = online && networkPhrase(judged);
  bool recognised = false;
  if (!network) applyRecognition(t, &recognised);
  if (network) {
    verdict = ErrorVerdict::Retry;
  } else if (recognised) {
    verdict = ErrorVerdict::Report;
  } else if (status != 0 || engineFailurePhrase(judged)) {
    if (anyExact(judged, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp"}) ||
        judged.containsCaseInsensitive("file name too long") || errText.contains("failed: Directory not empty")) {
      verdict = ErrorVerdict::Count;
    } else if (t.empty() || mAccountUnderMaintananceErrFlag || judged.contains("failed verification -- update")) {
      if (online && judged.contains("unauthorized user")) mIsUnauthorizedUser = true;
      verdict = ErrorVerdict::Report;
    } else if (online && judged.contains("unauthorized user")) {
      mIsUnauthorizedUser = true;
      verdict = ErrorVerdict::Report;
    } else {
      verdict = ErrorVerdict::Retry;
    }
  } else {
    // A running engine's text that names no file is logged, not counted as a failed file.
    verdict = namesAFile(t) ? ErrorVerdict::Count : ErrorVerdict::Report;
  }

  if (verdict == ErrorVerdict::Retry) {
    setRetry(engine);
    logger().logInteractiveTrace(
        std::string(engine == 2 ? "Engine two" : "Engine one") + " encountered an error  - (" + raw + ") ", engine != 2);
  } else {
    if (verdict == ErrorVerdict::Count && userType >= 0 && userType <= 2) ++mFailureCount;
    if (userType == 1) markFailedFilesInChecksum(raw);
  }

  const std::string& kept = online ? (engine == 2 ? mEngineTwoErrorStr : mEngineOneErrorStr) : mEngineErrorStr;
  if (kept.find(raw) != std::string::npos) return;

  if (isRestore) {
    writeSessionLogLater(getErrorDescription(raw), true);
    return;
  }
  std::vector<FileError> files = liveFileErrors(raw);
  if (files.empty()) {
    std::string desc = getErrorDescription(raw);
    if (networkErrorCount <= 1 && desc != "Error: some files could not be transferred")
      writeSessionLogLater(std::move(desc), false);
    return;
  }
  auto reports = std::make_shared<std::vector<ErrorReportEntry>>();
  for (FileError& f : files) {
    reports->push_back({NuberoOperationErrorTables::errorLogLine(f.name, f.reason), f.name});
    if (userType >= 0 && userType <= 2 && isMissingFileReason(f.reason, true)) takeOutMissingFile(f.name, engine);
  }
  correctConsideredCounts("Two Before");
  notifyDelegate([reports](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
    for (const ErrorReportEntry& r : *reports) d.operationDidReceiveErrors(r.message, r.fileName, m);
  });
}

// ---- at the end of an engine run ----

void QarnOperationManager::parseErrorFileforEngine(NuberoProcessLib& runner) {
  endOfRunErrors(&runner == mEngineTwo.get() ? 2 : 1, runner.terminationStatus());
}

void QarnOperationManager::endOfRunErrors(int engine, int status) {
  const bool online = !mIsLocalBackup && !isRestore;
  const std::size_t slot = engine == 2 ? 1 : 0;
  const std::string& path = engine == 2 ? mErrorB : mErrorA;
  std::string fileText;
  if (!path.empty()) {
    fileText = platform::fileio::readFile(path).value_or("");
    HVUtility::removeFile(path);
  }
  // What the live handling judged is not counted again; the runner usually removes the file
  // after handing its text on, so the run's text is what it handed on.
  const bool judgedLive = !runErrorText_[slot].empty();
  std::string text = fileText.empty() ? std::move(runErrorText_[slot]) : std::move(fileText);
  runErrorText_[slot].clear();
  if (text.empty()) {
    // An engine that died without a word did not get through its list: it is rerun like one
    // that failed with an unrecognised message.
    if (status != 0 && !mIsBackupCancel && !mAccountUnderMaintananceErrFlag && !mSpaceErrFlag && !accountBlockedFlag) {
      setRetry(engine);
      logger().logInteractiveTrace(std::string(engine == 2 ? "Engine two" : "Engine one") +
                                       " ended with status " + std::to_string(status) + " and no error text",
                                   true);
    }
    return;
  }

  const std::string err(trimLineEnds(text));
  logger().logInteractiveTrace(err, true);
  const std::string copy = withEnginePath(text, mHalvernExecutorPath);
  if (mIsBackupCancel) {
    logger().logInteractiveTrace(std::string("End of parseErrorFileforEngine  "), true);
    return;
  }

  const EngineMessageText errText(err);
  bool fatal = false;
  if (errText.contains("account is under maintenance")) fatal = mAccountUnderMaintananceErrFlag = true;
  if (errText.contains("account is blocked")) fatal = accountBlockedFlag = true;
  if (errText.contains("No space left on device")) fatal = mSpaceErrFlag = true;
  if (fatal) mEngineOneRetryFlag = mEngineTwoRetryFlag = mEngineOneRetryInProgress = mEngineTwoRetryInProgress = false;

  const std::string t(judgedText(err));
  const EngineMessageText judged(t);
  ErrorVerdict verdict;
  if (judged.contains("unauthorized user")) {
    mIsUnauthorizedUser = true;
    verdict = ErrorVerdict::Report;
  } else if (online && networkPhrase(judged) && !fatal) {
    verdict = ErrorVerdict::Retry;
  } else {
    const Recognition r = recogniseErrors(t, mErrorCode, isRestore || mIsLocalBackup);
    if (r.recognised) {
      if (!judgedLive) mFailureCount += r.failures;
      mErrorCode = mergedErrorCode(mErrorCode, r.code);
      if (r.maintenance) mAccountUnderMaintananceErrFlag = true;
      verdict = ErrorVerdict::Report;
    } else if ((status != 0 || engineFailurePhrase(judged)) && !fatal) {
      verdict = ErrorVerdict::Retry;
    } else {
      verdict = ErrorVerdict::Count;
    }
  }

  if (verdict == ErrorVerdict::Retry) {
    setRetry(engine);
    logger().logInteractiveTrace(std::string(engine == 2 ? "Engine two" : "Engine one") +
                                     " encountered an error in parseErrorFileForOnlineBackup  - (" + copy + ") ",
                                 true);
  } else {
    if (verdict == ErrorVerdict::Count && !judgedLive && userType >= 0 && userType <= 2) ++mFailureCount;
    if (userType == 1) markFailedFilesInChecksum(copy);
  }

  if (online) {
    keepOnce(engine == 2 ? mEngineTwoErrorStr : mEngineOneErrorStr, copy, true);
    logger().logDaemonTrace(
        std::string(engine == 2 ? "Engine two" : "Engine one") + " encountered an error  - (" + copy + ")", true);
  } else {
    keepOnce(mEngineErrorStr, copy, false);
  }
  logger().logInteractiveTrace(std::string("End of parseErrorFileforEngine  "), true);
}

// ---- the final report ----

std::string QarnOperationManager::writeErrorDescription(const std::string& file, const std::string& reason) const {
  const std::string destination = isRestore ? mBackupSourceFolder : (mIsLocalBackup ? mDestinationPath : std::string());
  const std::string head = "[Error] [" + sessionTime() + "] File: " + file + ", " + reason +
                           "  File size: " + HVUtility::formatedFileSizeAsString(sizeOf(file));
  if (destination.empty()) return {};
  if (HVUtility::isFATFileSystem(destination))
    return head + " Description: The destination drive format is of FAT32, so it can backup files only up to 4 GB "
                  "in size.";
  struct statvfs vs {};
  if (::statvfs(destination.c_str(), &vs) != 0) return {};
  const std::uint64_t free = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  return head + " Description: The destination drive has " + HVUtility::formatedFileSizeAsString(free) +
         " of free space.";
}

void QarnOperationManager::parseError() {
  const bool online = !mIsLocalBackup && !isRestore;
  std::string text;
  int skipEngine = 2;
  if (online) {
    text = mEngineOneErrorStr;
    if (!mEngineTwoErrorStr.empty()) {
      if (!text.empty()) text += "\n";
      text += mEngineTwoErrorStr;
    } else if (!mEngineOneErrorStr.empty()) {
      skipEngine = 1;
    }
    mEngineOneErrorStr.clear();
    mEngineTwoErrorStr.clear();
  } else {
    text = std::move(mEngineErrorStr);
    mEngineErrorStr.clear();
  }
  if (text.empty()) return;

  std::vector<FileError> entries;
  bool writeMark = false;
  std::string lastWriteFile;
  for (std::string_view line : linesOf(text)) {
    const FinalLineKind k = finalLineKind(line);
    switch (k.kind) {
      case FinalLine::None: break;
      case FinalLine::Unauthorized: mIsUnauthorizedUser = true; break;
      case FinalLine::AccountCode:
        if (k.code == kUnderMaintenance) mAccountUnderMaintananceErrFlag = true;
        mErrorCode = mergedErrorCode(mErrorCode, k.code);
        break;
      case FinalLine::VerificationFailed:
        ++mFailureCount;
        if (k.retained) ++mVerificationFailedCount;
        mErrorCode = mergedErrorCode(mErrorCode, kVerificationFailed);
        break;
      case FinalLine::PerFile: {
        if (line.substr(0, 19) == "error in file write") writeMark = true;
        std::optional<FileError> e = finalFileError(line, writeMark);
        if (!e) break;
        if (writeMark) {
          lastWriteFile = e->name;
        } else if (userType == 1) {
          markFailedFilesInChecksum("[" + e->name + "]");
        }
        addOrReplace(entries, std::move(*e));
        break;
      }
    }
  }
  if (entries.empty()) return;

  auto reports = std::make_shared<std::vector<ErrorReportEntry>>();
  for (const FileError& e : entries) {
    std::string message;
    if (writeMark) message = writeErrorDescription(lastWriteFile, e.reason);
    if (message.empty()) message = "Info: [" + sessionTime() + "] " + e.name + " " + e.reason;
    reports->push_back({std::move(message), e.name});
    if (userType >= 0 && userType <= 2 && isMissingFileReason(e.reason, online)) takeOutMissingFile(e.name, skipEngine);
  }
  correctConsideredCounts("One Before");
  notifyDelegate([reports](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
    for (const ErrorReportEntry& r : *reports) d.operationDidReceiveErrors(r.message, r.fileName, m);
  });
}

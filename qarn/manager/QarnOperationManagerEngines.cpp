/*
 * Runs the two engines that carry out a backup or restore, feeds them the file list chunk by chunk
 * and brings the run to its reported end. QarnfireBackupProcessForEngine gives an engine its first
 * chunk. When an engine ends, finishedOnQueue reads its errors and then retries it, hands it the
 * next chunk, waits for the list to grow or moves to the closing checks, which lead to
 * cleanUpSection. Counters, flags and timers are shared by both engines and belong to the
 * manager's queue, so calls from outside are passed through onQueue or onQueueSync.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/EngineRunAccount.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/http/ProxyController.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"

namespace {

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, false); }

// Compared with the first line of a restore chunk. On a match the engine gets --no-relative and
// the base folder stays "/".
constexpr const char* kBaseFolderMarker = "$$$$$$$$$$$$$$###############";
constexpr const char* kConnectionFailed = "Connection Failed. Unable to connect to the server. Try later";

// The cast through unsigned char matters: std::tolower is undefined for the negative values that
// bytes above 127 can have as plain char.
std::string lowerCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The localized text of `text` (the key table holds the translations; the text itself otherwise).
std::string localized(const std::string& text) {
  const std::string value = HVLocalizedString(text);
  return value.empty() ? text : value;
}

// The chunk's counter: the number after the last "_" of its file name; -1 when there is none.
int chunkNumberOf(const std::string& path) {
  // "File_Wifi_12" gives 12. "File_" and "File_3.txt" give -1, because the digits must be there
  // and must run to the end of the name.
  const std::string name = platform::text::lastPathComponent(path);
  const std::size_t at = name.rfind('_');
  if (at == std::string::npos || at + 1 >= name.size()) return -1;
  char* end = nullptr;
  const long n = std::strtol(name.c_str() + at + 1, &end, 10);
  return end && *end == '\0' && n >= 0 ? static_cast<int>(n) : -1;
}

}  // namespace

// Expects the count before it is raised for this retry. Up to 8 the wait is long. At 9 or 10 the
// other engine decides: with 1 to 9 retries of its own the wait is short, while 0 or 10 gives
// Exceeded. So own 9 with other 3 is Short, and own 9 with other 0 is Exceeded.
QarnOperationManager::RetryStep QarnOperationManager::retryStep(std::int32_t ownCount, std::int32_t otherCount) {
  if (ownCount > 10) return RetryStep::Exhausted;
  if (ownCount <= 8) return RetryStep::Long;
  return otherCount >= 1 && otherCount <= 9 ? RetryStep::Short : RetryStep::Exceeded;
}

// Compares addresses, so only this manager's two runners have a number. Callers take 0 as nothing
// to do.
int QarnOperationManager::engineNumber(const NuberoProcessLib& runner) const {
  if (&runner == mEngineOne.get()) return 1;
  if (&runner == mEngineTwo.get()) return 2;
  return 0;
}

// engineUnfinished_ covers the time between the end of the process and the moment the queue takes
// that end. Without it a run could be closed while an engine's last output is still waiting to be
// counted.
bool QarnOperationManager::anyEngineRunning() const {
  return mEngineOne->isRunning() || mEngineTwo->isRunning() || engineUnfinished_[1] || engineUnfinished_[2];
}

// anyEngineRunning can still be true after this, since engineUnfinished_ is cleared only when the
// engine's end is taken from the queue. Callers therefore test it again or leave the closing to
// that end.
void QarnOperationManager::stopBoth() {
  mEngineTwo->stopProcessForDedup();
  mEngineOne->stopProcessForDedup();
}

// Only a file whose EnumerationStatus reads "0" gives false; with no file manager or no file the
// answer is true. It decides whether a dedup backup passes --seekid and which count of considered
// files a successful backup ends with.
bool QarnOperationManager::checkDedupStatusFromPlist() const {
  if (!fileManager_) return true;
  const std::string path = fileManager_->pathForApplicationFile(11);
  if (path.empty() || !platform::fileio::exists(path)) return true;
  const platform::Value status = platform::plist::readFile(path).value_or(platform::Value());
  return status["EnumerationStatus"].toString() != "0";
}

// ---- launch ----

void QarnOperationManager::setSourceFileContents(const std::string& chunkPath, int engine) {
  // Moves a chunk into the engine's own list file. The chunk is deleted at the end, so a chunk
  // file that exists is one not yet handed out. If it is missing, the engine's present list is
  // left as it is.
  if (!platform::fileio::exists(chunkPath)) return;
  const std::string& list = engine == 2 ? mSourceB : mSourceA;
  platform::fileio::removeFile(list);
  // The run folder is the account's while a local run's engine works in it: nothing there is followed.
  std::string text = platform::safefile::readFile(chunkPath, std::size_t(1) << 30).value_or("");
  // The first line of such a chunk is the base folder, not a file. "/a/b", "f1", "f2" on three
  // lines gives the folder "/a/b" and a list of f1 and f2; a chunk without a line break is all
  // folder and leaves an empty list.
  if (isRestore && !shouldRestoreMirrorPath) {
    const std::size_t eol = text.find('\n');
    mFolderForRelativeRestoreRead = text.substr(0, eol);
    text = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  }
  writeEngineRunFile(list, text);
  platform::fileio::removeFile(chunkPath);
}

// Builds one of five command shapes: remote backup, local backup, plain restore, dedup restore and
// local restore. setSourceFileContents must have run first, because the base folder it reads from
// the chunk goes into the restore shapes. The program path stays first, since launch skips that
// element when it writes the options to a file.
std::vector<std::string> QarnOperationManager::argumentsForEngine(int engine, bool relaunch) {
  const ClientUser& a = *account_;
  const std::string& list = engine == 2 ? mSourceB : mSourceA;
  const int n = engine == 2 ? currentEnginetwoFlyCount : currentEngineOneFlyCount;
  const std::string folder = platform::text::deletingLastPathComponent(list);
  const std::string X = mHalvernExecutorPath;
  // Output and error files sit beside the engine's list and carry its chunk number: on chunk 7
  // they are OutData_7.txt and ErrorData_7.txt. launch builds the same two names for the runner,
  // so both places have to change together.
  const std::string O = "--o=" + folder + "/OutData_" + std::to_string(n) + ".txt";
  const std::string E = "--e=" + folder + "/ErrorData_" + std::to_string(n) + ".txt";
  const std::string BW = "--bw-file=" + mBandwidthThrottleFilePath;
  const std::string PX = mProxyObject ? mProxyObject->proxyArgument() : "--proxy=";
  const std::string T = "--temp=" + mBackupQarnTempPath;
  const std::string PORT = a.Port();
  const std::string K = keyOption_;
  const std::string PW = passwordOption_;
  const std::string C = "--chk-cancel=" + mCheckForFile;
  const std::string F = "--files-from=" + list;
  const std::string DL = std::string("--def-local=") + (a.isDefaultKey() ? "1" : "0");
  const std::string U = lowerCased(a.UserName());
  const std::string S = a.QarnServerIP();
  const std::string SRC = mPerformRelativeOperation ? mBackupSourceFolder : "/";
  // Defaults for a chunk without a base folder: keep relative paths and start from "/".
  std::string R = "--relative", B = "/";
  if (mFolderForRelativeRestoreRead == kBaseFolderMarker) R = "--no-relative";
  else if (!mFolderForRelativeRestoreRead.empty()) B = mFolderForRelativeRestoreRead;
  const bool smallPhase = isLessThan3MBBackupStarted;
  // In a restore mBackupSourceFolder is where the files are written. A dedup restore adds a folder
  // named by OnlineNickName_ below it.
  const std::string target =
      isDedupServer ? mBackupSourceFolder + "/" + OnlineNickName_ + "/" : mBackupSourceFolder;

  std::vector<std::string> v;
  auto add = [&v](std::initializer_list<std::string> items) { v.insert(v.end(), items); };
  if (!isRestore && !mIsLocalBackup) {
    // A dedup destination ends at "::home"; the nickname and device options added further down say
    // which set it is. A plain server gets the destination path itself.
    const std::string DST = isDedupServer ? U + "@" + S + "::home" : U + "@" + S + "::home" + mDestinationPath;
    if (!relaunch) {
      add({X, O, E, BW, PX, mIsRelativeBackup ? "--no-relative" : "--relative", "--add-progress", "--xml-output",
           "--encode", "--timeout=900", T, PORT, K, PW, C, F, SRC, DST});
    } else {
      add({X, O, E, "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", PORT, BW, PX, K, PW,
           C, T, F, SRC, DST});
    }
    if (isDedupServer) {
      if (checkDedupStatusFromPlist()) v.push_back("--seekid");
      add({"--nick-name=" + backupDestinationpath, "--device-id=" + userDeviceID});
    }
  } else if (!isRestore) {
    // In the small-file phase a local run writes to the temporary destination, so
    // isLessThan3MBBackupStarted must have its final value before the arguments are built.
    const std::string D = smallPhase ? tempDestinationPath : mDestinationPath;
    if (!relaunch) {
      add({X, O, E, BW, PX, DL, "--relative", "--no-versions", "--encode", "--enc-opt", "--add-progress",
           "--xml-output", "--portable", "--portable-dest=" + D + "/", T, PORT, K, PW});
    } else {
      add({X, O, E, DL, "--encode", "--relative", "--no-versions", "--portable", "--enc-opt",
           "--portable-dest=" + D + "/", "--add-progress", "--xml-output", "--timeout=900", PORT, BW, PX, K, PW});
    }
    if (!isDedupServer) v.push_back(C);
    if (!relaunch) add({F, SRC, U + "@" + S + "::home" + D});
    else add({T, F, SRC, U + "@" + S + "::home" + D});
  } else if (!mIsLocalRestore && !isDedupServer) {
    if (!relaunch) {
      add({X, O, E, R, "--type", "--add-progress", "--xml-output", "--encode", T, PORT, "--timeout=900", PX, K, PW, C,
           F, U + "@" + S + "::home/" + B, mBackupSourceFolder});
    } else {
      add({X, O, E, R, "--add-progress", "--type", "--xml-output", "--encode", T, PORT, "--timeout=900", PX, K, PW, C,
           F, U + "@" + S + "::home/" + B, mBackupSourceFolder});
    }
  } else if (!mIsLocalRestore) {
    add({X, "--xml-output", O, E, PORT, "--add-progress", "--encode", K, PW});
    if (relaunch ? isDedupTrashRestore_ : (isSearchRestore_ || isDedupTrashRestore_)) v.push_back("--trash");
    add({T, "--device-id=" + OnlineDeviceId_, "--type", C, F, U + "@" + S + "::home/" + B, target});
  } else {
    // The Wi-Fi staging folder is reached by its own path here: there is no volume prefix.
    const std::string P = smallPhase ? tempDestinationPath : mDestinationPath;
    add({X, O, E, R, DL});
    if (relaunch && isDedupServer && isSearchRestore_) v.push_back("--trash");
    add({"--encode", "--enc-opt", "--mask-name", "--portable", "--portable-dest=" + P + "/", "--add-progress",
         "--xml-output", T, PORT, "--timeout=900", PX, K, PW, C, F, U + "@" + S + "::home" + P + B, target});
  }
  // With no proxy the option has nothing after its equals sign and is dropped. Only that exact
  // text matches, so a proxy with a value stays.
  v.erase(std::remove(v.begin(), v.end(), std::string("--proxy=")), v.end());
  // A restore whose front controller pauses it reads the throttle file too.
  if (isRestore && mPausableRestore && !mBandwidthThrottleFilePath.empty() && !v.empty()) v.insert(v.begin() + 1, BW);
  return v;
}

// Key and password file options are left out of the log and a proxy option is masked. They are
// recognised by their prefix, so a new option that carries a secret needs its own case here.
std::string QarnOperationManager::loggedCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  for (const std::string& a : arguments) {
    if (platform::text::startsWith(a, "--pvt-key=") || platform::text::startsWith(a, "--password-file=")) continue;
    shown.push_back(platform::text::startsWith(a, "--proxy=") ? ProxyController::maskedProxyArgument(a) : a);
  }
  return platform::text::join(shown, " ");
}

// Expects the engine's list and chunk number to be set already. A launch that cannot go ahead
// records launchFailure_, stops both engines and closes the run if neither is left running;
// otherwise the end of the remaining engine closes it, as finishedOnQueue checks launchFailure_
// first.
void QarnOperationManager::launch(int engine, bool relaunch) {
  NuberoProcessLib& runner = engine == 2 ? *mEngineTwo : *mEngineOne;
  const std::string& list = engine == 2 ? mSourceB : mSourceA;
  const int n = engine == 2 ? currentEnginetwoFlyCount : currentEngineOneFlyCount;
  if (relaunch) trace("ProcessLoadsharing Engine " + std::to_string(engine) + " ForFileCount : " + std::to_string(n) + " ");

  const std::string folder = platform::text::deletingLastPathComponent(list);
  const std::string errorFile = folder + "/ErrorData_" + std::to_string(n) + ".txt";
  (engine == 2 ? mErrorB : mErrorA) = errorFile;
  runner.setOutDataText(folder + "/OutData_" + std::to_string(n) + ".txt");
  runner.setErrorDataText(errorFile);

  std::vector<std::string> args = argumentsForEngine(engine, relaunch);
  if (!platform::fileio::exists(list)) {
    trace("ProcessLoadSharingForEngine: " + std::to_string(engine) + " source file not exist");
    // No engine starts, so no completion would ever come: the run ends as failed.
    launchFailure_ = "The engine's file list is missing";
    stopBoth();
    if (!anyEngineRunning()) cleanUpSection();
    return;
  }
  // The ended session is moved into the running total and then set to zero, or its bytes would be
  // counted again at the next relaunch. With 500 before and 200 in this session the total becomes
  // 700 and the session 0.
  if (relaunch) {
    if (engine == 2) mCumulativeSizeTillPreviousSession2 += runner.cumulativeSizeForSession;
    else mCumulativeSizeTillPreviousSession1 += runner.cumulativeSizeForSession;
    runner.cumulativeSizeForSession = 0;
    runner.cumulativeIncrimaentalSkipSizeTillPrevSession += runner.cumalativeIncrimaentalSkipSize;
    runner.cumalativeIncrimaentalSkipSize = 0;
  }

  // The child's environment is built here: the daemon's own is never changed.
  std::map<std::string, std::string> env;
  if (engine == 2) env["SHELL"] = "/bin/sh";
  runner.setEnvironment(std::move(env));
  // Keeps a password variable in the daemon's own environment from reaching the engine.
  runner.setRemovedEnvironment({"QARN_PASSWORD"});

  const bool proxyPassword =
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return proxyOptionCarriesPassword(a); });
  if (proxyPassword) {
    // The proxy password must not show in the process list: the options go in an owner-only file.
    const std::string argFile = engine == 2 ? mArgFileB : mArgFileA;
    // Starts at the second element, because the first is the program itself and not an option.
    std::vector<std::string> options(args.begin() + 1, args.end());
    // The file holds one option per line, so an option that does not fit on a line ends the launch
    // instead of being split into two.
    if (!argumentsFitOnePerLine(options) || !writeEngineRunFile(argFile, platform::text::join(options, "\n"))) {
      launchFailure_ = "The engine options could not be written";
      stopBoth();
      if (!anyEngineRunning()) cleanUpSection();
      return;
    }
    runner.setIsUtf8Commnd(true);
    runner.setArgDataText(argFile);
    std::vector<std::string> withFile = args;
    withFile.push_back(argFile);
    runner.setArguments(std::move(withFile));
  } else {
    // The runner is used again for each chunk, so the settings of an earlier launch with an
    // options file have to be taken back.
    runner.setIsUtf8Commnd(false);
    runner.setArgDataText("");
    runner.setArguments(args);
  }
  // A local run's engine works on the drive and in the home as the account itself.
  const bool onDrive = (isRestore ? mIsLocalRestore : mIsLocalBackup) && !mIsWifiDevice && !isLessThan3MBBackupStarted;
  std::shared_ptr<EngineRunAccount> asAccount;
  if (onDrive) {
    std::optional<platform::AccountRights> rights = platform::accountRightsOf(mProfile);
    // With no known account, or with root as the account, the local run is refused and ends as
    // failed.
    if (!rights || rights->isRoot()) {
      trace("The local run's account " + mProfile + " is not known on this computer");
      launchFailure_ = "The account of the local run is not known on this computer";
      stopBoth();
      if (!anyEngineRunning()) cleanUpSection();
      return;
    }
    std::vector<std::string> folders{mBackupQarnTempPath};
    if (secrets_) folders.push_back(secrets_->folder());
    asAccount = std::make_shared<EngineRunAccount>(std::move(*rights), std::move(folders));
  }
  // Set on each launch. For a run that is not on the drive the pointer is null, which replaces an
  // account given to the same runner earlier.
  runner.setEngineAccount(std::move(asAccount));
  // The retry belongs to the launch before this one. If the flag stayed set, finishedOnQueue would
  // retry an engine that had done its work instead of giving it a new chunk.
  if (engine == 2) mEngineTwoRetryFlag = false;
  else mEngineOneRetryFlag = false;
  // Counted only for an engine that starts: a launch that failed before it reports no end.
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setEnginesStopped(true); });
  // Marked before the process starts, so there is no moment at which a started engine looks
  // finished to anyEngineRunning.
  engineUnfinished_[engine] = true;
  runner.startProcess();
  // A first launch opens cleanUpSection again, which otherwise runs once. A relaunch leaves the
  // mark alone.
  if (!relaunch) mCleanupCalledOnce = false;
  trace(loggedCommandLine(args));
  if (!relaunch) {
    // Elapsed time is restarted by first launches only; retries and later chunks run on under the
    // same timer. The old timer is cancelled first so that two do not tick side by side.
    if (backupRestoreElapsedTimer) backupRestoreElapsedTimer->cancel();
    backupRestoreElapsedTimer.reset();
    startBackUpRestoreTimer();
  }
}

void QarnOperationManager::QarnfireBackupProcessForEngine(const std::vector<std::string>& request) {
  // The first element is the engine number as text and the last one the path of the chunk;
  // whatever lies between them is not read.
  if (request.size() < 2) return;
  const int engine = std::atoi(request.front().c_str());
  const std::string chunk = request.back();
  // Waits for the queue, so by the time the call returns the engine has been launched or the
  // request dropped.
  onQueueSync([&] {
    if (finalSent_ || mIsBackupCancel || (engine != 1 && engine != 2)) return;
    if (engine == 2 && !shouldStartEngineTwo) return;
    NuberoProcessLib& runner = engine == 2 ? *mEngineTwo : *mEngineOne;
    // A request for a busy engine is dropped before the chunk is touched, so the chunk file stays
    // where it is.
    if (runner.isRunning() || engineUnfinished_[engine]) return;
    // The number names the output files and also moves the shared counter forward, never back.
    // Chunks 0 and 1 given to the two engines in either order leave the counter at 1, so load
    // sharing continues with chunk 2.
    const int n = chunkNumberOf(chunk);
    if (n < 0) return;
    trace(engine == 1 ? "Start Engine 1 ----FireBackupProcessForEngine ForFileCount : " + platform::text::lastPathComponent(chunk) + " "
                      : "Start Engine 2 ----FireBackupProcessForEngine  ForFileCount : " + platform::text::lastPathComponent(chunk) + " ");
    (engine == 2 ? currentEnginetwoFlyCount : currentEngineOneFlyCount) = n;
    // Load sharing hands out the chunks after the ones given here.
    if (chunk.find("/File_Wifi_") != std::string::npos) mBackupsetCountOnTheFlyLessThan3MB = std::max(mBackupsetCountOnTheFlyLessThan3MB, n);
    else mBackupsetCountOnTheFly = std::max(mBackupsetCountOnTheFly, n);
    setSourceFileContents(chunk, engine);
    (engine == 2 ? mEngineTwoBackupFileList : mEngineOneBackupFileList).clear();
    launch(engine, false);
  });
}

// Used for a retry and for a next chunk alike. In launch, "relaunch" therefore means that this
// engine has run before, not that something failed.
void QarnOperationManager::QarnProcessLoadsharing(NuberoProcessLib& runner) {
  const int engine = engineNumber(runner);
  if (engine == 0) return;
  launch(engine, true);
}

// ---- completion ----

void QarnOperationManager::processFinishedOfEngine(NuberoProcessLib& runner) {
  // Queued after every output and error text of the run, so its end is taken once they are counted.
  onQueue([this, &runner] {
    // Cleared before the decision, so that anyEngineRunning no longer counts this engine on
    // account of its unread output.
    if (const int engine = engineNumber(runner); engine != 0) engineUnfinished_[engine] = false;
    finishedOnQueue(runner);
  });
}

void QarnOperationManager::RetryEngine(int engine) {
  (engine == 2 ? mEngineTwoRetryInProgress : mEngineOneRetryInProgress) = false;
  // The run may have ended or been cancelled during the wait, and no engine may start after that.
  if (finalSent_ || mIsBackupCancel) return;
  NuberoProcessLib& runner = engine == 2 ? *mEngineTwo : *mEngineOne;
  if (!respondsToRetry_) {
    // Without a delegate that takes retries the engine is not relaunched: it counts as out of
    // retries, so the run still comes to its end.
    (engine == 2 ? mRetryCountEngine2 : mRetryCountEngine1) = 11;
    // A count of 11 is past the limit of 10, so finishedOnQueue schedules no further retry even
    // though the retry flag is still set. With a lower count the two methods would keep calling
    // each other.
    finishedOnQueue(runner);
    return;
  }
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationStartedRetrying(m); });
  trace("QarnProcessLoadsharing : Retry Engine " + std::to_string(engine));
  QarnProcessLoadsharing(runner);
}

void QarnOperationManager::scheduleAfter(platform::Duration wait, platform::Task task) {
  // Timers that have fired are dropped here, so the list does not grow with each retry.
  pendingTimers_.erase(std::remove_if(pendingTimers_.begin(), pendingTimers_.end(),
                                      [](const std::shared_ptr<platform::Timer>& t) { return !t->isValid(); }),
                       pendingTimers_.end());
  pendingTimers_.push_back(platform::Timer::oneShot(*queue_, wait, [this, task = std::move(task)] {
    // A timer may fire while the manager is closing; its task must not start an engine then.
    if (!closing_) task();
  }));
}

// Moves the shared counter on and, if that chunk exists, makes it this engine's list: with the
// counter at 2 it looks for the file ending in "_3". The counter moves even when the answer is
// false. On true the caller still has to launch the engine.
bool QarnOperationManager::continueBackupOrRestoreForEngine(NuberoProcessLib& runner) {
  const int engine = engineNumber(runner);
  ++mBackupsetCountOnTheFly;
  const std::string chunk = mBackupTempSourceFilePath + "_" + std::to_string(mBackupsetCountOnTheFly);
  if (engine == 0 || !platform::fileio::exists(chunk)) return false;
  if (mBackupsetCountOnTheFly >= mBackupsetFileCount && mBackupsetCountOnTheFlyLessThan3MB >= mBackupsetFileCountLessThan3MB)
    return false;
  (engine == 2 ? currentEnginetwoFlyCount : currentEngineOneFlyCount) = mBackupsetCountOnTheFly;
  // The engine's file list and skip list are cleared along with the new chunk. A retry does not
  // come through here, so it keeps what was noted for the chunk it repeats.
  setSourceFileContents(chunk, engine);
  (engine == 2 ? mEngineTwoBackupFileList : mEngineOneBackupFileList).clear();
  (engine == 2 ? mfilesToBeSkippedForEngineTwo : mfilesToBeSkippedForEngineOne).clear();
  return true;
}

bool QarnOperationManager::continueBackupOrRestoreForEngineLessThan3MB(NuberoProcessLib& runner) {
  const int engine = engineNumber(runner);
  ++mBackupsetCountOnTheFlyLessThan3MB;
  // Small chunks wait for the phase flag, because with it set argumentsForEngine sends local runs
  // to the temporary destination.
  if (engine == 0 || !isLessThan3MBBackupStarted) return false;
  const std::string chunk =
      mBackupTempSourceFilePath_ForLessThan3MB + "_" + std::to_string(mBackupsetCountOnTheFlyLessThan3MB);
  if (!platform::fileio::exists(chunk)) return false;
  if (mBackupsetCountOnTheFly >= mBackupsetFileCount && mBackupsetCountOnTheFlyLessThan3MB >= mBackupsetFileCountLessThan3MB)
    return false;
  setSourceFileContents(chunk, engine);
  (engine == 2 ? mEngineTwoBackupFileList : mEngineOneBackupFileList).clear();
  (engine == 2 ? mfilesToBeSkippedForEngineTwo : mfilesToBeSkippedForEngineOne).clear();
  return true;
}

// Decides what an idle engine does next. It runs when an engine ends, when a recheck timer fires,
// when the chunks change and when a retry is given up. The order matters: reasons to stop come
// first, then the retry, and only then new work, so an engine with an unfinished chunk is not
// handed another.
void QarnOperationManager::finishedOnQueue(NuberoProcessLib& runner) {
  const int engine = engineNumber(runner);
  if (engine == 0) return;
  // The run has already been closed for lack of retries; a late end of the other engine must not
  // start anything.
  if (cleanUpSectionCalledAsRetryCountExceeded) {
    trace("cleanUpSectionCalledAsRetryCountExceeded is set to YES So returning from processFinishedOfEngine");
    return;
  }
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setEnginesStopped(false); });

  auto stopAll = [this] {
    stopBoth();
    cleanUpSection();
  };
  if (mIsBackupCancel || mAccountUnderMaintananceErrFlag || !launchFailure_.empty()) return stopAll();
  // Once one of these flags is set the run ends in any case, so the error file is not read again.
  if (!mSpaceErrFlag && !accountBlockedFlag && !mIsUnauthorizedUser) {
    parseErrorFileforEngine(runner);
    // Tested a second time, because a cancel may have arrived while the error file was read.
    if (mIsBackupCancel) return stopAll();
  }
  if (mAccountUnderMaintananceErrFlag || mQarnQuotaExceeded || mSpaceErrFlag || accountBlockedFlag || mIsUnauthorizedUser)
    return stopAll();

  // Retry.
  bool& flag = engine == 2 ? mEngineTwoRetryFlag : mEngineOneRetryFlag;
  std::int32_t& count = engine == 2 ? mRetryCountEngine2 : mRetryCountEngine1;
  const std::int32_t other = engine == 2 ? mRetryCountEngine1 : mRetryCountEngine2;
  const std::string name = "Engine " + std::to_string(engine);
  // Counts 0 to 8 give nine long waits. Counts 9 and 10 give a short wait each if the other engine
  // has between 1 and 9 retries, and otherwise close the run. After at most eleven retries the
  // count stands at 11 and the engine gets no more.
  if (flag && count <= 10) {
    const RetryStep step = retryStep(count, other);
    ++count;
    if (step == RetryStep::Exceeded) {
      trace(name + " (Retry count exceeded) Calling cleanup Section RetryCount = " + std::to_string(count));
      cleanUpSection();
      return;
    }
    trace(step == RetryStep::Long ? "Retrying " + name + " RetryCount = " + std::to_string(count)
                                  : "Retrying " + name + " retyTime = 10 RetryCount = " + std::to_string(count));
    (engine == 2 ? mEngineTwoRetryInProgress : mEngineOneRetryInProgress) = true;
    // A timer instead of a sleep keeps the queue free for the other engine's output. The list file
    // is not rewritten, so the retry goes over the same chunk.
    scheduleAfter(step == RetryStep::Long ? timings_.retryWait : timings_.shortRetryWait,
                  [this, engine] { RetryEngine(engine); });
    return;
  }

  trace("-----------------------------ProcessFinished " + name + " Flags----------------------------");
  trace("mRetryCountEngine1 = " + std::to_string(mRetryCountEngine1) + " | mRetryCountEngine2 = " +
        std::to_string(mRetryCountEngine2) + " | mEngineOne isRunning:" + std::to_string(mEngineOne->isRunning()) +
        " | Engine two Status:" + std::to_string(mEngineTwo->isRunning()) + " | mIsBackupCancel: " +
        std::to_string(mIsBackupCancel) + " | mIsBackupRunning: " + std::to_string(mIsBackupRunning) +
        " | mAccountUnderMaintananceErrFlag: " + std::to_string(mAccountUnderMaintananceErrFlag) +
        " | isRestore: " + std::to_string(isRestore) + " | mEngineOneRetryFlag: " + std::to_string(mEngineOneRetryFlag) +
        " | mEngineTwoRetryFlag: " + std::to_string(mEngineTwoRetryFlag));
  trace("mBackupsetFileCount: " + std::to_string(mBackupsetFileCount) + " | mBackupsetCountOnTheFly: " +
        std::to_string(mBackupsetCountOnTheFly) + " | mFilesEnumerationDone: " + std::to_string(mFilesEnumerationDone) +
        " | isRestoreSearchRunning: " + std::to_string(isRestoreSearchRunning()));

  // Chunks are handed out only during a running backup or a restore, and not while both engines
  // are marked for a retry.
  if (!((mIsBackupRunning || isRestore) && !(mEngineOneRetryFlag && mEngineTwoRetryFlag))) return runningCheck(runner);

  // What is left to hand out.
  const bool wifiRestoreDone = isRestore && isNuberoWifiDevice && didFinishUnarchiver_;
  const std::int32_t written = mBackupsetFileCount, writtenSmall = mBackupsetFileCountLessThan3MB;
  const bool enumerationOver = mFilesEnumerationDone && !isRestoreSearchRunning();
  // No chunk has been written yet, so there is nothing to share out; runningCheck closes the run
  // if the list is already complete.
  if (written <= 0 && writtenSmall <= 0 && !wifiRestoreDone) return runningCheck(runner);
  // The counters hold the number of the last chunk handed out, counted from 0, hence the +1. With
  // three chunks written, a counter at 2 means they are all given out, while at 1 there is one
  // left.
  const bool allHandedOut =
      mBackupsetCountOnTheFly + 1 >= written && mBackupsetCountOnTheFlyLessThan3MB + 1 >= writtenSmall;
  if (allHandedOut && enumerationOver) {
    // The large chunks can be used up while the small-file phase has not begun. In that case
    // control goes on below to start it.
    if (!shouldStartBackupForLessThan3MB || isLessThan3MBBackupStarted) return runningCheck(runner);
  }
  const bool nextWithin = (mBackupsetCountOnTheFly + 1 < written || written == 0) &&
                          (mBackupsetCountOnTheFlyLessThan3MB + 1 < writtenSmall || writtenSmall == 0);
  // The list is still being written and this engine has caught up with it. With three chunks
  // written, the counter at 2, no small chunks and the walk unfinished, it waits and looks again.
  if (!nextWithin && !(enumerationOver && !wifiRestoreDone)) return scheduleRecheck(runner);
  if (nextWithin) recheckCount_[engine] = 0;

  // The next chunk.
  const bool retrying = flag;
  const bool noRetryFlag = !mEngineOneRetryFlag && !mEngineTwoRetryFlag;
  if (isRestore) {
    if (!retrying && continueBackupOrRestoreForEngine(runner)) {
      trace("QarnProcessLoadsharing Restore : Normal");
      QarnProcessLoadsharing(runner);
      return;
    }
    if (shouldStartBackupForLessThan3MB) {
      if (!isLessThan3MBBackupStarted) isLessThan3MBBackupStarted = true;
      if (continueBackupOrRestoreForEngineLessThan3MB(runner)) {
        trace("QarnProcessLoadsharing Restore : LessThan3MB");
        QarnProcessLoadsharing(runner);
        return;
      }
      // Closes the restore only when the other engine is idle and no retry is marked; otherwise
      // the end of that engine comes back here.
      if (!anyEngineRunning() && noRetryFlag) {
        trace("CleanUpSection Normal 1(shouldStartBackupForLessThan3MB)");
        cleanUpSection();
      }
    } else if (!anyEngineRunning() && noRetryFlag) {
      trace("CleanUpSection Normal 2");
      cleanUpSection();
    } else if (!anyEngineRunning() && (mRetryCountEngine1 > 10 || mRetryCountEngine2 >= 11)) {
      trace("CleanUpSection Normal 10");
      cleanUpSection();
    }
    return;
  }

  bool relaunched = false;
  if (!retrying && continueBackupOrRestoreForEngine(runner)) {
    trace("QarnProcessLoadsharing Backup : Normal");
    QarnProcessLoadsharing(runner);
    relaunched = true;
  } else if (shouldStartBackupForLessThan3MB) {
    if (!isLessThan3MBBackupStarted) {
      (engine == 2 ? shouldStartBackupRestoreForLessThan3mbForEngineTwo : shouldStartBackupRestoreForLessThan3mbForEngineOne) = true;
      // The phase flag is shared and changes the destination for both engines, so a backup starts
      // the small files only after both have run out of large chunks. The first to arrive waits by
      // way of scheduleRecheck. With engine two out of use there is nobody to wait for.
      if ((shouldStartBackupRestoreForLessThan3mbForEngineOne && shouldStartBackupRestoreForLessThan3mbForEngineTwo) ||
          !shouldStartEngineTwo) {
        isLessThan3MBBackupStarted = true;
      } else {
        trace("processFinishedOfEngine Afer Delay 5 - Enumeration in progress");
        return scheduleRecheck(runner);
      }
    }
    if (continueBackupOrRestoreForEngineLessThan3MB(runner)) {
      trace("QarnProcessLoadsharing Backup : LessThan3MB");
      QarnProcessLoadsharing(runner);
    } else {
      startWifiCheck();
    }
    // Set even when no engine was started, so that the final check below leaves the closing to the
    // timer of startWifiCheck.
    relaunched = true;
  } else if (mIsLocalBackup) {
    if (!anyEngineRunning() && noRetryFlag) {
      trace("CleanUpSection Normal 5");
      cleanUpSection();
    }
  } else if (!anyEngineRunning() && mFilesEnumerationDone && noRetryFlag) {
    trace(userType == 0 ? "CleanUpSection Normal 4" : "CleanUpSection Normal 3");
    cleanUpSection();
  } else if (!anyEngineRunning() && !mCleanupCalledOnce && (mRetryCountEngine1 > 10 || mRetryCountEngine2 >= 11)) {
    trace(userType == 0 ? "CleanUpSection Normal 9 when both engines has exceeded count , but there are still files to process"
                        : "CleanUpSection Normal 8 when one or both engines have exceeded count , but there are still files to process");
    // Set before the cleanup, so that an engine end still in the queue returns at the top of this
    // method.
    cleanUpSectionCalledAsRetryCountExceeded = true;
    cleanUpSection();
  }
  // Final check.
  const bool idle = !anyEngineRunning() && !relaunched && !mEngineOneRetryFlag && !mEngineTwoRetryFlag;
  // A branch above may have closed the run already. The second call then does nothing, as
  // cleanUpSection returns when mCleanupCalledOnce is set.
  if (idle && (userType == 0 || mIsLocalBackup || mFilesEnumerationDone)) {
    trace(userType == 0 || mIsLocalBackup ? "CleanUpSection Normal 6" : "CleanUpSection Normal 7");
    cleanUpSection();
    mIsBackupRunning = false;
  }
}

void QarnOperationManager::scheduleRecheck(NuberoProcessLib& runner) {
  const int engine = engineNumber(runner);
  // The wait is bounded: a list that stops growing ends the run instead of waiting for ever.
  if (mBackupsetFileCount + mBackupsetFileCountLessThan3MB != recheckSeenCount_[engine]) {
    // Any growth starts the count over, so a slow walk is not cut off as long as new chunks keep
    // coming.
    recheckSeenCount_[engine] = mBackupsetFileCount + mBackupsetFileCountLessThan3MB;
    recheckCount_[engine] = 0;
  }
  if (++recheckCount_[engine] > timings_.recheckLimit) {
    trace("The file list has not grown for " + std::to_string(timings_.recheckLimit) + " checks: ending the operation");
    // If the other engine is still running, its end finds this text in finishedOnQueue and closes
    // the run as failed.
    launchFailure_ = "The file list stopped growing before the set was written";
    if (!anyEngineRunning()) cleanUpSection();
    return;
  }
  // Takes back the false that finishedOnQueue reported on entry: the engine is only waiting for
  // its next chunk.
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setEnginesStopped(true); });
  trace("Calling processFinishedOfEngine after 5 secs");
  // A new chunk or the end of the list wakes the engine at once (noteChunksChanged); the timer
  // is the longest it waits.
  if (recheckTimer_[engine]) recheckTimer_[engine]->cancel();
  recheckTimer_[engine] = platform::Timer::oneShot(*queue_, timings_.recheckWait, [this, engine, &runner] {
    // noteChunksChanged may have emptied the slot after this call was already queued. It has then
    // run the decision itself, and a second pass would hand out another chunk.
    if (closing_ || !recheckTimer_[engine]) return;
    // Emptied before the decision, which may put a new timer into the same slot.
    recheckTimer_[engine].reset();
    finishedOnQueue(runner);
  });
}

void QarnOperationManager::noteChunksChanged() {
  onQueue([this] {
    // Only an engine with a waiting timer is woken, since a running one takes the new chunk when
    // it ends. The slot is emptied first, because the decision may schedule another wait.
    for (int engine : {1, 2}) {
      if (!recheckTimer_[engine]) continue;
      recheckTimer_[engine]->cancel();
      recheckTimer_[engine].reset();
      finishedOnQueue(engine == 2 ? *mEngineTwo : *mEngineOne);
    }
  });
}

// Reached when there is no chunk to hand out. With an engine still running it does nothing,
// because the end of that engine leads back to finishedOnQueue. With both idle and the list
// complete the run is closed; with the list incomplete it is closed only if an engine is out of
// retries.
void QarnOperationManager::runningCheck(NuberoProcessLib&) {
  const bool running = anyEngineRunning();
  if (!running && mFilesEnumerationDone) {
    // The end of a run with small files also waits for archives still on their way, so the timer
    // takes over here.
    if (shouldStartBackupForLessThan3MB) {
      trace("Start of checkForOperationFinish Normal : Engine Stopped");
      startWifiCheck();
      return;
    }
    finalDecision();
    return;
  }
  if (running) {
    trace("Exit of processFinishedOfEngine:  ");
    return;
  }
  // For whole numbers the two comparisons mean the same: ten retries or more on either engine.
  if (mRetryCountEngine1 > 9 || mRetryCountEngine2 >= 10) {
    trace("Calling clean up section because retryCountEngine has exceeded for either of the engines and enumeration is not completed yet");
    cleanUpSectionCalledAsRetryCountExceeded = true;
    cleanUpSection();
  }
}

// Closes a run whose engines are idle and whose list is complete. Two engines out of retries are a
// failed connection; without a retry flag a restore or backup goes on to cleanUpSection, which
// still looks for errors before it reports success.
void QarnOperationManager::finalDecision() {
  trace("Entered : Engines Not running && Enumeration Completed");
  auto clearRetries = [this] {
    mRetryCountEngine1 = mRetryCountEngine2 = 0;
    mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
    mEngineOneRetryInProgress = mEngineTwoRetryInProgress = false;
  };
  const bool noRetryFlag = !mEngineOneRetryFlag && !mEngineTwoRetryFlag;
  if (!mIsBackupCancel && !mAccountUnderMaintananceErrFlag && mRetryCountEngine1 >= 10 && mRetryCountEngine2 >= 10) {
    trace("Stop operation: Both retry counts above 10.");
    if (anyEngineRunning()) return stopBoth();
    parseError();
    failRun(localized(kConnectionFailed));
    cleanUpSection();
    mIsBackupRunning = false;
    // Cleared last, because cleanUpSection reads the retry counts.
    clearRetries();
    return;
  }
  if (isRestore && noRetryFlag) {
    trace("Entered Restore successful part.");
    if (anyEngineRunning()) return stopBoth();
    cleanUpSection();
    clearRetries();
    return;
  }
  trace(" Empty ---1");
  if (mIsBackupRunning && noRetryFlag) {
    trace("Entered Backup successful part.");
    // Cleared before the cleanup, unlike in the restore branch. No retry is open any more, and
    // cleanUpSection would otherwise take ten retries used along the way as a failed connection if
    // fewer files are done than were considered.
    clearRetries();
    mIsBackupRunning = false;
    cleanUpSection();
    return;
  }
  trace(" Empty  --- 2");
  if (anyEngineRunning()) return;
  if (mRetryCountEngine1 > 9 || mRetryCountEngine2 >= 10) {
    trace("Stopping both the engines since oneengine count>10 and one engine encounterd retry.");
    cleanUpSection();
    mIsBackupRunning = false;
    clearRetries();
  }
}

void QarnOperationManager::startWifiCheck() {
  // Both engines can get here; the first one starts the timer and later calls leave it running.
  if (cleanupTimer) return;
  trace("Start of checkForOperationFinish Normal");
  cleanupTimer = platform::Timer::repeating(*queue_, timings_.wifiCheckPeriod, [this] {
    if (!closing_) checkForOperationFinish();
  });
}

void QarnOperationManager::checkForOperationFinish() {
  // Uploads still settling would report into a run that has ended.
  if (anyEngineRunning()) return;
  // The engines are done: the last archive is closed and sent.
  if (mIsWifiDevice && !isNuberoWifiDevice && hasOpenWifiArchive())
    archiveFileWithName("", "", true);
  // Not zero means there is still archive work to wait for; the repeating timer asks again next
  // time. This is a counter, not the similarly named flag that finishedOnQueue reads.
  if (didFinishUnarchiver > 0) return;
  // Removes the folder above the temporary destination, so it must come after the last archive has
  // gone. An empty path is skipped, as it has no such folder.
  if (!tempDestinationPath.empty()) platform::fileio::removeAll(platform::text::deletingLastPathComponent(tempDestinationPath));
  if (cleanupTimer) cleanupTimer->cancel();
  // The slot is emptied because startWifiCheck does nothing while it holds a timer.
  cleanupTimer.reset();
  cleanUpSection();
}

// ---- the end ----

std::string QarnOperationManager::unaccountedFiles() {
  // Every file the run took on ends done, in sync or failed and counted; the failed ones have
  // already failed the run. Fewer means an engine passed files over, or died, without a word.
  std::uint64_t done = static_cast<std::uint64_t>(std::max(0, mSuccessCount)) +
                       static_cast<std::uint64_t>(std::max(0, mIncSuccessCount));
  // Files found in sync count as done for a backup; in a restore that counter has no part.
  if (!isRestore) done += syncFileCountForDedup;
  std::uint64_t considered = isRestore || mIsLocalBackup ? filesConsideredforOp : filesConsideredforBackup;
  if (considered == 0) considered = filesConsideredforOp;
  // With 10 files considered, 7 sent and 2 in sync, 9 is below 10 and the text reads "Only 9 of 10
  // files were backed up". A count of zero gives nothing to compare with, and the empty text means
  // no complaint.
  if (considered == 0 || done >= considered) return {};
  trace("Files accounted for " + std::to_string(done) + " of " + std::to_string(considered));
  return "Only " + std::to_string(done) + " of " + std::to_string(considered) + " files were " +
         (isRestore ? "restored" : "backed up");
}

void QarnOperationManager::cleanUpSection() {
  if (!queue_) return;
  // A call from another thread is queued and returns at once, so that caller cannot count on the
  // run being closed yet.
  if (!queue_->isCurrent()) {
    onQueue([this] { cleanUpSection(); });
    return;
  }
  // Many paths lead here, sometimes two for the same engine end. The first one reports; launch
  // opens the way again for a new run.
  if (mCleanupCalledOnce) return;
  mCleanupCalledOnce = true;
  // Read before the choice below, because failures and error codes from the last report decide
  // which end is told.
  parseError();
  const bool retriesOut = mRetryCountEngine1 > 9 || mRetryCountEngine2 >= 10;
  using D = QarnBackupRestoreHandlerProtocol;
  auto cancelled = [this] { finishWith([](D& d, QarnManagerBase& m) { d.operationDidCancel(m); }); };
  auto succeeded = [this] { finishWith([](D& d, QarnManagerBase& m) { d.operationDidFinishSuccessfully(m); }); };

  // A cancel outranks a failed launch: the run then goes through the branches below and can be
  // reported as cancelled.
  if (!launchFailure_.empty() && !mIsBackupCancel) {
    failRun(launchFailure_);
  } else if (isRestore) {
    if (mIsLocalRestore && !tempDestinationPath.empty())
      platform::fileio::removeAll(platform::text::deletingLastPathComponent(tempDestinationPath));
    // The first reason that applies is the one reported, so the order is the ranking. Stated
    // errors come before the cancel, and the comparison of file counts comes near the end, where
    // no other reason has explained the gap.
    if (mAccountUnderMaintananceErrFlag) failRun("Account is under maintenance");
    else if (mSpaceErrFlag) failRun("No space left on device");
    else if (accountBlockedFlag) failRun("Account has been blocked");
    else if (isInCorrectEncryptionKey) failRun("[Unable to continue the backup operation. Reason : encryption verification failed]");
    else if (mIsUnauthorizedUser) failRun("Unexpected error");
    else if (retriesOut) failRun(localized(kConnectionFailed));
    else if (mIsBackupCancel) cancelled();
    else if (isInCorrectPassword) failRun("Incorrect password");
    else if (mFailureCount > 0) failRun("");
    else if (mErrorCode != 0) failRun("Unable to continue the restore operation. Error code " + std::to_string(mErrorCode));
    else if (std::string missing = unaccountedFiles(); !missing.empty()) failRun(missing);
    else if (!restoreListFailure_.empty())
      failRun("[Failed to list every file to restore. Reason: " + restoreListFailure_ + "]");
    else {
      trace("Successfully operationDidFinishSuccessfully 1");
      succeeded();
    }
  } else {
    std::uint64_t done = static_cast<std::uint64_t>(std::max(0, mIncSuccessCount)) + syncFileCountForDedup +
                         static_cast<std::uint64_t>(std::max(0, mSuccessCount));
    std::uint64_t considered = mIsLocalBackup ? filesConsideredforOp : filesConsideredforBackup;
    // The walk's count stands in where no files were counted as handed to the engine.
    if (considered == 0) considered = filesConsideredforOp;
    // Used-up retries fail a backup only while files are outstanding: at 10 of 10 the run can
    // still succeed, at 9 of 10 it is a failed connection, even if it was cancelled as well. A
    // restore has no such test of the count.
    if (retriesOut && done < considered) {
      trace("Entered error part. Retry count of both the engines have exceeded 10");
      trace("Unable to continue backup operation. Reason: Connection Failed. Unable to connect to the server. Try later.");
      failRun(localized(kConnectionFailed));
    } else if (mIsBackupCancel) cancelled();
    else if (mSpaceErrFlag) failRun("No space left on device");
    else if (accountBlockedFlag) failRun("Account has been blocked");
    else if (mQarnQuotaExceeded) finishWith([](D& d, QarnManagerBase&) { d.operationDidFailWithOverQuota("Quota Exceeded"); });
    else if (mAccountUnderMaintananceErrFlag) {
      trace("Account is under maintenance");
      failRun("Account is under maintenance");
    } else if (isInCorrectEncryptionKey) failRun("[Unable to continue the backup operation. Reason : encryption verification failed]");
    else if (mIsUnauthorizedUser) failRun("Unexpected error");
    else if (isInCorrectPassword) failRun("Incorrect password");
    else if (mFailureCount > 0) failRun("");
    else if (mErrorCode != 0) {
      // An account or device error only the final report found: the run did not do its work.
      failRun("Unable to continue the backup operation. Error code " + std::to_string(mErrorCode));
    } else if (std::string missing = unaccountedFiles(); !missing.empty()) {
      failRun(missing);
    } else {
      trace("Successfully operationDidFinishSuccessfully 2");
      // Has to come before the report, so that a delegate asking for the number of files
      // considered gets the replaced value.
      if (!checkDedupStatusFromPlist()) filesConsideredforBackup = filesConsideredforOp;
      succeeded();
    }
  }
  // A restore refused by the account or its disk ends without telling the dashboard.
  if (!(isRestore && launchFailure_.empty() && (mAccountUnderMaintananceErrFlag || mSpaceErrFlag || accountBlockedFlag)))
    stopProgressChannel();
}

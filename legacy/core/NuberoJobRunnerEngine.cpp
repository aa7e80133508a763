// The start of the transfer engines over a job's pieces.

#include "legacy/core/NuberoJobRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "engine/EngineRunAccount.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "backup/WifiArchiveRoad.h"
#include "backup/WifiUploadQueue.h"
#include "engine/StunnelTunnel.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLConnection.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "legacy/inputs/LegacyEngineArguments.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"

namespace legacy {

using namespace runnerfiles;

using platform::Date;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

bool NuberoJobRunner::startEngine(int engine, const std::string& piece) {
  if (state_.isRestore) return startRestoreEngine(engine, piece);
  const std::string input = keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
  scheduleTrace(text::format("FireBackupProcessForEngine : %@ backupFilePath : %@",
                             {std::to_string(engine + 1), text::lastPathComponent(piece)}));
  const bool smallPiece = std::find(state_.smallPieces.begin(), state_.smallPieces.end(), piece) != state_.smallPieces.end();
  engineOnSmallPiece_[engine] = smallPiece;
  // A drive that went away under a local job: nothing more is written under its empty mount path.
  if (state_.mIsLocalBackup && !state_.localDrive.empty() &&
      !backupvolume::isBackupVolumeForAccount(state_.localDrive, state_.CurrentSchedulerUser)) {
    if (!state_.mIsDiskEjectedWhileBackupIsInprogress) {
      state_.mIsDiskEjectedWhileBackupIsInprogress = true;
      HVBackupProgressLogger::progressLogger().logDaemonSession("Error : device is not conected.", true);
      scheduleTrace("FireBackupProcessForEngine : Unable to perform scheduled local backup as destination volume has "
                    "been ejected or lack proper permissions. Please choose another volume.");
    }
    return false;
  }
  if (input.empty() || !safefile::rename(piece, input)) {
    scheduleTrace(text::format("fireBackupProcessForEnginge%@WithFile: %@ source file not exist",
                               {std::to_string(engine + 1), std::to_string(engine + 1)}));
    return false;
  }
  if (!checkforBackupQuotaLimitForEngine(engine)) return false;
  ++state_.mBackupsetCountOnTheFly;  // counted only once the piece is the engine's
  return launchEngine(engine);
}

std::optional<std::string> NuberoJobRunner::privateKeyFileForJob() {
  if (state_.keyChecked) {
    if (state_.keyMissing) return std::nullopt;
    return state_.mPrivateKeyFilePath;
  }
  state_.keyChecked = true;
  const std::string& user = state_.guserName;
  const Value login = readPlist(homeKeyPath("LoginDetailsFilePath", user));
  const bool markedDefault = AccountHelpers::isDefaultKeySetForUser(user);
  // An account signed in with its own key says so in its login details; older details say nothing
  // and use the default key.
  const bool defaultKey = markedDefault || !login.contains("EncType") || login["EncType"].asString() == "DEFAULT";
  if (!state_.mIsQarnUser || defaultKey) return state_.mPrivateKeyFilePath;
  std::optional<std::string> key = env_.privateKeyValueForUser ? env_.privateKeyValueForUser(user) : std::nullopt;
  if ((!key || key->empty()) && login.contains("encpvtkey")) {
    key = NSStringHalvernExtension::decryptedString(login["encpvtkey"].asString());
  }
  if (key) state_.ownKey = *key;
  const std::string path = state_.jobFolder.empty() ? std::string() : state_.jobFolder + "/hvkey.txt";
  if (!key || key->empty() || path.empty() || !writeEngineRunFile(path, *key)) {
    state_.keyMissing = true;
    const std::string line = "Unable to perform the operation. Reason : the private key of the account '" +
                             state_.gNuberoUserName + "' could not be found on this computer.";
    scheduleTrace(line);
    sessionLine(line);
    summaryLine(line);
    return std::nullopt;
  }
  state_.mPrivateKeyFilePath = path;
  return path;
}

std::string NuberoJobRunner::engineErrorPath(int engine) const {
  if (!engineErrorFile_[engine].empty()) return engineErrorFile_[engine];
  return keyPath(engine == 0 ? "SchedulerEngine1ErrorPath" : "SchedulerEngine2ErrorPath", state_.guserName);
}

// The engine of a job onto the account's drive runs as the account (EngineRunAccount.h), so the
// kernel refuses it "/", another account's drive and any link on the drive to a folder the account
// may not write, for the whole run. Its folder of its own below the job folder holds what it
// reads and writes: its list, password and key files, output and error files, its temporary
// files, and copies of the cancel flag and the bandwidth file that follow root's while it runs.
std::shared_ptr<EngineRunAccount> NuberoJobRunner::localEngineRun(int engine, QarnRunInputs& in, long long run) {
  NuberoProcessLib& runner = engine == 0 ? *mEngineOne : *mEngineTwo;
  auto refuse = [&](const std::string& why) -> std::shared_ptr<EngineRunAccount> {
    scheduleTrace("FireBackupProcessForEngine : " + why);
    sessionLine("Unable to perform scheduled local backup: " + why);
    return nullptr;
  };
  std::optional<platform::AccountRights> rights = platform::accountRightsOf(state_.CurrentSchedulerUser);
  if (!rights || rights->isRoot()) return refuse("the account of the local backup is not known on this computer");
  const std::string folder = state_.jobFolder + "/engine" + std::to_string(engine + 1);
  // What an earlier run of this engine left there was the account's: the folder is made anew.
  std::string error;
  if (!removeEngineRunFolder(folder) || !makeEngineRunFolder(folder, &error) ||
      !fileio::createDirectories(folder + "/temp", 0700))
    return refuse("the engine's folder could not be made" + (error.empty() ? std::string() : ": " + error));
  auto copyIn = [&](const std::string& from, const std::string& name) -> std::string {
    if (from.empty()) return {};
    const std::optional<std::string> bytes = safefile::readFile(from);
    const std::string to = folder + "/" + name;
    return bytes && writeEngineRunFile(to, *bytes) ? to : std::string();
  };
  in.inputFile = copyIn(in.inputFile, "source.txt");
  in.passwordFile = copyIn(in.passwordFile, "password");
  if (in.inputFile.empty() || in.passwordFile.empty()) return refuse("the engine's files could not be written");
  if (!in.privateKeyFile.empty()) {
    in.privateKeyFile = copyIn(in.privateKeyFile, "key");
    if (in.privateKeyFile.empty()) return refuse("the engine's key file could not be written");
  }
  in.outFile = text::format("%@/OutData_%@.txt", {folder, std::to_string(run)});
  in.errorFile = folder + "/engine-error.txt";
  in.workFolder = folder + "/temp/";
  std::vector<std::pair<std::string, std::string>> mirrored;
  if (!in.cancelFile.empty()) {
    mirrored.emplace_back(in.cancelFile, folder + "/cancel");
    in.cancelFile = folder + "/cancel";
  }
  constexpr std::string_view kBandwidth = "--bw-file=";
  if (in.bandwidthArgument.rfind(kBandwidth, 0) == 0) {
    mirrored.emplace_back(in.bandwidthArgument.substr(kBandwidth.size()), folder + "/throttle.txt");
    in.bandwidthArgument = std::string(kBandwidth) + folder + "/throttle.txt";
  }
  runner.setMirroredFiles(std::move(mirrored));
  return std::make_shared<EngineRunAccount>(std::move(*rights), std::vector<std::string>{folder});
}

// The engine's run over the piece in its input list: a first run or a retry of the same piece.
bool NuberoJobRunner::launchEngine(int engine) {
  NuberoProcessLib& runner = engine == 0 ? *mEngineOne : *mEngineTwo;
  const std::string input = keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
  const std::string keyErrors = keyPath(engine == 0 ? "SchedulerEngine1ErrorPath" : "SchedulerEngine2ErrorPath", state_.guserName);
  if (input.empty() || !fileio::exists(input)) return false;
  safefile::removeFile(keyErrors);
  engineErrorFile_[engine].clear();
  const long long k = nextEngineRunNumber();
  const std::string folder = text::deletingLastPathComponent(input);
  std::string out = text::format("%@/OutData_%@.txt", {folder, std::to_string(k)});
  std::string err = text::format("%@/ErrorData_%@.txt", {folder, std::to_string(k)});
  std::string errors = keyErrors;
  std::shared_ptr<EngineRunAccount> accountRun;
  const std::string passwordFile = state_.jobFolder + "/password";
  if (!fileio::exists(passwordFile) && !writeEngineRunFile(passwordFile, state_.gPasswordString)) return false;
  const std::optional<std::string> keyFile = privateKeyFileForJob();
  if (!keyFile) return false;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment = {{"SHELL", "/bin/sh"}};
  if (state_.mIsQarnUser) {
    state_.mIsUseSSL = false;
    QarnRunInputs in;
    in.executable = state_.mHalvernExecutorPath;
    in.outFile = out;
    in.errorFile = keyErrors;
    in.inputFile = input;
    in.workFolder = keyPath("RootUserFolder", state_.guserName) + "/";
    in.passwordFile = passwordFile;
    in.privateKeyFile = *keyFile;
    in.defaultKey = keyFile->empty();
    in.portArgument = "--port=" + (env_.qarnServerPort ? env_.qarnServerPort(state_.CurrentSchedulerUser) : "443");
    in.bandwidthArgument = engine == 0 ? state_.mBandwidthFilePath1 : state_.mBandwidthFilePath2;
    in.proxyArgument =
        ProxyController::initWithProxyDetailsFilePath(text::standardizePath(HVLocalizedString("ProxySetting"))).proxyArgument();
    in.cancelFile = text::standardizePath(HVLocalizedString("RSyncCancelFilePath"));
    const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
    in.dedupServer = kind == 1 || kind == 2;
    in.dedupStatusAllows = !env_.dedupStatusAllows || env_.dedupStatusAllows();
    in.nickName = state_.mDestinationPath == "/" ? std::string() : state_.mDestinationPath;
    in.deviceId = env_.deviceId ? env_.deviceId(state_.gNuberoUserName) : std::string();
    in.encoded = fileio::exists(keyPath("EncKeyPath", state_.guserName) + "ENCL");
    // Qarn storage servers are reached through their "home" module. A deduplicating server keeps
    // a computer's files under its nick name: its runs go to the module's top.
    in.destination = lowercased(state_.guserName) + "@" + state_.gServerName + "::home/" +
                     (state_.mDestinationPath == "/" || in.dedupServer ? std::string() : state_.mDestinationPath + "/");
    if (state_.isRestore) {
      arguments = qarnRestoreRunArguments(engine, in);
    } else if (state_.mIsLocalBackup) {
      // Small files of a Wi-Fi job are staged for the device; the rest go to the drive.
      in.portableDestination = engineOnSmallPiece_[engine] ? state_.tempDestinationPath : state_.mDestinationPath;
      in.dedupServer = false;
      in.destination = lowercased(state_.guserName) + "@" + state_.gServerName + "::home";
      if (!engineOnSmallPiece_[engine]) {
        // The folder on the drive is made from the mount point down, a link or a folder of another
        // owner on the way refused; the engine then works there as the account itself.
        if (!safefile::makeFolders(state_.mDestinationPath, 0755).valid()) {
          scheduleTrace("FireBackupProcessForEngine : the destination folder on the drive was refused: " +
                        visibleName(state_.mDestinationPath));
          sessionLine("Unable to perform scheduled local backup as destination volume has been ejected or lack proper "
                      "permissions. Please choose another volume.");
          return false;
        }
        accountRun = localEngineRun(engine, in, k);
        if (!accountRun) return false;
        out = in.outFile;
        errors = in.errorFile;
        err = text::format("%@/ErrorData_%@.txt", {text::deletingLastPathComponent(out), std::to_string(k)});
      }
      arguments = qarnLocalBackupArguments(in);
    } else {
      arguments = qarnOnlineBackupArguments(in);
    }
    if (in.nickName.empty()) std::erase(arguments, std::string("--nick-name="));
    if (in.deviceId.empty()) std::erase(arguments, std::string("--device-id="));
    runner.setOutDataText(out);
    runner.setErrorDataText(err);
  } else {
    RsyncRunInputs in;
    in.executable = state_.mHalvernExecutorPath;
    in.inputFile = input;
    in.errorFile = errors;
    in.passwordFile = passwordFile;
    in.port = state_.mIsUseSSL ? std::to_string(portSetting("STunnelAcceptPort", 43721)) : HVLocalizedString("NonSSLPort");
    in.destination = state_.mIsUseSSL ? state_.guserName + "@localhost::halvern"
                                      : (engine == 0 ? lowercased(state_.guserName) : state_.guserName) + "@" +
                                            state_.gServerName + "::halvern";
    if (state_.mDestinationPath != "/") in.destination += "/" + state_.mDestinationPath;
    arguments = state_.isRestore ? rsyncRestoreRunArguments(engine, in) : rsyncBackupArguments(in);
    // engine-sim's rsync personality writes its lines to the output file the runner polls.
    arguments.insert(arguments.begin() + 1, "--o=" + out);
    runner.setOutDataText(out);
    runner.setErrorDataText(err);
  }
  daemonTrace(text::format("PC Flag is (%@) %@", {state_.mIsUseSSL ? "1" : "0", maskedCommandLine(arguments)}));
  if (state_.mIsBackupCancel) return false;
  // A proxy password never stands on the command line: the options go in an owner-only argument
  // file of the job folder.
  if (std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return proxyOptionCarriesPassword(a); })) {
    const std::vector<std::string> options(arguments.begin() + 1, arguments.end());
    // In the engine's own folder when it runs as the account: it reads the file itself.
    const std::string argumentFile = text::format(
        "%@/ArgData_%@.txt", {accountRun ? text::deletingLastPathComponent(out) : state_.jobFolder, std::to_string(k)});
    if (!argumentsFitOnePerLine(options) || !writeEngineRunFile(argumentFile, text::join(options, "\n"))) {
      scheduleTrace("The engine's options could not be written to its argument file");
      return false;
    }
    arguments = {arguments.front(), "--utf8-cmd=" + argumentFile};
  }
  runner.setEngineAccount(accountRun);
  if (accountRun) engineErrorFile_[engine] = errors;
  else runner.setMirroredFiles({});
  runner.setEnvironment(environment);
  runner.setArguments(arguments);
  engineActive_[engine] = true;
  state_.mIsBackupRunning = true;
  runner.startProcess();
  return true;
}
}  // namespace legacy

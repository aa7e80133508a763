/*
 * Runs the engine once through NBCommandExcecuter to upload a prepared file list. BackupData()
 * first writes the password and, where needed, the key to secret files, then has arguments() build
 * the command line from the resulting options. Success is judged by silence: both the error text
 * from the runner and the engine's error log must be empty. The log's old content counts too, so
 * the caller has to empty it before a run.
 */
#include "media/OneShotEngineUpload.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/EngineSecretFiles.h"
#include "engine/NBCommandExcecuter.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/ProxyController.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

OneShotEngineUpload::OneShotEngineUpload(std::string executable, std::string userName, std::string password,
                                         std::string port, std::string serverAddress, std::string errorFile,
                                         std::string sourceRoot, std::string serverPath, bool isQarnUser,
                                         bool isDefaultKey, std::string privateKey, int backupType)
    : executable_(std::move(executable)),
      userName_(std::move(userName)),
      password_(std::move(password)),
      port_(std::move(port)),
      serverAddress_(std::move(serverAddress)),
      errorFile_(std::move(errorFile)),
      sourceRoot_(std::move(sourceRoot)),
      serverPath_(std::move(serverPath)),
      isQarnUser_(isQarnUser),
      isDefaultKey_(isDefaultKey),
      privateKey_(std::move(privateKey)),
      backupType_(backupType) {}

std::vector<std::string> OneShotEngineUpload::arguments(const std::string& listFile,
                                                        const std::string& passwordOption,
                                                        const std::string& keyOption) const {
  std::string user = userName_;
  // Lower-cases a copy for the remote address; tolower() needs the unsigned char, since a negative
  // char value is undefined for it.
  std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> args;
  if (uploadLog_) args.push_back("--backup-log");
  args.insert(args.end(), {"--relative", "--timeout=90", "--encode", passwordOption});
  // An empty option means that the run uses the default key or has no key text, so no key argument
  // is passed.
  if (!keyOption.empty()) args.push_back(keyOption);
  args.push_back("--errlog-from=" + platform::text::standardizePath(errorFile_));
  if (thumbnail_) args.push_back("--thumbnail");
  std::string proxySettings = HVLocalizedString("ProxySetting");
  // The proxy argument is added only when the setting names a file that exists.
  if (!proxySettings.empty() && platform::fileio::exists(proxySettings))
    args.push_back(ProxyController::initWithProxyDetailsFilePath(proxySettings).proxyArgument());
  // The engine's temporary folder is the one holding the list: "/out/source.txt" gives
  // "--temp=/out".
  args.push_back("--temp=" + platform::text::deletingLastPathComponent(listFile));
  args.push_back("--files-from=" + listFile);
  args.push_back(sourceRoot_);
  // The device ID goes along with a nick name only; without a nick both arguments are left out.
  if (!nickName_.empty()) {
    args.push_back("--nick-name=" + nickName_);
    args.push_back("--device-id=" + deviceID_);
  }
  if (!port_.empty()) args.push_back("--port=" + port_);
  args.push_back(user + "@" + serverAddress_ + "::home" + serverPath_);
  return args;
}

int OneShotEngineUpload::BackupData(const std::string& listFile, const std::string& /*serverPath*/) {
  errorText_.clear();
  // Unsupported uploads are turned away before any secret file is written.
  if (backupType_ != 0 || !isQarnUser_) {
    errorText_ = "only online uploads of Qarn accounts are run here";
    return -1;
  }
  // The secrets reach the engine in root-only files that go when the run is over.
  std::string why;
  // Held until the function returns, so the files are still there while the runner works,
  // including its reruns.
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&why);
  std::string passwordOption = secrets ? secrets->passwordFileOption(password_) : std::string();
  std::string keyOption;
  if (secrets && !isDefaultKey_ && !privateKey_.empty()) keyOption = secrets->privateKeyOption(privateKey_);
  int result = -1;
  // An empty option stands for a failed write. An empty key option is an error only when the
  // account has a key of its own, so default-key uploads pass.
  if (!secrets || passwordOption.empty() || (!isDefaultKey_ && !privateKey_.empty() && keyOption.empty())) {
    errorText_ = "the engine's credential files could not be written" + (why.empty() ? "" : ": " + why);
  } else {
    NBCommandExcecuter runner;
    runner.setCommandString(executable_);
    runner.setCommandArguments(arguments(listFile, passwordOption, keyOption));
    runner.setQarnServerIP(serverAddress_);
    runner.setServerIP(newServerIP_);
    runner.excecute(&errorText_);
    // The engine names failures in its error log as well; a run that logged one did not succeed.
    std::string logged = platform::fileio::readFile(errorFile_, 64 * 1024).value_or("");
    // Text from the runner takes precedence over the log. A log that is missing or holds only
    // white space counts as no error.
    if (errorText_.empty() && !platform::text::trim(logged).empty()) errorText_ = logged;
    result = errorText_.empty() ? 0 : -1;
  }
  if (result != 0) platform::trace(platform::TraceKind::Operation, "One-shot upload failed: " + errorText_);
  return result;
}

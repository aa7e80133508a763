#include "media/OneShotEngineUpload.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/HVLocalizedString.h"
#include "foundation/ProxyController.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

bool writeSecret(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == text.size();
}

}  // namespace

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
                                                        const std::string& passwordFile,
                                                        const std::string& keyFile) const {
  std::string user = userName_;
  std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> args;
  if (uploadLog_) args.push_back("--backup-log");
  args.insert(args.end(), {"--relative", "--timeout=90", "--encode", "--password-file=" + passwordFile});
  if (!keyFile.empty()) args.push_back("--pvt-key=" + keyFile);
  args.push_back("--errlog-from=" + platform::text::standardizePath(errorFile_));
  if (thumbnail_) args.push_back("--thumbnail");
  std::string proxySettings = HVLocalizedString("ProxySetting");
  if (!proxySettings.empty() && platform::fileio::exists(proxySettings))
    args.push_back(ProxyController::initWithProxyDetailsFilePath(proxySettings).proxyArgument());
  args.push_back("--temp=" + platform::text::deletingLastPathComponent(listFile));
  args.push_back("--files-from=" + listFile);
  args.push_back(sourceRoot_);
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
  if (backupType_ != 0 || !isQarnUser_) {
    errorText_ = "only online uploads of Qarn accounts are run here";
    return -1;
  }
  // Secrets live in a private folder beside the list for the length of the run.
  std::string tmpl = platform::text::deletingLastPathComponent(listFile) + "/.engine-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    errorText_ = "no private folder for the engine run";
    return -1;
  }
  std::string secrets = buf.data();
  std::string passwordFile = secrets + "/password";
  std::string keyFile = (isDefaultKey_ || privateKey_.empty()) ? std::string() : secrets + "/pvtkey";
  int result = -1;
  if (writeSecret(passwordFile, password_) && (keyFile.empty() || writeSecret(keyFile, privateKey_))) {
    platform::ProcessOptions options;
    options.executable = executable_;
    options.arguments = arguments(listFile, passwordFile, keyFile);
    platform::RunResult r = platform::runProcess(options, timeout_);
    if (!r.started) {
      errorText_ = r.error.empty() ? "the engine could not be started" : r.error;
    } else if (r.timedOut) {
      errorText_ = "the engine did not finish in time";
    } else if (!r.standardError.empty()) {
      errorText_ = r.standardError;
    } else if (r.exitCode != 0) {
      errorText_ = "the engine ended with status " + std::to_string(r.exitCode);
    } else {
      result = 0;
    }
  } else {
    errorText_ = "the engine's credential files could not be written";
  }
  platform::fileio::removeAll(secrets);
  if (result != 0) platform::trace(platform::TraceKind::Operation, "One-shot upload failed: " + errorText_);
  return result;
}

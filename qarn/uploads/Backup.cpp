/*
 * Uploads a prepared file list by running the transfer engine once and waiting for it. BackupData
 * has argumentsFor turn the account settings into engine options, checks and opens a local
 * destination, moves options that carry a proxy password into a file, and hands the result to
 * RunNBQarnCommand. A failed preparation ends in notRun, which cleans up and tells the delegate
 * much as the end of a run does. Secret files, tunnel and key files live in members from argument
 * building until that cleanup, so one set of arguments is good for one run only.
 */
#include "qarn/uploads/Backup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "engine/StunnelTunnel.h"
#include "foundation/text/HVLocalizedPort.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "logging/StateUpdater.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

std::mutex gRecorderLock;
Backup::LocalIndexRecorder gRecorder;

std::string lowerCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (std::string& c : platform::text::split(path, "/")) {
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// The server folder cut back to the last folder named `user`, plus the component below it (the
// user name once more when the folder ends there); "" when no folder is named `user`.
std::string portableDestination(const std::string& folder, const std::string& user) {
  const std::vector<std::string> parts = components(folder);
  // Walks from the end so the last match wins. For user "ann", "/srv/ann/pc/docs" gives
  // "/srv/ann/pc" and "/srv/ann" gives "/srv/ann/ann"; anything deeper is cut off.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != user) continue;
    std::string dest;
    for (std::size_t j = 0; j <= i; ++j) dest += "/" + parts[j];
    return dest + "/" + (i + 1 < parts.size() ? parts[i + 1] : user);
  }
  return "";
}

void removeArgument(std::vector<std::string>& args, const std::string& which) {
  args.erase(std::remove(args.begin(), args.end(), which), args.end());
}

void trace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

std::string valueOf(const std::vector<std::string>& args, std::string_view prefix) {
  for (const std::string& a : args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return {};
}

}  // namespace

void Backup::setLocalIndexRecorder(LocalIndexRecorder recorder) {
  std::lock_guard lock(gRecorderLock);
  gRecorder = std::move(recorder);
}

Backup::Backup(std::string executorPath, std::string userName, std::string password, std::string port,
               std::string serverIP, std::string errorFiles, std::string backupSetPath, std::string serverPath,
               bool isSSL, bool isQarnUser, bool isDefaultKey, std::string privateKeyPath, bool isLocalBackup)
    : mHalvernExecutorPath(std::move(executorPath)),
      mUserName(std::move(userName)),
      mPassword(std::move(password)),
      mPort(std::move(port)),
      mServerIP(std::move(serverIP)),
      mErrorFiles(std::move(errorFiles)),
      mBackupSetPath(std::move(backupSetPath)),
      mServerPath(std::move(serverPath)),
      mIsUseSSL(isSSL),
      mIsQarnuser(isQarnUser),
      mIsDefaultKey(isDefaultKey),
      mPrivateKeyPath(std::move(privateKeyPath)),
      mIsLocalBackup(isLocalBackup) {}

Backup::Backup(const EngineUploadSettings& s)
    : Backup(s.executablePath, s.userName, s.password, s.portOption, s.serverIP, s.errorFile, s.backupSetPath,
             s.serverPath, s.isSSL, s.isQarnUser, s.isDefaultKey, s.privateKeyPath, s.isLocalBackup) {
  mPrivateKey = s.privateKey;
  uploadFlag = s.uploadLog;
  mIsThumbnail = s.thumbnail;
  nickName = s.nickName;
  deviceID = s.deviceID;
  mLocalAccount = s.localAccount;
}

Backup::~Backup() {
  mCommand.reset();  // waits for a run that still goes before its secret files go
  closeTunnel();
  // Catches a key file made by SetPrivateKeyPath when no run followed; after a run,
  // deletePvtKeySessionFile has already taken the used one off this list.
  for (const std::string& path : ownKeyFiles_) platform::fileio::removeFile(path);
}

void Backup::SetPrivateKeyPath(const std::string& path) {
  // For an rsync account the replacement is "" too. A key file made here lasts one run, which
  // deletes it at its end, so set the path again before running this object a second time.
  mPrivateKeyPath = path.empty() ? pvtKeySessionFileForUser(mUserName) : path;
}

EngineSecretFiles* Backup::secrets(std::string* error) {
  // Made on first need and shared by the key, password, tunnel and argument files of one run. The
  // end of the run resets it, so the next run starts with a new one.
  if (!secretFiles_) secretFiles_ = EngineSecretFiles::create(error);
  return secretFiles_.get();
}

std::string Backup::keyOption(EngineSecretFiles& files, std::string* error) {
  // A key held in memory wins over the key path. This branch writes nothing and its option is
  // never empty, so callers can read "" purely as a failed write.
  if (mPrivateKey.empty()) return "--pvt-key=" + mPrivateKeyPath;
  std::string option = files.privateKeyOption(mPrivateKey);
  if (option.empty() && error) *error = "The key file could not be written";
  return option;
}

std::string Backup::keyFolder() const {
  return platform::text::appendingPathComponent(HVLocalizedString("ApplicationRootFolderPath"), mUserName);
}

std::string Backup::pvtKeySessionFileForUser(const std::string& user) {
  if (!mIsQarnuser) return "";
  const std::string folder =
      platform::text::appendingPathComponent(HVLocalizedString("ApplicationRootFolderPath"), user);
  std::string keyFile = platform::text::appendingPathComponent(folder, kOwnKeyFileName);
  // The account's own key file is preferred; the default one is tried only when the own one does
  // not exist. An own file that exists but cannot be read gives "", with no fallback.
  if (!platform::fileio::exists(keyFile)) keyFile = platform::text::appendingPathComponent(folder, kDefaultKeyFileName);
  const std::optional<std::string> scrambled = platform::fileio::readFile(keyFile);
  if (!scrambled) return "";
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  // The plain key goes into a root-only secrets folder, never beside the scrambled one.
  EngineSecretFiles* files = secrets(nullptr);
  if (!files) return "";
  const std::string path =
      files->writeSecret("." + std::string(stamp) + "_k.txt", NSStringHalvernExtension::decryptedString(*scrambled));
  // Listing the path marks the file as this object's, which is what lets deletePvtKeySessionFile
  // and the destructor remove it.
  if (!path.empty()) ownKeyFiles_.push_back(path);
  return path;
}

void Backup::deletePvtKeySessionFile(const std::string& path) {
  // Only a key file this object made: a key file the caller handed in stays.
  const auto it = std::find(ownKeyFiles_.begin(), ownKeyFiles_.end(), path);
  if (it == ownKeyFiles_.end()) return;
  platform::fileio::removeFile(path);
  ownKeyFiles_.erase(it);
}

// Builds one of three option sets: rsync account, Qarn local drive, Qarn online. It does more than
// format: it writes secret files, may open the tunnel, and for a local upload updates
// TMpOriginPath and perhaps mServerPath. An empty result means failure, as a formed set always has
// entries. `serverPath` counts only for a local Qarn upload with a nick name; otherwise the path
// already held in mServerPath is used.
std::vector<std::string> Backup::argumentsFor(const std::string& listFile, const std::string& serverPath,
                                              std::string* error) {
  const std::string filesOption = "--files-from=" + listFile;
  const std::string errorOption = "--errlog-from=" + platform::text::standardizePath(mErrorFiles);
  const std::string tempOption = "--temp=" + platform::text::deletingLastPathComponent(listFile);
  const std::string user = lowerCased(mUserName);

  std::string destination;
  if (mIsQarnuser) {
    destination = user + "@" + mServerIP + "::home" + mServerPath;
  } else if (!mIsUseSSL) {
    destination = user + "@" + mServerIP + "::halvern" + mServerPath;
  } else {
    // With SSL the engine talks to the tunnel's loopback end; the real server address goes to
    // openTunnel. User "Ann" with path "/docs" gives "ann@localhost::halvern/docs".
    destination = user + "@localhost::halvern" + mServerPath;
  }

  EngineSecretFiles* files = secrets(error);
  if (!files) return {};
  if (!mIsQarnuser) {
    // rsync reads the password from its own root-only file, never from the environment.
    const std::string passwordOption = files->rsyncPasswordFileOption(mPassword);
    if (passwordOption.empty()) {
      if (error) *error = "The password file could not be written";
      return {};
    }
    std::string port = "--port=" + HVLocalizedString("NonSSLPort");
    // The tunnel must be up before the options are formed, because its accept port takes the place
    // of NonSSLPort in them.
    if (mIsUseSSL) {
      const std::uint16_t accept = openTunnel(*files, error);
      if (accept == 0) return {};
      port = "--port=" + std::to_string(accept);
    }
    return {"--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=32765", "--timeout=900",
            "--progress", "--block-size=30720", filesOption, passwordOption, mBackupSetPath, port, destination};
  }

  const bool ownKey =
      platform::fileio::exists(platform::text::appendingPathComponent(keyFolder(), kOwnKeyFileName));

  std::vector<std::string> args;
  if (mIsLocalBackup) {
    if (!nickName.empty()) mServerPath = serverPath;
    // With mServerPath "/home/ann/pc/docs" and user "ann", TMpOriginPath becomes "/pc/docs" and
    // the portable destination "/home/ann/pc". parseServerOutput later builds the file names from
    // TMpOriginPath, so it must be set before the run.
    const std::size_t at = mServerPath.find(mUserName);
    TMpOriginPath = mUserName.empty() || at == std::string::npos ? "" : mServerPath.substr(at + mUserName.size());
    const std::string portable = portableDestination(mServerPath, mUserName);
    if (portable.empty()) {
      if (error) *error = "The server folder names no folder of the user: " + mServerPath;
      return {};
    }
    const std::string passwordOption = files->passwordFileOption(mPassword);
    if (passwordOption.empty()) {
      if (error) *error = "The password file could not be written";
      return {};
    }
    args = {"--encode", "--no-versions", mIsDefaultKey ? "--def-local=1" : "--def-local=0", passwordOption,
            "--portable-dest=" + portable, "--portable", "--no-relative", "--xml-output", "--enc-opt",
            "--add-progress", "--timeout=120"};
    if (!mIsDefaultKey) {
      const std::string key = keyOption(*files, error);
      if (key.empty()) return {};
      args.push_back(key);
    }
    args.insert(args.end(), {"--thumbnail", tempOption, filesOption, mBackupSetPath, mPort, destination});
  } else {
    const ProxyController proxy = ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting"));
    args = {"--backup-log", "--relative", "--timeout=90"};
    if (ownKey) {
      const std::string passwordOption = files->passwordFileOption(mPassword);
      if (passwordOption.empty()) {
        if (error) *error = "The password file could not be written";
        return {};
      }
      args.insert(args.end(), {"--encode", passwordOption});
    }
    if (!mIsDefaultKey) {
      const std::string key = keyOption(*files, error);
      if (key.empty()) return {};
      args.push_back(key);
    }
    args.insert(args.end(), {errorOption, "--thumbnail", proxy.proxyArgument(), tempOption, filesOption,
                             mBackupSetPath});
    // Nick name and device ID go together: without a nick name the device ID is not sent.
    if (!nickName.empty()) {
      args.push_back("--nick-name=" + nickName);
      args.push_back("--device-id=" + deviceID);
    }
    args.insert(args.end(), {mPort, destination});
  }
  // The switches go in first and are trimmed here, once for both Qarn sets; removing one that is
  // absent, such as "--backup-log" from a local set, does nothing.
  if (!uploadFlag) removeArgument(args, "--backup-log");
  if (!mIsThumbnail) removeArgument(args, "--thumbnail");
  return args;
}

std::uint16_t Backup::openTunnel(EngineSecretFiles& files, std::string* error) {
  // An earlier tunnel must go first, since the new one can use the same two file names in the same
  // secrets folder.
  closeTunnel();
  StunnelTunnelSettings s;
  const std::string program = platform::text::standardizePath(HVLocalizedString("STunnelPath"));
  if (!program.empty()) s.programPath = program;
  s.configurationPath = platform::text::appendingPathComponent(files.folder(), "stunnel.conf");
  s.pidFilePath = platform::text::appendingPathComponent(files.folder(), "stunnel.pid");
  s.acceptPort = StunnelTunnel::freeAcceptPort();
  s.serverHost = mServerIP;
  s.serverPort = HVLocalizedPort("STunnelServerPort", s.serverPort);
  const std::string proxyFile = HVLocalizedString("ProxySetting");
  if (!proxyFile.empty()) s.proxy = StunnelTunnel::proxyFromSettingsFile(proxyFile);
  if (s.acceptPort == 0 || s.serverHost.empty()) {
    if (error) *error = "The encrypted connection to the server could not be set up (no port or server)";
    return 0;
  }
  auto tunnel = std::make_unique<StunnelTunnel>(s);
  std::string why;
  if (!tunnel->start(&why)) {
    if (error) *error = "The encrypted connection to the server could not be set up: " + why;
    return 0;
  }
  // Kept only once started, so a set tunnel_ means there is one to stop.
  tunnel_ = std::move(tunnel);
  return s.acceptPort;
}

void Backup::closeTunnel() {
  if (tunnel_) tunnel_->stop();
  tunnel_.reset();
}

std::string Backup::localDestinationRefusal(const std::string& portable) const {
  if (mLocalAccount.empty()) return "The local upload names no account to write for";
  // The mounted volume the destination lies on (the deepest mount point above it).
  std::string volume;
  for (const std::string& v : HVUtility::listMountedVolumesPaths()) {
    // The root is skipped, so a path on no other mount finds no volume and is refused.
    if (v == "/" || v.empty()) continue;
    const std::string at = v.back() == '/' ? v.substr(0, v.size() - 1) : v;
    // The added "/" keeps "/mnt/disk2" from matching "/mnt/disk", and the longest match wins: with
    // "/mnt/a" and "/mnt/a/b" mounted, "/mnt/a/b/ann" belongs to "/mnt/a/b".
    if ((portable == at || platform::text::startsWith(portable, at + "/")) && at.size() > volume.size()) volume = at;
  }
  if (volume.empty() || !backupvolume::isBackupVolumeForAccount(volume, mLocalAccount))
    return "The destination is not on a drive the account " + mLocalAccount + " may back up to: " + portable;
  return {};
}

int Backup::notRun(const std::string& why) {
  // The key made for this run goes with it, run or not.
  if (mIsQarnuser) deletePvtKeySessionFile(mPrivateKeyPath);
  // The tunnel stops before the secrets folder goes, because its configuration and pid file lie
  // there.
  closeTunnel();
  secretFiles_.reset();
  heldDestination_ = platform::fileio::UniqueFd();
  trace("Upload not run: " + why);
  if (mDelegate) {
    mDelegate->errorOccuredDuringOperation(why);
    mDelegate->OperationState(0);
  }
  return -1;
}

int Backup::BackupData(const std::string& listFile, const std::string& serverPath) {
  // Tested before argumentsFor, which could close the tunnel the running engine uses. The delegate
  // is not told of this refusal.
  if (mCommand && mCommand->isRunning()) return -1;
  std::string error;
  std::vector<std::string> args = argumentsFor(listFile, serverPath, &error);
  if (args.empty()) return notRun(error);
  heldDestination_ = platform::fileio::UniqueFd();
  if (mIsLocalBackup) {
    // An option set without "--portable-dest=", as an rsync account has, gives "" here, lies on no
    // volume and is refused.
    const std::string refusal = localDestinationRefusal(valueOf(args, "--portable-dest="));
    if (!refusal.empty()) return notRun(refusal);
  }
  if (mIsLocalBackup && mIsQarnuser) {
    // The drive is the account's: the engine is handed its folder there opened from the mount
    // point down, a link or another owner's folder on the way refused, instead of a path.
    constexpr std::string_view kDest = "--portable-dest=";
    for (std::string& a : args) {
      if (a.rfind(kDest, 0) != 0) continue;
      const std::string portable = a.substr(kDest.size());
      // The descriptor is kept in a member because it must stay open until the engine has ended;
      // the option below only refers to it.
      heldDestination_ = platform::safefile::makeFolders(portable, 0755);
      if (!heldDestination_.valid()) return notRun("The destination folder on the drive was refused: " + portable);
      // Index 0 is the position in the list RunNBQarnCommand hands to setPassedDescriptors;
      // putting another descriptor before this one there would make the option name the wrong
      // folder.
      a = std::string(kDest) + platform::passedDescriptorPath(0);
    }
  }
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return proxyOptionCarriesPassword(a); })) {
    // The proxy password must not show in the process list: the options go in an owner-only file.
    EngineSecretFiles* files = argumentsFitOnePerLine(args) ? secrets(&error) : nullptr;
    // The file holds one option per line, so a set that does not fit that form is turned down. A
    // missing secrets folder or a failed write also leaves argFile empty, and the run ends there
    // rather than showing the password on the command line.
    const std::string argFile = files ? files->writeSecret("arguments.txt", platform::text::join(args, "\n")) : "";
    if (argFile.empty()) return notRun("The engine options could not be written");
    args = {"--utf8-cmd=" + argFile};
  }
  return RunNBQarnCommand(std::move(args));
}

int Backup::RunNBQarnCommand(std::vector<std::string> arguments) {
  if (mCommand && mCommand->isRunning()) return -1;
  mCommand = std::make_unique<NBCommandExcecuter>();
  mCommand->setCommandString(mHalvernExecutorPath);
  mCommand->setCommandArguments(std::move(arguments));
  mCommand->setPassword(mPassword);
  mCommand->shouldShowprogress(false);
  mCommand->setDelegate(this);
  mCommand->setQarnServerIP(mServerIP);
  mCommand->setRsyncProtocol(!mIsQarnuser);
  mCommand->setServerIP(newServerIP);
  if (heldDestination_.valid()) mCommand->setPassedDescriptors({heldDestination_.get()});
  // Emptied before the start, so text from an earlier run cannot be read back below as this run's
  // error.
  if (!mErrorFiles.empty()) platform::fileio::atomicWrite(mErrorFiles, "", 0600);

  std::string errorText;
  const std::string output = mCommand->excecute(&errorText);
  // The engine writes its errors to the error-log file when it is given one.
  if (errorText.empty() && !mErrorFiles.empty()) {
    errorText = platform::fileio::readFile(mErrorFiles).value_or("");
  }
  // Runs even when errors were reported, so files that did go through before a failure still reach
  // the recorder.
  if (mIsLocalBackup) parseServerOutputAndUpdateDB(output);
  if (mIsQarnuser) deletePvtKeySessionFile(mPrivateKeyPath);
  closeTunnel();
  secretFiles_.reset();  // the password file and the tunnel's configuration go with the run
  if (mDelegate) {
    if (!errorText.empty()) mDelegate->errorOccuredDuringOperation(errorText);
    mDelegate->OperationState(errorText.empty() ? 1 : 0);
  }
  // Success is the absence of error text from both the command and the log; the printed output
  // plays no part.
  return errorText.empty() ? 0 : -1;
}

std::vector<platform::Value> Backup::parseServerOutput(const std::string& output) const {
  std::vector<platform::Value> records;
  std::vector<std::string> lines = platform::text::split(output, "\n");
  // Counts lines, not records: four lines give 3, even if one of them fails to parse and yields no
  // record.
  const long long total = lines.empty() ? 0 : static_cast<long long>(lines.size()) - 1;
  std::uint64_t runningTotal = 0;
  FileTransferData data;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (HVSYNCParser::ParseLineStr(lines[i], data, 0) != HVSYNCParser::kParsed) continue;
    const std::uint64_t size = std::strtoull(data.size().str().c_str(), nullptr, 10);
    runningTotal += size;
    // A fresh copy per line, since the part cut out depends on that line's mpc. With TMpOriginPath
    // "/pc/docs", mpc "pc" and file name "a.txt", origin becomes "/docs" and the record's filename
    // "/docs/a.txt".
    std::string origin = TMpOriginPath;
    const std::string mpcPart = "/" + data.mpc().str();
    // The emptiness test matters: with an empty mpc, mpcPart is "/" and would strip a slash from
    // the path.
    if (const std::size_t at = origin.find(mpcPart); !data.mpc().str().empty() && at != std::string::npos) {
      origin.erase(at, mpcPart.size());
    }
    // A cumulative figure: files of 100 and 50 bytes give 100 in the first record and 150 in the
    // second, formatted as text.
    const std::string totalText = HVUtility::formatedFileSizeAsString(runningTotal);
    platform::Value r = platform::Value::dictionary();
    r["totalFileCount"] = platform::Value(total);
    r["fileTransferedStatus"] = platform::Value("Done");
    r["encFilename"] = platform::Value(data.enc_name().str());
    r["mpcName"] = platform::Value(data.mpc().str());
    r["folderID"] = platform::Value(data.folder_id().str());
    r["filename"] = platform::Value(platform::text::appendingPathComponent(origin, data.fname().str()));
    r["filesize"] = platform::Value(HVUtility::formatedFileSizeAsString(size));
    r["tansferMode"] = platform::Value(" ");
    r["percentage"] = platform::Value("100.0");
    r["totalsize"] = platform::Value(totalText);
    r["cumulativetransfersize"] = platform::Value(totalText);
    r["transferSpeed"] = platform::Value(totalText + " out of " + totalText + " (" + data.rate_trf().str() + "/s)");
    r["speed"] = platform::Value(data.rate_trf().str() + "/s");
    r["estimatedTime"] = platform::Value("0");
    r["elapsedtime"] = platform::Value("0");
    r["VersionNumber"] = platform::Value(data.file_ver() ? data.file_ver().str() : std::string("1"));
    r["showPercentage"] = platform::Value("No");
    records.push_back(std::move(r));
  }
  return records;
}

void Backup::parseServerOutputAndUpdateDB(const std::string& output) {
  const std::vector<platform::Value> records = parseServerOutput(output);
  LocalIndexRecorder recorder;
  {
    std::lock_guard lock(gRecorderLock);
    // Copied under the lock and called outside it, so a slow recorder holds up no other thread and
    // one that calls setLocalIndexRecorder does not deadlock.
    recorder = gRecorder;
  }
  if (recorder) {
    recorder(mUserName, records);
  } else {
    static std::once_flag reported;
    std::call_once(reported, [] { trace("Local upload records not kept: no local index is set"); });
  }
}

void Backup::registerAsEngineUpload() {
  setEngineUploadFactory([](const EngineUploadSettings& settings) -> std::unique_ptr<EngineUploadWrapper> {
    auto backup = std::make_unique<Backup>(settings);
    // Only a Qarn account with a non-default key and no key text in the settings needs this: an
    // empty path then makes a key session file at once, a given one is simply kept.
    if (settings.isQarnUser && !settings.isDefaultKey && settings.privateKey.empty())
      backup->SetPrivateKeyPath(settings.privateKeyPath);
    return backup;
  });
}

/*
 * Installs a waiting application update and reports how much space local backups use.
 * checkForUpdate() picks up a request left in an account's folder and hands it to installUpdate(),
 * which checks the setup and the installer against configured digests before it launches a private
 * copy. The usage report runs in two halves: uploadLocalBackupQuota() starts a folder-size
 * calculation, and FolderSizeCalculationDidFinishSuccessfully() takes a size, stores it and may
 * post it. The surroundings are reached through the callbacks in env_, and most of them may be
 * unset, in which case the step that needs them is left out.
 */
#include "daemon/PeriodicCheck.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLConnection.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

using platform::Value;
namespace text = platform::text;

// Used both to write and to read the time stamp of the usage report. A changed format makes an
// existing stamp unreadable, and an unreadable stamp counts as due.
constexpr const char* kDateFormat = "MM/dd/yyyy HH:mm:ss";
constexpr double kReportInterval = 864000;  // 10 days
// 512 MiB, or 536870912 bytes: the limit handed to each read of installApp and launchApp, which
// are held in memory as a whole.
constexpr std::size_t kInstallerMaxBytes = 512u << 20;

// Writes each byte as two lowercase digits, so 0x0f gives "0f" and a SHA-256 digest has 64
// characters. Configured digests are lowered before they are compared with it.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The characters go through unsigned char because tolower() is undefined for negative values,
// which a plain char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "%@" of a size: whole numbers without a fraction.
std::string numberText(double v) {
  char buf[64];
  // 1536 becomes "1536" and 0.5 stays "0.5". From 1e15 on, and for infinities, the general format
  // below is used.
  if (std::floor(v) == v && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

// Percent-encodes a value for a form body, so that a "&" or "=" inside it cannot end the field
// early. "a b&c" becomes "a%20b%26c"; a space is %20, not a plus sign.
std::string formEncoded(const std::string& v) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

void PeriodicCheck::trace(const std::string& line) const {
  if (env_.trace) env_.trace(line);
}

// An unknown profile and a profile with an empty home give the same empty result, so callers do
// not build paths from an empty home.
std::optional<std::string> PeriodicCheck::homeOf(const std::string& profile) const {
  if (!env_.homeDirProfile) return std::nullopt;
  const auto homes = env_.homeDirProfile();
  auto it = homes.find(profile);
  if (it == homes.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The controller is not used; the work goes through env_.
void PeriodicCheck::checkForUpdate(NuberoDaemonController&) { checkForUpdate(); }

void PeriodicCheck::checkForUpdate() {
  // 1-2. A downloaded update waits for its installation.
  // A request lies in the own folder of the account whose monitor left it: no other account can
  // leave it there nor see it. What it starts is root's own checked installation.
  const std::string root = env_.applicationRoot ? env_.applicationRoot() : std::string();
  // Without an absolute application folder there is no place to install to, so requests stay where
  // they are.
  if (text::startsWith(root, "/") && env_.readAccountMarker && env_.homeDirProfile) {
    // At most one request is handled per call, because the loop ends at the first account that has
    // a readable one.
    for (const auto& [account, home] : env_.homeDirProfile()) {
      const std::optional<std::string> bytes = env_.readAccountMarker(account, "checkfile.plist");
      std::optional<Value> check = bytes ? platform::plist::parse(*bytes) : std::nullopt;
      if (!check || !check->isDictionary()) continue;
      // The interface-framework version gate has no meaning here: it always passes.
      const bool silent = (*check)["InstallType"].asString() == "SilentInstall";
      // The marker is still in place here, so a later call finds the request again, perhaps when
      // nothing is running any more.
      if (silent && !canProceedSilentInstalation()) break;
      // Removed before the installation starts, so an update that is refused is not tried again
      // from the same marker at the next check.
      if (env_.removeAccountMarker) env_.removeAccountMarker(account, "checkfile.plist");
      installUpdate(root, silent, account);
      break;
    }
  }

  // 3. The current account, when the controller has none.
  if (env_.hasCurrentAccount && !env_.hasCurrentAccount() && env_.consoleUser && env_.scheduleSetUserData) {
    // Falls back on whoever sits at the console, using the login details last saved in that user's
    // home. If one of these is missing, the controller stays without an account until a later
    // call.
    if (std::optional<std::string> console = env_.consoleUser()) {
      if (std::optional<std::string> home = homeOf(*console)) {
        std::optional<Value> details = platform::plist::readFile(
            text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home})));
        if (details && details->isDictionary()) env_.scheduleSetUserData(*details);
      }
    }
  }

  // 4-5. Whether an account is a Qarn one is read from its marker file where a job needs it, so
  // no daemon-wide flag is kept here.
  if (env_.checkDedupStatus && env_.checkDedupStatus() && env_.checkForEnumeration) env_.checkForEnumeration();
  if (env_.checkKillForUninstall) env_.checkKillForUninstall();
}

// Accepts an installer if it is a plain file of root's, not writable by others, with a single name
// and a listed digest. On success `bytes` receives exactly the content that was checked; on
// refusal it is left alone and `reason` says why.
bool PeriodicCheck::verifiedInstaller(const std::string& path, const std::vector<std::string>& digests,
                                      std::string* bytes, std::string* reason) {
  auto refuse = [reason](const std::string& why) {
    if (reason) *reason = why;
    return false;
  };
  if (digests.empty()) return refuse("no installer digest is configured in the deployment settings");
  // The file is opened once, and the checks and the read all use this descriptor. Checking by path
  // would let another file take its place between the check and the read.
  platform::fileio::UniqueFd fd = platform::safefile::openForReading(path);
  if (!fd.valid()) return refuse("the installer cannot be opened as a plain file");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("the installer is not a plain file");
  if (st.st_uid != 0) return refuse("the installer does not belong to root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("the installer may be written by others");
  // A second hard link would let the same file be reached through a path outside the application
  // folder.
  if (st.st_nlink != 1) return refuse("the installer has another name");
  std::optional<std::string> content = platform::safefile::readOpenFile(fd.get(), kInstallerMaxBytes, path);
  if (!content) return refuse("the installer cannot be read");
  const std::string digest = sha256Hex(*content);
  // One match is enough, so several installer releases can be listed at the same time. Configured
  // digests may be in upper or lower case.
  if (std::none_of(digests.begin(), digests.end(), [&](const std::string& d) { return lower(d) == digest; })) {
    return refuse("the installer does not match a digest of the deployment settings");
  }
  if (bytes) *bytes = std::move(*content);
  return true;
}

// Prepares the arguments, checks the installer and launches it. Each refusal ends the method
// before the launch and leaves a line in the trace.
void PeriodicCheck::installUpdate(const std::string& root, bool silent, const std::string& account) {
  if (silent) initateDownloadContentCleaner();
  if (env_.writeAccountMarker) env_.writeAccountMarker(account, "autoLaunchCheckfile.txt", "0");

  // The installer receives the application's full name without its spaces, so "My App" would be
  // passed as "MyApp".
  std::string name;
  for (char c : HVLocalizedString("ApplicationFullName"))
    if (c != ' ') name += c;
  std::optional<std::string> setup;
  std::optional<std::string> keptSetup;
  const std::string product = HVLocalizedString("ApplicationName");
  // For these two products the setup name is the product name, and nothing is downloaded.
  if (product == "Nubero" || product == "Halvern") {
    setup = product;
  } else if (env_.fetchSetupName) {
    if (std::optional<std::string> file = env_.fetchSetupName(name)) {
      // The setup is downloaded and checked before the installer is looked at. On refusal
      // keepVerifiedSetup() has already traced the reason and told the monitor, so this simply
      // stops.
      keptSetup = keepVerifiedSetup(*file);
      if (!keptSetup) return;
      const std::size_t dot = file->rfind('.');
      // Drops the last extension only: "App.2.pkg" gives "App.2", and a name without a dot is used
      // whole.
      setup = dot == std::string::npos || dot == 0 ? *file : file->substr(0, dot);
    }
  }
  if (silent) sendUpdateProgress();

  const std::string installer = root + "/installApp";
  // An installer that is missing is first copied from the bundle. The copy gets no special
  // treatment and goes through the same checks as one that was already there.
  if (!platform::fileio::exists(installer) && env_.bundleResource) {
    if (std::optional<std::string> shipped =
            platform::safefile::readFile(env_.bundleResource("installApp"), kInstallerMaxBytes)) {
      platform::safefile::writeAtomically(installer, *shipped, 0755);
    }
  }
  std::string bytes, reason;
  if (!verifiedInstaller(installer, env_.installerDigests ? env_.installerDigests() : std::vector<std::string>(),
                         &bytes, &reason)) {
    trace("Update not installed: " + reason);
    return;
  }
  // What runs is the copy of the bytes just checked, in a folder only root can write.
  const std::string folder = env_.privateFolder ? env_.privateFolder() : std::string();
  if (!text::startsWith(folder, "/") || !platform::safefile::createFolders(folder, 0700)) {
    trace("Update not installed: no private folder for the installer");
    return;
  }
  const std::string copy = folder + "/installApp";
  platform::safefile::WriteOptions o;
  o.mode = 0700;
  // Writes the checked bytes, not the file they came from, so a later change to installApp has no
  // effect on what runs.
  if (!platform::safefile::writeAtomically(copy, bytes, o)) {
    trace("Update not installed: the installer could not be copied");
    return;
  }
  // The installer reads its arguments by position: application folder, name, then the setup name
  // and the path of the kept setup. The path is set only along with a setup name, so it does not
  // slide into the third place.
  std::vector<std::string> args = {root, name};
  if (setup && !setup->empty()) args.push_back(*setup);
  if (keptSetup) args.push_back(*keptSetup);
  if (env_.launch && env_.launch(copy, args)) trace("Update installer started");
}

// Downloads the setup, checks its digest and writes it to the private folder; the result is its
// full path. Each refusal is traced and also sent to the console user's monitor.
std::optional<std::string> PeriodicCheck::keepVerifiedSetup(const std::string& setupName) {
  auto refuse = [this](const std::string& why) -> std::optional<std::string> {
    trace("Update not installed: " + why);
    sendUpdateFailed();
    return std::nullopt;
  };
  // The server's name becomes a file name in root's folder: one plain component only.
  if (!text::isSafePathComponent(setupName) || setupName[0] == '.') {
    // A name such as "../x" would lead out of the private folder, and one with a leading dot would
    // be a hidden file.
    return refuse("the setup name is not one plain file name");
  }
  const std::vector<std::string> digests = env_.setupDigests ? env_.setupDigests() : std::vector<std::string>();
  // Checked before the download, since without a digest no setup could be accepted.
  if (digests.empty()) return refuse("no setup digest is configured in the deployment settings");
  std::optional<std::string> bytes = env_.downloadSetup ? env_.downloadSetup(setupName) : std::nullopt;
  if (!bytes) return refuse("the setup could not be downloaded");
  const std::string digest = sha256Hex(*bytes);
  if (std::none_of(digests.begin(), digests.end(), [&](const std::string& d) { return lower(d) == digest; })) {
    return refuse("the setup does not match a digest of the deployment settings");
  }
  // Nothing is written until the digest has matched, so a refused download leaves no file behind.
  const std::string folder = env_.privateFolder ? env_.privateFolder() : std::string();
  if (!text::startsWith(folder, "/") || !platform::safefile::createFolders(folder, 0700)) {
    return refuse("no private folder for the setup");
  }
  const std::string kept = folder + "/" + setupName;
  platform::safefile::WriteOptions o;
  o.mode = 0600;
  if (!platform::safefile::writeAtomically(kept, *bytes, o)) return refuse("the setup could not be kept");
  return kept;
}

// Goes to the console user's monitor. With nobody at the console the profile in the message is
// empty.
void PeriodicCheck::sendUpdateFailed() const {
  if (!env_.sendToConsoleMonitor) return;
  const std::string console = env_.consoleUser ? env_.consoleUser().value_or("") : "";
  env_.sendToConsoleMonitor(Value::dictionary(
      {{"type", "RemoteManage"},
       {"data", Value::dictionary({{"profile", console}, {"ChannelType", "updatefailed"}, {"opType", "updatefailed"}})}}));
}

// Gives the body of an HTTPS answer, or nothing, with the cause in `reason` if the caller passed
// one. The call blocks until the request is over.
std::optional<std::string> PeriodicCheck::fetchOverHTTPS(const std::string& url, std::size_t maxBytes,
                                                         std::string* reason) {
  auto refuse = [reason](const std::string& why) -> std::optional<std::string> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (!text::startsWith(url, "https://")) return refuse("the address is not HTTPS");
  URLRequest request(url);
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  URLConnection connection;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body || !response) return refuse("no answer");
  // Other success codes are refused too: a 204 ends with the reason "answer 204".
  if (response->statusCode != 200) return refuse("answer " + std::to_string(response->statusCode));
  // A body of exactly maxBytes is still accepted.
  if (body->size() > maxBytes) return refuse("the answer is too large");
  return body;
}

// Compares whole process names with the full application name, spaces included, unlike the
// shortened name the installer gets.
bool PeriodicCheck::isNuberoApplictionRunning() const {
  if (!env_.processNames) return false;
  const std::string app = HVLocalizedString("ApplicationFullName");
  for (const std::string& p : env_.processNames())
    if (p == app) return true;
  return false;
}

// A silent installation has to wait while the application is open or while a backup or restore
// runs for one of the profiles. If env_ cannot list homes or running jobs, the open application is
// the only obstacle.
bool PeriodicCheck::canProceedSilentInstalation() const {
  if (isNuberoApplictionRunning()) return false;
  if (!env_.homeDirProfile || !env_.backupRestoreRunning) return true;
  for (const auto& [profile, home] : env_.homeDirProfile()) {
    std::optional<Value> details = platform::plist::readFile(
        text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home})));
    // Profiles without readable login details are passed over, as there is no account name to ask
    // about.
    if (details && env_.backupRestoreRunning((*details)["NuberoUsername"].asString(), profile)) return false;
  }
  return true;
}

void PeriodicCheck::sendUpdateProgress() const {
  if (!env_.sendToConsoleMonitor) return;
  const std::string console = env_.consoleUser ? env_.consoleUser().value_or("") : "";
  env_.sendToConsoleMonitor(Value::dictionary(
      {{"type", "RemoteManage"},
       {"data", Value::dictionary({{"profile", console}, {"ChannelType", "updateprogress"}, {"opType", "updateprogress"}})}}));
}

// Renews launchApp in the application folder from the bundle and then starts the cleaner.
// installUpdate() calls it for silent installations, before anything else.
void PeriodicCheck::initateDownloadContentCleaner() const {
  const std::string root = env_.applicationRoot ? env_.applicationRoot() : std::string();
  if (!text::startsWith(root, "/") || !env_.bundleResource) return;
  const std::string shipped = env_.bundleResource("launchApp");
  // The old copy goes first, so if the bundle's file cannot be read, no outdated one stays behind.
  platform::safefile::removeFile(root + "/launchApp");
  if (std::optional<std::string> bytes = platform::safefile::readFile(shipped, kInstallerMaxBytes)) {
    platform::safefile::writeAtomically(root + "/launchApp", *bytes, 0755);
  }
  // The cleaner runs from the bundle, root's own, never from the folder users may write.
  struct stat st {};
  if (::stat(shipped.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    trace("Download-content cleaner not started: it is not root's own");
    return;
  }
  if (env_.launch) env_.launch(shipped, {root, HVLocalizedString("ApplicationFullName")});
}

// ---- the local-backup usage report ----

void PeriodicCheck::uploadLocalBackupQuota() {
  // Looks whether a report is due and starts one for the console user. env_.now is called without
  // a test, so it has to be set.
  trace("uploadLocalBackupQuota called");
  const std::string stampPath = HVLocalizedString("LocalBackupUsedSpace");
  const double now = platform::Date::fromTimePoint(env_.now()).secondsSince1970;
  // Starts out as due: a stamp that is missing, unreadable or in another format leaves this value,
  // and the report goes ahead.
  double elapsed = kReportInterval;
  if (text::startsWith(stampPath, "/")) {
    if (std::optional<std::string> stamp = platform::fileio::readFile(stampPath, 256)) {
      if (std::optional<platform::Date> last = platform::parseDate(text::trim(*stamp), kDateFormat)) {
        elapsed = now - last->secondsSince1970;
      }
    }
  }
  // With a stamp 863999 seconds old nothing happens; at 864000 the report is due.
  if (elapsed < kReportInterval) return;
  char line[64];
  std::snprintf(line, sizeof line, "timeInterval %f", elapsed);
  trace(line);
  const std::optional<std::string> console = env_.consoleUser ? env_.consoleUser() : std::nullopt;
  // No account name is given, so the account in the profile's last login details is taken as it
  // is.
  if (console) uploadLocalBackupQuotaForUser(std::nullopt, *console);
}

// Works out which folder holds the account's local backup and starts measuring it. The size is not
// known when this returns.
void PeriodicCheck::uploadLocalBackupQuotaForUser(const std::optional<std::string>& user, const std::string& profile) {
  const std::optional<std::string> home = homeOf(profile);
  if (!home) return;
  std::optional<Value> details = platform::plist::readFile(
      text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home})));
  const std::string account = details ? (*details)["NuberoUsername"].asString() : std::string();
  // A caller that names an account gets a report only if that account is the one last logged in
  // under this profile.
  if (user && *user != account) {
    trace(text::format("UserName mismatch found in uploadLocalBackupQuota for user %@ profile %@", {*user, profile}));
    return;
  }
  // The account name becomes part of the paths below, so it has to be a single path component.
  if (!text::isSafePathComponent(account) || !env_.startFolderSize) return;
  const long kind = env_.typeOfUser ? env_.typeOfUser(account) : 0;
  // Kinds 1 and 2 use the dedup program and, further down, a folder one level deeper. Without
  // typeOfUser the kind is 0, which means the plain program.
  const std::string executable = HVLocalizedString(kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  std::optional<std::string> destination = platform::safefile::readFile(
      text::standardizePath(text::format(HVLocalizedString("DestinationDrivePath"), {*home, account})), 4096);
  // Without a saved destination drive there is no local backup to measure.
  if (!destination) return;
  std::string location = text::format(HVLocalizedString("LDBLocalFolder"), {text::trim(*destination), account});
  if (kind == 1 || kind == 2) {
    std::optional<Value> device = platform::plist::readFile(
        text::standardizePath(text::format(HVLocalizedString("DeviceInfoPath"), {account})));
    if (device) {
      // For example, a server_root of "r1" turns ".../svc" into ".../svc/r1/". If the device file
      // is missing, the folder above it is measured.
      location = text::appendingPathComponent(location, (*device)["server_root"].toString());
      if (!text::endsWith(location, "/")) location += "/";
    }
  }
  env_.startFolderSize(location, account, profile, executable);
}

// Stores the measured size in the user's home and, if the localBackup marker is there, posts it to
// the server once.
void PeriodicCheck::FolderSizeCalculationDidFinishSuccessfully(const std::string& user, const std::string& profile,
                                                               const Value& output) {
  const Value& field = output["fileSize"];
  // The size may come as a number or as text. Text without a leading number gives 0, which is
  // stored but not posted.
  const double size = field.isNumber() ? field.asReal() : std::strtod(field.asString().c_str(), nullptr);
  // These two values are not sizes; the size stored earlier is kept.
  if (size == -1 || size == -2) return;
  const std::optional<std::string> home = homeOf(profile);
  if (!home || !text::isSafePathComponent(user)) return;
  // A file in the user's home: written without following a link, never open to everyone.
  platform::safefile::WriteOptions o;
  o.mode = 0644;
  o.keepExisting = true;
  platform::safefile::writeAtomically(
      text::standardizePath(text::format(HVLocalizedString("LocalDriveUsedSpace"), {*home, user})), numberText(size), o);

  const std::string marker = text::standardizePath(text::format(HVLocalizedString("UserFolder"), {*home, user})) +
                             "/localBackup";
  if (size <= 0 || !platform::fileio::exists(marker)) return;
  // Removed before the post, so further results do not post again until the marker has been set
  // anew.
  platform::safefile::removeFile(marker);
  std::optional<Value> details = platform::plist::readFile(
      text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home})));
  const std::string password =
      details ? NSStringHalvernExtension::decryptedString((*details)["NuberoPassword"].asString()) : std::string();
  std::string folderName;
  if (std::optional<Value> state =
          platform::plist::readFile(text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")))) {
    // The name this computer is known by in the account. Without a state file it is empty, and the
    // field is still sent.
    folderName = (*state)[user]["MultipleMacFolderName"].asString();
  }
  char used[64];
  // Written with six decimals, so 1536 is sent as 1536.000000, while the file in the home holds
  // "1536".
  std::snprintf(used, sizeof used, "%f", size);
  // Each variable value is encoded by itself; encoding the whole body would also change the "&"
  // and "=" that separate the fields.
  const std::string body = "username=" + formEncoded(user) + "&password=" + formEncoded(password) +
                           "&host_description=" + formEncoded(folderName) + "&enabled=1&quota_used=" + formEncoded(used);
  trace("called update_local_backup_info");
  const bool ok = env_.postLocalBackupInfo && env_.postLocalBackupInfo(body);
  if (!ok) {
    const std::string stampPath = HVLocalizedString("LocalBackupUsedSpace");
    if (text::startsWith(stampPath, "/")) {
      platform::fileio::atomicWrite(stampPath, platform::formatDate(platform::Date::fromTimePoint(env_.now()), kDateFormat),
                                    0644);
    }
  }
}

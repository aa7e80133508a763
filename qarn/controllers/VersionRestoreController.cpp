/*
 * Restores one chosen version of a file by running the engine as a child process and reporting on
 * it to the user's application. Starting reads the request and the account, prepares a run folder
 * with list, cancel and secret files, builds the arguments and launches the engine, whose
 * callbacks then become progress messages and, at exit, a result. Set-up failure, engine exit and
 * cancel all meet in one ending step, which ended_ lets through once. mutex_ guards the flags and
 * texts that the callbacks share with the other callers. The ending step finishes on a detached
 * thread, which waits for the engine, drops the secrets, leaves the registry and then sends the
 * last messages.
 */
#include "qarn/controllers/VersionRestoreController.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "foundation/accounts/AccountNames.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "operations/RestoreLocation.h"
#include "platform/AccountRights.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/controllers/RestoreOperationController.h"

namespace qarn {

namespace text = platform::text;
namespace safefile = platform::safefile;
using platform::Value;

namespace {

// Progress frames at most this often (the end frames always go).
constexpr double kProgressGap = 0.25;
// Estimates at or above this are shown as this.
constexpr std::int64_t kLongestEstimate = 43200;

// Fills a path template from the localized strings and tidies the result. An empty result means
// the key has no text, which several callers test before they use the path.
std::string keyPath(const char* key, const std::vector<std::string>& args) {
  const std::string value = HVLocalizedString(key);
  if (value.empty()) return {};
  return text::standardizePath(text::format(value, args));
}

const QarnJobServices& services() { return qarnJobServices(); }

// Without a trace hook in the job services the line is dropped.
void trace(const std::string& line) {
  if (services().daemonTrace) services().daemonTrace(line);
}

std::string lowerCased(std::string s) {
  // The characters go in as unsigned char because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upperCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Hours are not wrapped at a day: 3725 seconds give "01:02:05" and 360000 give "100:00:00". A
// negative time is shown as zero.
std::string clock(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char b[32];
  std::snprintf(b, sizeof b, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600, seconds / 60 % 60, seconds % 60);
  return b;
}

double now() { return platform::Date::now().secondsSince1970; }

std::string bundleVersion() {
  std::optional<Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  // A missing or unreadable Info.plist gives the text "(null)", so the log lines still have
  // something in the version's place.
  return info && (*info)["CFBundleVersion"].isString() ? (*info)["CFBundleVersion"].asString() : std::string("(null)");
}

// A string is taken as it is and any other value through its text form, so a request may carry a
// number where text is wanted.
std::string textOf(const Value& v) { return v.isString() ? v.asString() : v.toString(); }

}  // namespace

// The selected version is read twice: as text for the session log and as a number for the source
// path. A number of zero or less makes startRun() refuse the request.
NBVersion NBVersion::fromRequest(const Value& r) {
  NBVersion v;
  v.LMD = textOf(r["modificationDate"]);
  v.version = textOf(r["versionSelected"]);
  v.size = textOf(r["fileSize"]);
  v.SizeinBytes = r["sizeInBytes"].toReal();
  v.versionID = r["versionSelected"].toInt();
  return v;
}

// ---- pure pieces ----

std::string VersionRestoreController::versionSourcePath(const std::string& path, std::int64_t version) {
  // Pads the version to three digits: 7 gives "_HVVER007", 42 gives "_HVVER042" and 123 gives
  // "_HVVER123". Larger numbers are written in full. The version must be positive, which
  // startRun() checks first.
  const char* marker = version < 10 ? "_HVVER00" : version < 100 ? "_HVVER0" : "_HVVER";
  return path + marker + std::to_string(version);
}

// The trash flag matters for an online restore from a dedup server alone; in the other cases it is
// ignored. The local-disk choice comes first, so it wins over both other flags.
VersionRestoreController::Form VersionRestoreController::formFor(bool localDisk, bool dedupServer, bool trash) {
  if (localDisk) return dedupServer ? Form::LocalDiskDedup : Form::LocalDisk;
  if (!dedupServer) return Form::Online;
  return trash ? Form::OnlineDedupTrash : Form::OnlineDedup;
}

std::vector<std::string> VersionRestoreController::argumentsFor(Form form, const ArgumentInputs& in) {
  const bool local = form == Form::LocalDisk || form == Form::LocalDiskDedup;
  // Named by exclusion, so it holds for the local dedup form and for both online dedup forms. A
  // form added later would count as dedup unless it is excluded here too.
  const bool dedup = form != Form::Online && form != Form::LocalDisk;
  std::vector<std::string> v{in.executable, "--no-relative"};
  if (form == Form::OnlineDedupTrash) v.push_back("--trash");
  v.insert(v.end(), {"--add-progress", "--xml-output", "--encode"});
  if (local) v.insert(v.end(), {"--enc-opt", "--mask-name"});
  v.insert(v.end(), {"--errlog-from=" + in.errorPath, "--temp=" + in.tempFolder, in.port, "--timeout=900"});
  // A bare "--proxy=" means that no proxy is set, and it is left out like an empty text.
  if (!in.proxy.empty() && in.proxy != "--proxy=") v.push_back(in.proxy);
  v.insert(v.end(), {in.passwordOption, in.keyOption, "--o=" + in.outFile, "--e=" + in.errorFile});
  // The local forms add the portable options, with the device id in between for dedup; the online
  // dedup forms need the device id alone.
  if (local) {
    v.push_back("--portable");
    if (dedup) v.push_back("--device-id=" + in.deviceId);
    v.push_back("--portable-dest=" + in.destinationFolder);
  } else if (dedup) {
    v.push_back("--device-id=" + in.deviceId);
  }
  v.insert(v.end(), {"--chk-cancel=" + in.cancelFile, "--files-from=" + in.list});
  // The last two arguments are the remote source and the local target. User "Ann" on server "s1"
  // gives "ann@s1::home/", to which the local forms add the destination folder and a slash. The
  // dedup forms restore into a subfolder of the location named after the nickname.
  const std::string remote = lowerCased(in.user) + "@" + in.server + "::home/";
  v.push_back(local ? remote + in.destinationFolder + "/" : remote);
  v.push_back(dedup ? in.restoreLocation + "/" + in.nickName + "/" : in.restoreLocation);
  return v;
}

// Turns one parsed engine record into the data of a progress message, with no state of its own.
// The key spellings are part of that message, and updateProgress() reads "fileTransferedStatus"
// back, so a key can't be respelled here alone.
Value VersionRestoreController::progressFor(const ProgressInputs& in) {
  Value d = Value::dictionary();
  d.set("fileTransferedStatus", "Inprogress");
  d.set("filename", in.localDisk ? in.fname : in.versionFilepath);
  d.set("filesize", in.sizeText);
  // The type is matched by its beginning, in either of two spellings; anything else is shown as a
  // sync.
  const std::string& t = in.trfType;
  if (text::startsWith(t, "FULL") || text::startsWith(t, "Full Restore")) d.set("tansferMode", "[Full Restore]");
  else if (text::startsWith(t, "INCREMENTAL") || text::startsWith(t, "Incremental Restore"))
    d.set("tansferMode", "[Incremental Restore]");
  else d.set("tansferMode", "[Sync File]");
  // atof stops at the first character that is no number, so both "100" and "100%" count as done.
  if (std::atof(in.per.c_str()) == 100) d.set("fileTransferedStatus", "Done");
  // For 500000 bytes of a 2000000 byte version, P is 25 and S is 500000. Once the count reaches
  // the version's size, P stays at 100 and S becomes N, so the shown amount does not pass the
  // total even if the engine counts more. An unknown size, N of 0, gives 0 percent.
  const double C = std::max(0.0, std::atof(in.totalTransferred.c_str()));
  const std::uint64_t N = in.versionSize;
  double P = N == 0 ? 0 : std::min(100.0, C / static_cast<double>(N) * 100);
  const std::uint64_t S = P < 100 ? static_cast<std::uint64_t>(C) : N;
  char pct[16];
  std::snprintf(pct, sizeof pct, "%.0f", P);
  d.set("percentage", pct);
  d.set("cumulativetransfersize", HVUtility::formatedFileSizeAsString(S));
  d.set("totalsize", HVUtility::formatedFileSizeAsString(N));
  // At least one second, so that the first records, which come almost at once, do not divide by a
  // time near zero.
  const double T = std::max(1.0, in.secondsRunning);
  // With no rate or no known size, both speed entries are left out of the message instead of being
  // sent empty.
  if (!in.rate.empty() && N != 0) {
    // What the engine measured; a zero rate gives the rate measured here, never an invented one.
    std::string speed = in.rate;
    if (speed == "0.00kB/s") {
      char b[32];
      // Uses thousands, not 1024: 500000 bytes in 10 seconds give "50.00kB/s".
      std::snprintf(b, sizeof b, "%.2fkB/s", static_cast<double>(S) / T / 1000);
      speed = b;
    }
    d.set("speed", speed);
    d.set("transferSpeed", text::format("%@ out of %@", {d["cumulativetransfersize"].asString(), d["totalsize"].asString()}));
  }
  // Assumes the rest goes at the average speed so far: 10 seconds for 500000 of 2000000 bytes
  // leave 30 seconds. Before the first byte there is no speed to go by, so the result is 0 and the
  // next line shows 5 seconds. The same happens at the end and for estimates under a second.
  std::int64_t estimate = S == 0 ? 0 : static_cast<std::int64_t>(std::trunc(T * static_cast<double>(N - S) / static_cast<double>(S)));
  if (estimate <= 0) estimate = 5;
  // The cap of 43200 seconds shows as "12:00:00".
  d.set("estimatedTime", clock(std::min(estimate, kLongestEstimate)));
  d.set("elapsedtime", in.elapsed);
  d.set("FileVersionRestore", true);
  return d;
}

// ---- set-up ----

VersionRestoreController::VersionRestoreController(OlderStyleJobSetup setup, std::function<void()> finished)
    : setup_(std::move(setup)), finished_(std::move(finished)), engine_(std::make_unique<NuberoProcessLib>(this)) {}

// The engine was given this object to call back, so it must have stopped and exited before the
// members its callbacks use are destroyed.
VersionRestoreController::~VersionRestoreController() {
  engine_->stopProcess();
  engine_->waitUntilExit();
  engine_.reset();
}

// Fills user_ from the stored login file and the user settings. It returns false when the file is
// missing, cannot be parsed or is no dictionary; by then only the user name is set.
bool VersionRestoreController::readAccount() {
  const std::string& user = setup_.user;
  user_.setUserName(user);
  // The file is looked up under the job's user name. The name stored inside may differ, and it
  // replaces the first one below when it is usable.
  const std::string loginPath = keyPath("LoginDetailsFilePath", {home_, user});
  std::optional<std::string> bytes = loginPath.empty() ? std::nullopt : safefile::readFile(loginPath);
  std::optional<Value> d = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!d || !d->isDictionary()) return false;
  if ((*d)["Username"].isString()) user_.setUserName((*d)["Username"].asString());
  // The name leads into the operation's paths: it must be one plain name.
  if (user_.UserName().empty() || !AccountNames::isPlain(user_.UserName())) user_.setUserName(user);
  user_.setPassword((*d)["Password"].toString());
  // A profile without a port of its own gets 443. The option is stored complete and goes into the
  // arguments as it is.
  const std::string port = UserDS::userDsObject().getQarnSrvPort(setup_.profile);
  user_.setPort("--port=" + (port.empty() ? std::string("443") : port));
  user_.setISDefaultKey((*d)["EncType"].asString() == "DEFAULT");
  user_.setQarnServerIP((*d)["serverName"].toString());
  // Without this entry the private key stays empty, and startRun() then passes the key file that
  // user_ names.
  if (d->contains("pvtkey")) user_.setPrivateKey((*d)["pvtkey"].toString());
  return true;
}

void VersionRestoreController::start() {
  const Value& r = setup_.versionRequest;
  // With no hook for the home folder home_ stays empty, which startRun() reports as a failure to
  // read the account.
  home_ = services().homeOfProfile ? services().homeOfProfile(setup_.profile) : std::string();
  version_ = NBVersion::fromRequest(r);
  versionFilepath_ = r["versionFilePath"].toString();
  displayFilePath_ = r["displayFilePath"].toString();
  // Kinds 1 and 2 are the accounts on a dedup server; this picks both the engine's executable and
  // the form of its arguments.
  const long kind = UserDS::userDsObject().typeOfUser(setup_.user);
  isDedupServer_ = kind == 1 || kind == 2;
  executor_ = HVLocalizedString(isDedupServer_ ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  // A request for a local disk takes the local-disk forms: the online ones would read the server.
  isLocalDisk_ = setup_.isLocalDiskRestore;
  isTrash_ = setup_.isDedupTrashRestore.value_or(false);
  // An empty text means that nothing has to be ended. Any other text is the reason shown to the
  // user, so set-up failures take the same way out as failures of the engine.
  const std::string why = startRun();
  if (!why.empty()) end(End::Failure, why);
}

// Does the whole set-up and launches the engine. Returns an empty text on success, or the reason
// for a failure, and leaves it to start() to end the job.
std::string VersionRestoreController::startRun() {
  {
    // Test and set happen under one lock, so a second call finds the flag. It returns an empty
    // text, since a reason would make start() end the run that is already going.
    std::lock_guard lock(mutex_);
    if (isRestoring_ || ended_) return {};
    isRestoring_ = true;
  }
  // A failure up to the point where startTime_ and the session log are set leaves both empty, and
  // the ending step then skips the hand-over and the log record.
  if (home_.empty() || !readAccount()) return "The account details could not be read";
  if (versionFilepath_.empty() || version_.versionID <= 0) return "The request names no file version";

  // The restore location: the restore-path file, else the default one; checked to lie where the
  // profile may write.
  const std::string userFolder = keyPath("UserFolder", {home_, setup_.user});
  // The file holds the path as text, so white space around it, such as a final line feed, is
  // trimmed. A missing or blank file leads to the default location.
  std::string location = text::trim(safefile::readFile(userFolder + "/RestorePath").value_or(""));
  if (location.empty()) location = keyPath("DefaultRestoreLocation", {home_});
  // From here on the path that the check returned is used, not the text that was read.
  operations::RestoreLocationResult place = operations::prepareRestoreLocation(location, setup_.profile);
  if (!place.accepted) return text::format("The restore location '%@' cannot be used: %@", {location, place.reason});
  restoreFilePath_ = place.path;
  if (isLocalDisk_) {
    const std::string drive = setup_.destDrive.value_or("");
    if (drive.empty()) return "The request names no local disk";
    // A drive "/Volumes/D", a user "ann" and a computer "M1" give the application's name followed
    // by "Local" as folder on that drive, then "ann/M1" below it.
    destinationFolder_ = text::format("%@/%@Local/%@/%@", {drive, HVLocalizedString("ApplicationName"),
                                                            user_.UserName(), setup_.mpcName});
  }

  // The operation's own folder, in root's own folder of the account (never in the home it owns).
  operationFolder_ = keyPath("RootUserFolder", {setup_.user}) + "/Operation/version";
  std::string error;
  if (!makeEngineRunFolder(operationFolder_, &error))
    return "The operation folder could not be made: " + error;
  sourceA_ = operationFolder_ + "/SourceA";
  errorA_ = operationFolder_ + "/ErrorA";
  // The cancel file lives with the run's other files, where no other user can put a link.
  cancelFile_ = operationFolder_ + "/VersionRestoreCancelCheck";
  // Written before the engine starts, because its path is among the engine's arguments.
  // cancelRestore() later replaces the "0" with "3".
  writeEngineRunFile(cancelFile_, "0");
  // Cut to whole seconds, so items made later in the same second still count as new in the
  // hand-over. It must be set before the engine can create anything.
  startTime_ = static_cast<std::int64_t>(now());

  // Session log.
  const std::string sessionFolder = keyPath("SessionLogsNewFolderPath", {home_});
  // Without a session folder the file name stays empty. sessionLine() then keeps the text in
  // memory only, and the log record says "No File".
  if (!sessionFolder.empty()) {
    safefile::createFolders(sessionFolder + "/Restore", 0755);
    sessionFile_ = sessionFolder + "/Restore/" + HVUtility::getLogTime();
  }
  const std::string sizeText =
      HVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(std::max(0.0, version_.SizeinBytes)));
  sessionLine(text::format("%@ Version: %@", {HVLocalizedString("ApplicationName"), bundleVersion()}));
  sessionLine("Restore Operation");
  sessionLine("Username: " + user_.UserName());
  // Kept for the log record as well, where the duration is worked out from this text and an end
  // time made in the same way.
  startTimeText_ = upperCased(HVUtility::getSessionLogTime());
  sessionLine("Start Time: " + startTimeText_);
  sessionLine("Restore location: '" + restoreFilePath_ + "'");
  sessionLine("\nRestore Content: \n" + displayFilePath_ + "\n");
  sessionLine(text::format("Version Restore File Name: %@  | File Version: %@ | File Size: %@ ",
                           {displayFilePath_, version_.version, sizeText}));

  const std::string listFile = operationFolder_ + "/version";
  // The engine asks for the version by name: "/Users/ann/a.txt" with version 7 becomes
  // "/Users/ann/a.txt_HVVER007".
  const std::string source = versionSourcePath(versionFilepath_, version_.versionID);
  // A name with a line feed cannot stand in a newline-separated list.
  if (source.find('\n') != std::string::npos || source.find('\r') != std::string::npos)
    return "The file name cannot be given to the engine";
  // The engine gets the second file through "--files-from". The run goes on only when both could
  // be written.
  if (!writeEngineRunFile(listFile, source + "\n") || !writeEngineRunFile(sourceA_, source + "\n"))
    return "The engine's file list could not be written";

  // Secrets reach the engine as owner-only files only.
  const bool ownPassword = !user_.Password().empty(), ownKey = !user_.PrivateKey().empty();
  // The secret files are made only if the account holds a password or key of its own; otherwise
  // the options name the files that user_ already knows. secrets_ has to live until the engine has
  // exited, so it is a member and is reset at the very end.
  if (ownPassword || ownKey) {
    secrets_ = EngineSecretFiles::create(&error);
    if (!secrets_) return "The engine's password or key file could not be written: " + error;
  }
  ArgumentInputs in;
  in.passwordOption = ownPassword ? secrets_->passwordFileOption(user_.Password()) : "--password-file=" + user_.EncodedPwd();
  in.keyOption = ownKey ? secrets_->privateKeyOption(user_.PrivateKey()) : "--pvt-key=" + user_.EncodedPrivKey();
  // The options built from a fixed prefix cannot be empty, so an empty one comes from secrets_ and
  // stands for a secret that was not stored.
  if (in.passwordOption.empty() || in.keyOption.empty()) return "The engine's password or key file could not be written";
  in.executable = executor_;
  in.errorPath = errorA_;
  in.tempFolder = operationFolder_;
  in.port = user_.Port();
  in.proxy = ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting")).proxyArgument();
  in.outFile = operationFolder_ + "/OutData.txt";
  in.errorFile = operationFolder_ + "/ErrorData.txt";
  in.cancelFile = cancelFile_;
  in.list = sourceA_;
  in.user = user_.UserName();
  in.server = user_.QarnServerIP();
  in.restoreLocation = restoreFilePath_;
  in.destinationFolder = destinationFolder_;
  in.deviceId = setup_.onlineDeviceId.value_or("");
  in.nickName = setup_.onlineNickName.value_or("");
  // The three flags set in start() choose the form; the argument order lives in argumentsFor()
  // alone.
  std::vector<std::string> args = argumentsFor(formFor(isLocalDisk_, isDedupServer_, isTrash_), in);

  // The ending callback reads the error file again by its path in the operation folder, so the
  // name given here and the one used there must stay the same.
  engine_->setOutDataText(in.outFile);
  engine_->setErrorDataText(in.errorFile);
  engine_->setServerName(user_.QarnServerIP());
  // Keeps this variable out of the environment that the engine would otherwise inherit.
  engine_->setRemovedEnvironment({"QARN_PASSWORD"});
  engine_->cumulativeSizeForSession = 0;
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return proxyOptionCarriesPassword(a); })) {
    // The proxy password must not show in the process list: the options go in an owner-only file.
    const std::string argFile = operationFolder_ + "/Args";
    // The first element is the executable, which is no option. The file holds one option per line,
    // so options that would not fit on a line of their own are refused.
    std::vector<std::string> options(args.begin() + 1, args.end());
    if (!argumentsFitOnePerLine(options) || !writeEngineRunFile(argFile, text::join(options, "\n")))
      return "The engine options could not be written";
    engine_->setIsUtf8Commnd(true);
    engine_->setArgDataText(argFile);
    args.push_back(argFile);
  }
  // Checked before the start messages, so the application is not told of a start when there is no
  // engine to run.
  if (executor_.empty() || !platform::fileio::exists(executor_)) return "The engine could not be started";
  // Both messages go out before the process starts; otherwise a progress frame from the engine's
  // callback could overtake them.
  sendVersionMessage("versionWillStart");
  sendProgress("Start", Value::dictionary({{"FileVersionRestore", true}}));
  engine_->setArguments(args);
  engine_->startProcess();
  trace("Version restore of " + setup_.user + " started");
  return {};
}

// ---- messages ----

void VersionRestoreController::sendVersionMessage(const std::string& operation) {
  // The destination is empty if the run failed before the restore location was accepted.
  const Value m = Value::dictionary({{"type", "versionRestore"},
                                     {"operation", operation},
                                     {"data", ""},
                                     {"State", ""},
                                     {"UserName", setup_.user},
                                     {"destination", restoreFilePath_},
                                     {"profile", setup_.profile}});
  if (services().sendToUser) services().sendToUser(m, 100, setup_.user);
}

// The State text tells a start, a running transfer and the three kinds of end apart; what goes
// with it is in data.
void VersionRestoreController::sendProgress(const std::string& state, Value data) {
  const Value m = Value::dictionary({{"type", "Progress"},
                                     {"operation", "IntRestore"},
                                     {"State", state},
                                     {"UserName", setup_.user},
                                     {"data", std::move(data)}});
  if (services().sendToUser) services().sendToUser(m, 100, setup_.user);
}

// The whole log is kept in memory and written anew for each line. It takes mutex_ itself, so
// callers first leave their own locked block.
void VersionRestoreController::sessionLine(const std::string& line) {
  std::lock_guard lock(mutex_);
  sessionText_ += line + "\n";
  if (!sessionFile_.empty()) safefile::writeAtomically(sessionFile_, sessionText_, 0644);
}

// One version is one file, so the count considered is fixed and restored is 1 or 0. The summary
// lies beside the session log under the same name.
void VersionRestoreController::writeSummary(int restored) {
  if (sessionFile_.empty()) return;
  safefile::writeAtomically(sessionFile_ + ".summary",
                            text::format("Files considered for restore: 1\nFiles already present in the restore "
                                         "location: 0\nFiles restored now: %@\n",
                                         {std::to_string(restored)}),
                            0644);
}

void VersionRestoreController::viewLogsRecord(const std::string& status, const std::string& endTime) {
  const std::string sessionFolder = keyPath("SessionLogsNewFolderPath", {home_});
  // An empty start time means that the run failed before its log began, so there is no period to
  // record.
  if (sessionFolder.empty() || startTimeText_.empty()) return;
  const std::string name = isLocalDisk_ ? "Local Restore" : "Restore";
  const std::string restored = status == "Success" ? "1" : "0";
  // The parts of the content are divided by "!!!" instead of line feeds, and the operation's name
  // is repeated in front of both times.
  std::string content = text::format(
      "Ref : Username - %@!!!%@ Version: %@!!!Computer Name : %@!!!%@!!!%@ Start Time : %@!!!%@ End Time : %@!!!",
      {setup_.user, HVLocalizedString("ApplicationName"), bundleVersion(), HVUtility::machineName(), status, name, startTimeText_,
       name, endTime});
  content += text::format("Files considered for %@: 1!!!Files already present in the restore location: 0!!!", {name});
  LogNode record;
  record.setUname(setup_.user);
  record.setStatus(status);
  record.setDuration(HVUtility::getSessionDurationWithStartDate(startTimeText_, endTime));
  record.setFiles("1");
  record.setFilesinsync("0");
  record.setContent(content);
  record.setOptype(isLocalDisk_ ? "15" : "3");
  record.setLogfile(sessionFile_.empty() ? std::string("No File") : sessionFile_);
  ViewLogsXml::writeRecord(ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(sessionFolder), false), record,
                           false);
}

// ---- engine callbacks ----

void VersionRestoreController::updateProgress(const std::string& output, NuberoProcessLib& runner) {
  {
    // Output that still arrives after a cancel or a failure is dropped, so it does not show as
    // progress of an ended job.
    std::lock_guard lock(mutex_);
    if (ended_) return;
  }
  for (const std::string& line : text::split(output, "\n")) {
    if (line.empty()) continue;
    FileTransferData rec;
    // Lines that the parser does not take as a complete record are passed over without an error.
    if (HVSYNCParser::ParseLineStr(line, rec, 0) != HVSYNCParser::kParsed) continue;
    runner.cumulativeSizeForSession = std::atof(rec.tottrf_sz().str().c_str());
    ProgressInputs in;
    in.fname = rec.fname().str();
    in.trfType = rec.trf_type().str();
    in.per = rec.per().str();
    in.rate = rec.rate_trf().str();
    in.totalTransferred = rec.tottrf_sz().str();
    in.localDisk = isLocalDisk_;
    in.versionFilepath = versionFilepath_;
    in.sizeText = version_.size;
    // A negative size is raised to 0 first, because converting a negative real number to an
    // unsigned one is undefined.
    in.versionSize = static_cast<std::uint64_t>(std::max(0.0, version_.SizeinBytes));
    in.secondsRunning = now() - static_cast<double>(startTime_);
    in.elapsed = clock(static_cast<std::int64_t>(in.secondsRunning));
    Value d = progressFor(in);
    const bool done = d["fileTransferedStatus"].asString() == "Done";
    {
      std::lock_guard lock(mutex_);
      const double t = now();
      // With a gap of 0.25, a frame sent at 10.00 seconds holds back one at 10.10 but not one at
      // 10.30. A finished file always gets through, so the display does not stop short of the end.
      if (!done && t - lastProgress_ < kProgressGap) continue;
      lastProgress_ = t;
    }
    // Sent after the lock is released, so a slow receiver does not hold up a cancel that needs
    // mutex_.
    sendProgress("InProgress", std::move(d));
  }
}

// Error text can come in pieces. They are joined here and judged once, when the engine has
// finished.
void VersionRestoreController::getError(const std::string& text, NuberoProcessLib&) {
  std::lock_guard lock(mutex_);
  if (!text.empty()) errorText_ += text;
}

void VersionRestoreController::processFinishedOfEngine(NuberoProcessLib& runner) {
  std::string errors;
  {
    std::lock_guard lock(mutex_);
    // After a cancel or a failure the engine's exit is expected and must not be reported as a
    // second result.
    if (ended_ || !isRestoring_) return;
    errors = errorText_;
  }
  // The error file may hold more than the runner passed on before the end.
  errors += platform::fileio::readFile(operationFolder_ + "/ErrorData.txt").value_or("");
  const int status = runner.terminationStatus();
  // Exit status 0 is not enough: any error text other than white space makes the run a failure.
  // The status number becomes the reason only when there is no text to show.
  if (status == 0 && text::trim(errors).empty()) end(End::Success, {});
  else
    end(End::Failure, text::trim(errors).empty() ? "The engine ended with status " + std::to_string(status)
                                                 : text::trim(errors));
}

void VersionRestoreController::cancelRestore() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
  }
  // The engine's cancel file is set before the ending step stops the process. Before the set-up
  // has reached that file its path is empty, and there is nothing to tell.
  if (!cancelFile_.empty()) writeEngineRunFile(cancelFile_, "3");
  end(End::Cancel, {});
}

// ---- end ----

void VersionRestoreController::handOverRestored() {
  // With no accepted location or no start time, no engine has run and nothing can have been
  // created.
  if (restoreFilePath_.empty() || startTime_ == 0) return;
  std::optional<platform::AccountRights> who = platform::accountRightsOf(setup_.profile);
  // An unknown account gives no owner to hand over to, and for root the items already have the
  // right one.
  if (!who || who->uid == 0) return;
  // The location was checked to lie where the profile may write; it is opened again without
  // following a link on the way.
  if (!operations::checkRestoreLocation(restoreFilePath_, setup_.profile).accepted) return;
  // Later steps work from this open folder, not from the path, so exchanging a part of the path
  // afterwards does not lead them elsewhere.
  const int fd = RestoreOperationController::openFolderWithoutLinks(restoreFilePath_);
  if (fd < 0) return;
  // The start time limits the change to what appeared during this run; older items in the location
  // keep their owner.
  RestoreOperationController::handOverCreatedItems(fd, who->uid, who->gid, startTime_, false);
  ::close(fd);
}

// Closes the job for every outcome: log, summary, engine stop, hand-over, record and messages, in
// that order. The object must be held by a shared_ptr, because shared_from_this() is used further
// down.
void VersionRestoreController::end(End how, const std::string& reason) {
  {
    // A cancel and the engine's exit can come at the same moment on different threads. Test and
    // set under one lock let only the first of them continue.
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    isRestoring_ = false;
  }
  const std::string endTime = upperCased(HVUtility::getSessionLogTime());
  sessionLine("\nEnd Time: " + endTime + "\n");
  Value data = Value::dictionary({{"FileVersionRestore", true}, {"Profile", setup_.profile}});
  std::string versionOperation, state;
  switch (how) {
    case End::Success:
      sessionLine("Restored successfully");
      writeSummary(1);
      data.set("succesFileCount", "1");
      versionOperation = "versionDidFinish";
      state = "Success";
      break;
    case End::Cancel:
      sessionLine("\nVersion Restore: Operation cancelled");
      writeSummary(0);
      // The engine is stopped before the hand-over below, so that it does not go on creating files
      // after the owner has been changed.
      if (engine_->isRunning()) engine_->stopProcess();
      data.set("succesFileCount", "0");
      versionOperation = "VersiondidCancel";
      state = "Cancel";
      break;
    case End::Failure:
      sessionLine("Version Restore: " + reason);
      writeSummary(0);
      // A failure can also come from the set-up, when no engine was started, hence the test.
      if (engine_->isRunning()) engine_->stopProcess();
      data.set("succesFileCount", "0");
      data.set("failureFileCount", "1");
      data.set("errorMessage", reason);
      // A failure uses the same operation name as a success; the progress message's state and its
      // error entries tell the two apart.
      versionOperation = "versionDidFinish";
      state = "FailWithError";
      break;
  }
  // Once the engine is stopped: a partial file stays the profile's too.
  handOverRestored();
  viewLogsRecord(how == End::Success ? "Success" : how == End::Cancel ? "Cancelled" : "Failure", endTime);
  trace("Version restore of " + setup_.user + " ended: " +
        (how == End::Success ? std::string("success") : how == End::Cancel ? std::string("cancelled") : reason));
  // The end is told from a thread of its own: the engine's callback thread must not wait for its
  // own run, and the job may go away once it has left the registry.
  std::shared_ptr<VersionRestoreController> self = shared_from_this();
  // The end frames go once the job has left the registry, so that the application may ask again.
  std::thread([self, versionOperation, state, data] {
    // Waiting is allowed on this thread, as it is not the one that delivers the engine's
    // callbacks.
    self->engine_->waitUntilExit();
    // The engine reads its password and key from these files, so they may go only after it has
    // exited.
    self->secrets_.reset();
    // The registry may drop its reference in this call. The captured self keeps the controller
    // alive for the two messages that follow.
    if (self->finished_) self->finished_();
    self->sendVersionMessage(versionOperation);
    self->sendProgress(state, data);
  }).detach();
}

void registerVersionRestoreJob() {
  // Each request gets a controller of its own, made as a shared_ptr because the ending step needs
  // one.
  registerQarnJob("VersionRestore", [](const OlderStyleJobSetup& setup, std::function<void()> finished) {
    return std::make_shared<VersionRestoreController>(setup, std::move(finished));
  });
}

}  // namespace qarn

#include "monitor/tray/NuberoQuota.h"

#include <QDir>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "foundation/text/HVLocalizedString.h"
#include "engine/HVSYNCParser.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "monitor/tray/QuotaHandlerData.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "monitor/ui/MonitorIcons.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "schedule/SchedulesSwitch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;
// Longest the password encoding may take; the engine answers at once.
constexpr int kEncodeWaitMs = 30000;
constexpr const char* kQuotaPopover = "You have utilized the allocated storage space. For further backups, upgrade your account.";

bool writePrivate(const QString& path, const std::string& bytes) {
  return fileio::atomicWrite(path.toStdString(), bytes, 0600);
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The private folder of one engine run: below the session's runtime folder when it has one.
std::unique_ptr<QTemporaryDir> makeRunFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const QString base = runtime && runtime[0] == '/' ? QString::fromUtf8(runtime) : QDir::tempPath();
  auto dir = std::make_unique<QTemporaryDir>(base + "/plomar-monitor-XXXXXX");  // made 0700
  if (!dir->isValid()) return nullptr;
  return dir;
}

std::string readText(const std::string& key, const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::trim(fileio::readFile(text::standardizePath(text::format(HVLocalizedString(key), {user})), 4096).value_or(""));
}

std::string sizeText(double megabytes) {
  return HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(std::llround(megabytes * kBytesPerMegabyte)));
}

}  // namespace

NuberoQuota::NuberoQuota(NuberoStatusItem& statusItem, Context context, QObject* parent)
    : QObject(parent), mStatusItem(statusItem), mContext(std::move(context)) {
  mCheckTimer.setInterval(10000);
  connect(&mCheckTimer, &QTimer::timeout, this, &NuberoQuota::checkForTotalQuota);
}

NuberoQuota::~NuberoQuota() { quotaCalculationConnection.reset(); }

void NuberoQuota::startTimer() { mCheckTimer.start(); }

// ---- the record ------------------------------------------------------------------------------

Value NuberoQuota::getQuotaDetailsForUser(const std::string& user) { return QuotaDetailsFile::getQuotaDetailsForUser(user); }

bool NuberoQuota::hasQuotaRecord(const std::string& user) {
  const std::string path = QuotaDetailsFile::readablePathForUser(user);
  return !path.empty() && fileio::exists(path);
}

std::optional<long long> NuberoQuota::remainingQuota(const std::string& user) {
  if (!hasQuotaRecord(user)) return std::nullopt;
  const Value quota = getQuotaDetailsForUser(user);
  const double total = quota["TOTALQUOTASIZE"].asReal();
  const double used = quota["USEDQUOTASIZE"].asReal();
  if (!(total > 0)) return std::nullopt;  // no measurement stored (plain 0, "0" or a scrambled 0)
  return std::llround(total - used);
}

std::optional<long long> NuberoQuota::percentage(double usedBytes, double totalBytes) {
  if (!(totalBytes > 0)) return std::nullopt;
  return std::llround(usedBytes * 100.0 / totalBytes);
}

// ---- plan ------------------------------------------------------------------------------------

void NuberoQuota::getPlanForUser(const std::string& user) {
  mIsBusinessUser = mIsPersonalUser = mIsUnlimitedUser = false;
  const std::string plan = readText("AccountPlanFilePath", user);
  const std::string type = readText("AccountTypeFilePath", user);
  if (plan == "Business" || type == "true" || plan == "PAID") mIsBusinessUser = true;
  else if (plan == "Personal") mIsPersonalUser = true;
  if (text::isSafePathComponent(user)) {
    std::optional<Value> info = platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("UserInfoPath"), {user})));
    mIsUnlimitedUser = info && (*info)["plan_type"].toString() == "Unlimited";
  }
}

// ---- details ---------------------------------------------------------------------------------

Value NuberoQuota::constructDetailsforDesktopNotificationWindowForUser(const std::string& user) {
  getPlanForUser(user);
  const Value quota = getQuotaDetailsForUser(user);
  const double total = quota["TOTALQUOTASIZE"].asReal();
  const double used = quota["USEDQUOTASIZE"].asReal();
  Value details = Value::dictionary({{"Username", user}, {"UsedQuota", sizeText(used)}});
  const std::optional<long long> percent = percentage(used, total);
  details.set("TotalQuota", percent ? sizeText(total) : std::string("unknown"));
  details.set("PercentageQuota", percent ? std::to_string(*percent) : std::string("unknown"));
  if (mIsBusinessUser) details.set("AccountType", "Business");
  else if (mIsPersonalUser) details.set("AccountType", "Personal");
  if (mStatusItem.mIsSyncEnabled && mStatusItem.syncDaemonTooltip) {
    const std::string& sync = *mStatusItem.syncDaemonTooltip;
    details.set("SyncStatus", mStatusItem.isSyncQuotaFull ? text::format("%@\n Quota exceeded", {sync}) : sync);
  }
  return details;
}

// ---- the 10-second check ---------------------------------------------------------------------

bool NuberoQuota::sayServiceNotRunning() {
  sayingNotRunning_ = mContext.serviceRunning && !mContext.serviceRunning();
  if (sayingNotRunning_) mStatusItem.setStatusMenuToolTipWithMessage(std::string(kServiceNotRunning), std::nullopt);
  return sayingNotRunning_;
}

void NuberoQuota::serviceStateChanged() {
  // Back: only the not-running text is taken down; any other tooltip (the daemon's own) stays.
  const bool running = !mContext.serviceRunning || mContext.serviceRunning();
  if (running && !sayingNotRunning_) return;
  if (mContext.isScheduleBackupInProgress && mContext.isScheduleBackupInProgress()) runningScheduleTooltip();
  else scheduleTooltip();
}

void NuberoQuota::scheduleTooltip() {
  if (sayServiceNotRunning()) return;
  std::string tip;
  if (schedulesswitch::offForThisAccount()) {
    tip = "You have disabled all your scheduled job(s)";
  } else if (std::optional<std::string> next = mContext.nextScheduledItemTime ? mContext.nextScheduledItemTime() : std::nullopt) {
    tip = text::format("Your next scheduled job will start on %@", {*next});
  } else {
    tip = "You have no scheduled jobs";
  }
  mStatusItem.setStatusMenuToolTipWithMessage(tip, std::nullopt);
}

void NuberoQuota::runningScheduleTooltip() {
  if (sayServiceNotRunning()) return;
  // A paused job keeps the paused text its pause gave: the job is not going on.
  const bool paused = mContext.isSchedulePaused && mContext.isSchedulePaused();
  mStatusItem.setStatusMenuToolTipWithMessage(std::string(paused ? "Your scheduled job is paused." : "Scheduled Backup is in progress."),
                                              std::nullopt);
}

void NuberoQuota::checkForTotalQuota() {
  const bool scheduleRunning = mContext.isScheduleBackupInProgress && mContext.isScheduleBackupInProgress();
  if (mContext.enableDisableManageSubMenus) mContext.enableDisableManageSubMenus(true);
  const std::string user = mContext.accountUser ? mContext.accountUser() : std::string();
  const std::optional<long long> remaining = remainingQuota(user);
  if (remaining) {
    const bool exceeded = *remaining - kWarningMegabytes <= 0;
    if (!exceeded) {
      if (blinkingTimer) {
        mStatusItem.mIsQuotaExceeded = false;
        blinkingTimer.reset();
      }
      const bool mono = mStatusItem.isMonochrome();
      const QString pauseIcon = mono ? mStatusItem.monochromeNameForKey("BlackAndWhitePauseMenuIcon") : MonitorIcons::nameForKey("PauseMenuIcon");
      if (mStatusItem.image().imageName() != pauseIcon) mStatusItem.setStatusMenuIconForState(0);
      if (scheduleRunning) runningScheduleTooltip();
      else scheduleTooltip();
    } else {
      if (!isBusinessOrPersonal()) {
        if (isMonitorClickedAfterQuotaExceed) {
          mStatusItem.mIsQuotaExceeded = true;
          mStatusItem.setStatusMenuIconForState(3);
        } else if (!blinkingTimer) {
          blinkingTimer = std::make_unique<QTimer>();
          blinkingTimer->setInterval(kBlinkMilliseconds);
          connect(blinkingTimer.get(), &QTimer::timeout, this, &NuberoQuota::blinkStatusImageOnQuotaExceed);
          blinkingTimer->start();
        }
        mStatusItem.setStatusMenuToolTipWithMessage(
            text::format("You have exceeded the allocated quota limit. For further backups you have to upgrade your account. Click "
                         "the 'Upgrade Storage' menu item to upgrade your %@ account.",
                         {HVLocalizedString("ApplicationFullName")}),
            std::nullopt);
      }
      if (!scheduleRunning) scheduleTooltip();
    }
  } else if (scheduleRunning) {
    // No measured quota yet (a new account): the tooltip still says what the schedule does, or
    // it would keep the start-up name through a run and the running text after it.
    runningScheduleTooltip();
  } else {
    scheduleTooltip();
  }
  if (mContext.afterQuotaCheck) mContext.afterQuotaCheck();
}

void NuberoQuota::blinkStatusImageOnQuotaExceed() { mStatusItem.setStatusMenuIconForState(3); }

void NuberoQuota::menuOpened() {
  if (!blinkingTimer) return;
  blinkingTimer.reset();
  isMonitorClickedAfterQuotaExceed = true;
}

// ---- the engine's quota query ----------------------------------------------------------------

std::string NuberoQuota::enginePath() {
  return HVLocalizedString(HVUtility::isDedupServer() ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
}

std::string NuberoQuota::privateKeyValueForUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  const std::string marker = text::standardizePath(text::format(HVLocalizedString("EncKeyPath"), {user})) + "ENCL";
  const std::string root = HVLocalizedString("ApplicationRootFolderPath");
  const std::string file = text::format(fileio::exists(marker) ? "%@/%@/Z3G7A7H5C3I6J8Q7VAHR" : "%@/%@/W9U5T8W6D3X3T9E2", {root, user});
  std::optional<std::string> key = fileio::readFile(text::standardizePath(file), 65536);
  return key ? NSStringHalvernExtension::decryptedString(*key) : std::string();
}

std::string NuberoQuota::executeEncodeCmd(const std::string& password) {
  std::unique_ptr<QTemporaryDir> folder = makeRunFolder();
  if (!folder) return {};
  const QString command = folder->filePath("encode-command");
  const QString output = folder->filePath("encode-output");
  if (password.find('\n') != std::string::npos) return {};  // one option per line
  if (!writePrivate(command, text::format("--string-encode=%@\n--out-file=%@", {password, output.toStdString()}))) return {};
  QProcess engine;
  engine.setProgram(QString::fromStdString(enginePath()));
  engine.setArguments({"--utf8-cmd=" + command});
  engine.start();
  if (!engine.waitForFinished(kEncodeWaitMs)) {
    engine.kill();
    engine.waitForFinished();
    return {};
  }
  return text::trim(fileio::readFile(output.toStdString(), 65536).value_or(""));
}

bool NuberoQuota::calculateQuotaForNormalUserWithUserName(const std::string& user) {
  if (isQuotaCalculationRunning()) return false;
  auto fail = [this](const std::string& error) {
    if (mContext.quotaCalculationDidFail) mContext.quotaCalculationDidFail(error);
  };
  if (!text::isSafePathComponent(user)) {
    fail("");
    return false;
  }
  std::optional<Value> details = loginDetailsOf(user);
  if (!details) {
    fail("");
    return false;
  }
  if (!(*details)["isQarn"].toBool()) {
    fail("");
    return true;
  }
  const std::string key = (*details)["encpvtkey"].isString()
                              ? NSStringHalvernExtension::decryptedString((*details)["encpvtkey"].asString())
                              : privateKeyValueForUser((*details)["Username"].toString());
  const std::string password = (*details)["EPassword"].isString()
                                   ? NSStringHalvernExtension::decryptedString((*details)["EPassword"].asString())
                                   : executeEncodeCmd(NSStringHalvernExtension::decryptedString((*details)["Password"].toString()));
  mQuotaRunFolder = makeRunFolder();
  if (!mQuotaRunFolder) {
    fail("");
    return false;
  }
  const QString passwordFile = mQuotaRunFolder->filePath("password");
  const QString keyFile = mQuotaRunFolder->filePath("key");
  const QString commandFile = mQuotaRunFolder->filePath("command");
  std::vector<std::string> options = {"--get-quota", "--timeout=30", "--password-file=" + passwordFile.toStdString(),
                                      "--pvt-key=" + keyFile.toStdString(), "--xml-output", "--encode"};
  if (std::string proxy = mContext.proxyArgument ? mContext.proxyArgument() : std::string(); !proxy.empty()) options.push_back(proxy);
  options.push_back("--port=" + (mContext.storagePort ? mContext.storagePort() : std::string("443")));
  options.push_back(text::format("%@@%@::home/", {lowerCase((*details)["NuberoUsername"].toString()), (*details)["serverName"].toString()}));
  std::string command;
  for (const std::string& option : options) {
    if (option.find('\n') != std::string::npos) {  // would become two options in the command file
      mQuotaRunFolder.reset();
      fail("");
      return false;
    }
    command += option + "\n";
  }
  if (!writePrivate(passwordFile, password) || !writePrivate(keyFile, key) || !writePrivate(commandFile, command)) {
    mQuotaRunFolder.reset();
    fail("");
    return false;
  }
  mQuotaUser = (*details)["NuberoUsername"].toString();
  mQuotaRun = std::make_unique<MonitorCommandRunner>();
  mQuotaRun->setCommandString(enginePath());
  mQuotaRun->setCommandArguments({"--utf8-cmd=" + commandFile.toStdString()});
  mQuotaRun->setDelegate(this);
  // A run that cannot start still ends in the one callback.
  mQuotaRun->performAsynchronousExecutionFor(0, "");
  return true;
}

void NuberoQuota::qarnTaskFinished(MonitorCommandRunner& runner) {
  const std::string out = runner.outStr();
  const std::string err = runner.errorStr();
  if (mQuotaRun.get() == &runner) mQuotaRun.release()->deleteLater();
  mQuotaRunFolder.reset();
  qarnTaskFinished(out, err);
}

QStringList NuberoQuota::runArguments() const {
  QStringList out;
  if (mQuotaRun)
    for (const std::string& a : mQuotaRun->commandArguments()) out.push_back(QString::fromStdString(a));
  return out;
}

void NuberoQuota::showQuotaPopover() {
  mLastPopover = kQuotaPopover;
  if (mContext.showPopover) mContext.showPopover(kQuotaPopover);
}

void NuberoQuota::qarnTaskFinished(const std::string& output, const std::string& error) {
  const std::string user = mQuotaUser.empty() && mContext.accountUser ? mContext.accountUser() : mQuotaUser;
  getPlanForUser(user);
  if (output.find("ERROR") != std::string::npos || error.find("ERROR") != std::string::npos ||
      output.find("error") != std::string::npos || error.find("error") != std::string::npos) {
    // The engine could not tell: the stored record stands in.
    const Value quota = getQuotaDetailsForUser(user);
    const double total = quota["TOTALQUOTASIZE"].asReal() * kBytesPerMegabyte;
    const double used = quota["USEDQUOTASIZE"].asReal() * kBytesPerMegabyte;
    const std::optional<long long> share = percentage(used, total);
    if (share && *share >= 100 && !isBusinessOrPersonal()) {
      mStatusItem.setStatusMenuIconForState(3);
      if (isQuotaCaculationInitiatedFromLogin) {
        isQuotaCaculationInitiatedFromLogin = false;
        showQuotaPopover();
      }
    }
    char totalText[64], usedText[64];
    std::snprintf(totalText, sizeof totalText, "%f", total);
    std::snprintf(usedText, sizeof usedText, "%f", used);
    if (mContext.quotaCalculationDidFinish)
      mContext.quotaCalculationDidFinish(Value::dictionary({{"totalquota", std::string(totalText)}, {"usedquota", std::string(usedText)}}));
    return;
  }
  if (output.empty()) {
    isQuotaCaculationInitiatedFromLogin = false;
    if (mContext.quotaCalculationDidFail) mContext.quotaCalculationDidFail("");
    return;
  }
  // A line that opens an element but does not close it goes on in the next line.
  std::vector<std::string> lines;
  for (std::string line : text::split(output, "\n")) {
    if (!lines.empty() && text::startsWith(lines.back(), "<") && !text::endsWith(lines.back(), ">")) lines.back() += " " + line;
    else lines.push_back(std::move(line));
  }
  std::string total, used, files;
  QuotaHandlerData record;
  for (const std::string& line : lines) {
    if (HVSYNCParser::ParseLineStr(line, record, HVSYNCParser::kQuotaInfo) != HVSYNCParser::kParsed) continue;
    if (!record.totalQuota().empty()) total = record.totalQuota();
    if (!record.usedQuota().empty()) used = record.usedQuota();
    if (!record.totalFilesCount().empty()) files = record.totalFilesCount();
  }
  if (isQuotaCaculationInitiatedFromLogin) {
    isQuotaCaculationInitiatedFromLogin = false;
    const std::optional<long long> share = percentage(std::strtod(used.c_str(), nullptr), std::strtod(total.c_str(), nullptr));
    if (share && *share >= 100 && !isBusinessOrPersonal()) showQuotaPopover();
  }
  if (mContext.quotaCalculationDidFinish)
    mContext.quotaCalculationDidFinish(Value::dictionary({{"totalquota", total}, {"usedquota", used}, {"filecount", files}}));
}

// ---- the private-cloud measurement -----------------------------------------------------------

std::optional<Value> NuberoQuota::loginDetailsOf(const std::string& user) const {
  if (!text::isSafePathComponent(user)) return std::nullopt;
  const std::string path = text::standardizePath(
      text::format(HVLocalizedString("LoginDetailsFilePath"), {platform::hostpaths::processHome(), user}));
  std::optional<Value> details = mContext.readPrivatePlist ? mContext.readPrivatePlist(path) : platform::plist::readFile(path);
  if (!details || !details->isDictionary()) return std::nullopt;
  return details;
}

std::string NuberoQuota::getWebSvrIP(const std::string& server, const std::string& user) const {
  std::optional<Value> details = loginDetailsOf(user);
  if (!details || !(*details)[server].isString()) return server;
  return (*details)[server].asString();
}

URLRequest NuberoQuota::privateCloudQuotaRequest(const Value& details) const {
  const std::string user = details["NuberoUsername"].toString();
  std::string server = getWebSvrIP(details["webServerName"].toString(), user);
  if (details.contains("qarnwebsrvrport")) server += ":" + details["qarnwebsrvrport"].toString();
  URLRequest request(text::format("https://%@/qarn/getAccountQuota", {server}));
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = text::format(
      "uid=%@&pwd=%@",
      {NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(lowerCase(user)),
       NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(
           NSStringHalvernExtension::decryptedString(details["Password"].toString()))});
  return request;
}

void NuberoQuota::calculateQuotaForPrivateCloudForUserName(const std::string& user) {
  if (isQuotaCalculationRunning()) return;
  std::optional<Value> details = loginDetailsOf(user);
  if (!details) {
    if (mContext.quotaCalculationDidFail) mContext.quotaCalculationDidFail("");
    return;
  }
  quotaCalculationConnection = std::make_unique<ScriptURLConnection>(privateCloudQuotaRequest(*details));
  quotaCalculationConnection->setDelegate(this);
  quotaCalculationConnection->startLoading();
}

void NuberoQuota::ConnectionDidReceivedData(const std::string& data, ScriptURLConnection&) {
  QMetaObject::invokeMethod(this, [this, data] {
    endConnection();
    parseValidationOutput(data);
  }, Qt::QueuedConnection);
}

void NuberoQuota::connectionFailedWithError(const URLError&, ScriptURLConnection&) {
  QMetaObject::invokeMethod(this, [this] {
    endConnection();
    if (mContext.quotaCalculationDidFail) mContext.quotaCalculationDidFail("EmailValidationFailure");
  }, Qt::QueuedConnection);
}

void NuberoQuota::endConnection() { quotaCalculationConnection.reset(); }

void NuberoQuota::parseValidationOutput(const std::string& data) {
  HVXMLParserController parser(data);
  parser.parseXML();
  const platform::Array& items = parser.iTemArray();
  if (items.empty()) {
    if (mContext.quotaCalculationDidFail) mContext.quotaCalculationDidFail("EmailValidationFailure");
    return;
  }
  const Value& first = items.front();
  if (mContext.quotaCalculationDidFinish)
    mContext.quotaCalculationDidFinish(
        Value::dictionary({{"totalquota", first["totalquota"].toString()}, {"usedquota", first["usedquota"].toString()}}));
}

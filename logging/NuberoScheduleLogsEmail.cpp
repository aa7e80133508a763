// The status e-mail of scheduled jobs: posted as a form to the service's notify script, which
// mails it to the addresses the user configured.

#include <cstdlib>

#include "foundation/accounts/AdminNotificationBlock.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/NuberoScheduleLogsController.h"
#include "logging/OperationReportText.h"
#include "logging/SharedFileAccess.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using reporttext::fmt;

namespace {

struct EmailKeys {
  const char* mode;
  const char* enable;
  const char* addresses;
};

std::optional<EmailKeys> emailKeysFor(int detailedType) {
  switch (detailedType) {
    case 0: return EmailKeys{"notifyMe", "emailEnableState", "emailIDs"};
    case 1: return EmailKeys{"notifyMeOfNetworkDrive", "emailEnableStateOfNetworkDrive", "emailIDsOfNetworkDrive"};
    case 2: return EmailKeys{"notifyMeOfRestore", "emailEnableStateOfRestore", "emailIDsOfRestore"};
    case 8:
    case 9: return EmailKeys{"notifyMeOfLocal", "emailEnableStateOfLocal", "emailIDsOfLocal"};
    default: return std::nullopt;
  }
}

std::string formValue(const std::string& text) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(text);
}

std::string userPath(const char* key, const std::string& user) {
  if (!platform::text::isSafePathComponent(user)) return "";
  return platform::text::standardizePath(fmt(HVLocalizedString(key), {user}));
}

std::string webHostURL() {
  std::string host = HVLocalizedString(NuberoScheduleLogsController::kEmailWebHostKey);
  if (host == NuberoScheduleLogsController::kEmailWebHostKey) return "";
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.find("://") == std::string::npos) host = "https://" + host;
  return host;
}

void daemonTrace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

platform::Value bundleInfo() {
  return reporttext::readDictionary(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
}

// The first of the system's preferred languages: $LANGUAGE's first entry, else $LANG without its
// encoding ("en_US.UTF-8" gives "en_US").
std::string systemPreferredLanguage() {
  if (const char* languages = std::getenv("LANGUAGE"); languages && *languages) {
    const std::string all(languages);
    return all.substr(0, all.find(':'));
  }
  if (const char* lang = std::getenv("LANG"); lang && *lang) {
    const std::string l(lang);
    return l.substr(0, l.find_first_of(".@"));
  }
  return "";
}

}  // namespace

std::string NuberoScheduleLogsController::replaceSpecialCharacters(const std::string& addresses) {
  std::string out = addresses;
  for (char& c : out) {
    if (c == ';' || c == ' ') c = ',';
  }
  return out;
}

std::string NuberoScheduleLogsController::loadLanguageString(const std::string& text) {
  std::string language = "en";
  const std::string preferred = systemPreferredLanguage();
  if (preferred == "en" || preferred == "fr" || preferred == "de" || preferred == "es") {
    const std::optional<std::string> console = consoleUser();
    const std::optional<std::string> home =
        console && platform::text::isSafePathComponent(*console) ? platform::hostpaths::homeForUser(*console)
                                                                  : std::nullopt;
    if (home) {
      // The desktop application's preferences ("~/Library/Preferences/..." there, XDG here).
      const platform::Value prefs = reporttext::readDictionary(*home + "/.config/com.corvantis.Nubero.plist");
      const platform::Value& first = prefs["AppleLanguages"].at(0);
      if (first.isString() && platform::text::isSafePathComponent(first.asString())) language = first.asString();
    }
  }
  const platform::Value strings = reporttext::readDictionary(platform::hostpaths::bundleResourcesDir() + "/" +
                                                             language + ".lproj/Localizable.strings");
  const platform::Value& translated = strings[text];
  return translated.isString() ? translated.asString() : text;
}

// ---- decision ----

void NuberoScheduleLogsController::checkForEmailNotification() {
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel();
  if (!op || !logs) return;
  const std::optional<EmailKeys> keys = emailKeysFor(op->operationDetailedType);
  if (!keys) return;
  const std::string user = serviceUser();
  const platform::Value settings = notificationDetailsForUser(user);
  const std::int64_t mode = settings[keys->mode].toInt();
  const bool enabled = settings[keys->enable].toBool();
  const std::string addresses = settings[keys->addresses].toString();

  std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
  const bool nothingConsidered = !stats || stats->fileCountConsideredForEngine == 0;
  const bool wanted = mode == 0 || (mode == 1 && (logs->status() == "Failure" || nothingConsidered));
  if (!enabled || !wanted) return;

  if (AdminNotificationBlock::isBlocked(user)) {
    logs->setScheduleEmailLogString(fmt("Email notification is blocked by Administrator for user %@", {user}));
    return;
  }
  if (shouldSendEmailNotificationForCancelledAccount()) sendEmailNotification(addresses);
}

bool NuberoScheduleLogsController::shouldConsiderCancelledAccount() {
  std::shared_ptr<const NuberoOperationErrorDataModel> error = errorDataModel();
  if (error && error->errorCode == NuberoOperationErrorDataModel::kAccountCancelled) return true;
  const std::string path = userPath("UserInfoPath", serviceUser());
  if (path.empty() || !platform::fileio::exists(path)) return false;
  if (reporttext::readDictionary(path)["accstat"].asString() != "C") return false;
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  trace(fmt("[%@] As cancelled error not received from clu, cancelled account considered for email notification by "
            "account status in userinfo plist",
            {op ? op->operationNameForTrace : std::string()}),
        false);
  return true;
}

bool NuberoScheduleLogsController::shouldSendEmailNotificationForCancelledAccount() {
  if (!shouldConsiderCancelledAccount()) return true;
  const std::string path = userPath("EmailNotificationAccountCanceledFilePath", serviceUser());
  if (path.empty()) return false;
  auto store = [&](std::int64_t count) {
    const std::string folder = platform::text::deletingLastPathComponent(path);
    if (!platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0755);
    if (!platform::plist::writeFile(path, platform::Value::dictionary({{"EmailNotificationCount", count}}),
                                    platform::plist::Format::Xml, 0600)) {
      trace("E-mail notice counter could not be written: " + path, true);
      return false;
    }
    SharedFileAccess::shareLikeParent(path);
    return true;
  };
  if (!platform::fileio::exists(path)) return store(1);
  // An unreadable counter counts as no notice sent yet.
  const std::int64_t count = reporttext::readDictionary(path)["EmailNotificationCount"].toInt();
  if (count + 1 > kCancelledAccountEmailLimit) {
    std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
    trace(fmt("[%@] Not sending email Notification for cancelled account as limit of 5 reached",
              {op ? op->operationNameForTrace : std::string()}),
          false);
    return false;
  }
  return store(count + 1);
}

// ---- the post ----

bool NuberoScheduleLogsController::sendEmailNotification(const std::string& addresses) {
  if (!DomainResponseHandler::isValidResponse()) {
    daemonTrace("Prxoy Failure: failed to send email notifcation");
    return false;
  }
  const std::string host = webHostURL();
  if (host.empty()) {
    daemonTrace("Error in sending email notification no web host is set");
    return false;
  }
  URLRequest request(host + kEmailScriptPath);
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = getEmailString(addresses);

  URLConnection connection;
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  connection.sendSynchronousRequest(request, &response, &error);
  if (!response) {
    daemonTrace(fmt("Error in sending email notification %@", {error ? error->description : std::string("no answer")}));
    return false;
  }
  if (response->statusCode != 200) {
    daemonTrace(fmt("Error in sending email notification %@",
                    {"the service answered with status " + std::to_string(response->statusCode)}));
    return false;
  }
  const std::string line = fmt("Email notification has been sent to: %@", {replaceSpecialCharacters(addresses)});
  if (std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel()) logs->setScheduleEmailLogString(line);
  daemonTrace(line);
  return true;
}

// ---- the form ----

std::string NuberoScheduleLogsController::getEmailString(const std::string& addresses) {
  // Every value is form-encoded whole, so "&", "=", "+" and "%" in a text reach the script as
  // they were written.
  std::string form = "EMAIL=" + formValue(replaceSpecialCharacters(addresses)) + "&";
  form += "SUBJECT=" + formValue(getEmailSubjectString()) + "&";
  form += "CONTENT=" + formValue(getContentStrForEmail());
  return form;
}

std::string NuberoScheduleLogsController::getEmailSubjectString() {
  std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel();
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  std::shared_ptr<const NuberoCoreOperationStatsModel> statsPtr = operationStatsModel();
  const NuberoCoreOperationStatsModel stats = statsPtr ? *statsPtr : NuberoCoreOperationStatsModel{};
  const std::string status = logs ? logs->status() : "";
  const std::string user = serviceUser();
  std::string tag;
  if (status == "Failure") tag = "[Failed Backup]";
  else if (status == "Cancelled") tag = "[Backup Cancelled]";
  else if (status == "Success") tag = "[Successful Backup]";
  else if (status == "Success*") tag = "[Successful Backup*]";

  const int type = op ? op->operationType : 0;
  if (type == NuberoOperationDataModel::kRestore) return fmt(loadLanguageString("Restore Status Report [%@]"), {user});
  std::string prefix;
  if (type == NuberoOperationDataModel::kLocalBackup) prefix = "Local Backup Status Report ";
  else if (type == NuberoOperationDataModel::kBackup) prefix = "Backup Status Report ";
  if (stats.fileCountSuccessForEngine > 0 && stats.fileCountSuccessForEngine <= stats.fileCountConsideredForEngine &&
      stats.fileCountSyncForEngine < stats.fileCountConsideredForEngine) {
    return fmt(loadLanguageString("%@[%@] [Backed up file(s): %lld of %lld] %@"),
               {prefix, user, std::to_string(stats.fileCountSuccessForEngine),
                std::to_string(stats.fileCountConsideredForEngine), tag});
  }
  return fmt(loadLanguageString("%@[%@] %@"), {prefix, user, tag});
}

std::string NuberoScheduleLogsController::getContentStrForEmail() {
  std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel();
  std::shared_ptr<const NuberoCoreOperationStatsModel> stats = operationStatsModel();
  std::shared_ptr<const NuberoOperationErrorDataModel> error = errorDataModel();
  if (!logs) return "";
  const std::string fullName = HVLocalizedString("ApplicationFullName");
  const std::string user = serviceUser();

  std::string body = loadLanguageString(fmt("\nDear %@ User (%@),\n\n", {fullName, user}));
  body += fmt(loadLanguageString("%@\n\n"), {fmt("Computer name: %@", {HVUtility::currentMachineName()})});
  body += loadLanguageString(fmt("Operation type: %@_%@", {logs->isIntOrSchForBackupStr(), logs->profile().value_or("")}));
  body += fmt("\n%@ location: '%@' \n \n", {logs->operationDetailName(), logs->opLocation()});
  const std::string start = logs->startTime();
  if (!start.empty()) body += loadLanguageString(fmt("%@ start time: %@ \n", {logs->operationTypeName(), start}));
  const std::optional<std::string> end = logs->endTime();
  if (end && !end->empty()) body += loadLanguageString(fmt("%@ end time: %@ \n", {logs->operationTypeName(), *end}));
  const std::string counts = logs->fileCountInfoStr();
  if (!counts.empty() && stats && stats->fileCountConsideredForEngine > 0) body += fmt("%@\n", {counts});
  const std::string finalStatus = logs->finalStatusStr();
  if (!finalStatus.empty()) body += fmt("\n%@\n", {finalStatus});
  const std::string errorText = logs->errorStr();
  if (!errorText.empty()) body += fmt("\n%@\n", {errorText});
  const std::string extra = logs->opExtraData();
  if (!extra.empty()) body += fmt("\n%@\n", {extra});
  if (error && error->errorCode == NuberoOperationErrorDataModel::kAccountCancelled) {
    body += fmt(loadLanguageString("\nContact %@ support to re-activate your account.\n"), {fullName});
  }
  if (logs->isPowerOffAfterScheduleJobCompletion()) {
    body += loadLanguageString(
        "Mac will shut down now, since you have selected the 'Automatic power off after the completion of scheduled "
        "jobs' option.");
  }
  body += loadLanguageString("\n\nRegards,");
  body += fmt(loadLanguageString("\n%@ Support"), {fullName});
  const platform::Value info = bundleInfo();
  body += fmt("\n%@", {fmt("%@ version: %@", {HVLocalizedString("ApplicationName"), info["CFBundleVersion"].toString()})});
  body += fmt("\n%@", {fmt("Release date: %@", {info["ReleaseDate"].toString()})});
  return body;
}

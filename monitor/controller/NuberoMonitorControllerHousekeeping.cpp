// Housekeeping: the launch-at-login entry and the interface language.

#include <QCoreApplication>
#include <QLocale>
#include <QProcess>

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "monitor/controller/DesktopHousekeeping.h"
#include "platform/NotificationCenter.h"
#include "monitor/controller/NuberoMonitorController.h"

using platform::Value;

void NuberoMonitorController::applyStoredLanguages() {
  // The list the desktop application chose last time is kept, not replaced by a fixed one.
  languages_ = housekeeping::storedLanguages();
  QLocale::setDefault(QLocale(QString::fromStdString(languages_.front())));
}

void NuberoMonitorController::manageLaunchOnStartup() {
  housekeeping::manageLaunchOnStartup(accountUser());
}

void NuberoMonitorController::changeLanguage(const std::string& userName, const std::string& language) {
  const std::vector<std::string> processes = HVUtility::getBSDProcessList();
  housekeeping::LanguageChange change;
  change.noticeUser = userName;
  change.sharedUser = accountUser();
  change.language = language;
  change.desktopApplicationRuns =
      std::find(processes.begin(), processes.end(), HVLocalizedString("ApplicationFullName")) != processes.end();
  if (change.noticeUser != change.sharedUser) return;
  const bool relaunch = housekeeping::changeLanguage(change);
  languages_ = housekeeping::storedLanguages();
  if (!relaunch) return;
  // A new process of the same program, with an argument list; this one ends.
  HVLogger::logMonitorTrace("Relaunching for the language " + languages_.front());
  // The new process is the account's monitor from its start: this one lets go of the lock first.
  platform::notify::releaseInstance("ZentriMonitor");
  if (QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1)))
    QCoreApplication::exit(0);
  else
    platform::notify::claimInstance("ZentriMonitor");
}

void NuberoMonitorController::addHousekeepingControlState(Value& state) const {
  Value list = Value::array();
  for (const std::string& l : languages_) list.push_back(l);
  state.set("languages", list);
}

#pragma once
// The notices of scheduled jobs: the desktop notice sent to the monitor of the job's profile and
// the status e-mail posted to the service's notify script. It works on the five records that its
// NuberoOperationLogsController copies in before each notice.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/accounts/NuberoUserData.h"
#include "logging/NuberoLogsDataModel.h"
#include "logging/OperationReportInputs.h"
#include "platform/Value.h"

class UserDS;

class NuberoScheduleLogsController {
 public:
  // Local message types of the peers.
  static constexpr int kShowDesktopNotification = 1;
  static constexpr int kInProgressLog = 10;
  static constexpr int kClientCoreOperation = 37;
  static constexpr long kWriteTag = 100;
  // A cancelled account receives at most this many e-mail notices.
  static constexpr std::int64_t kCancelledAccountEmailLimit = 5;
  static constexpr const char* kEmailScriptPath = "/cgi-bin/Notify_email_nubero";
  // Key-table key of the service's web-application host of the notify script ("https://host[:port]").
  static constexpr const char* kEmailWebHostKey = "NotifyEmailWebHost";

  NuberoScheduleLogsController();
  NuberoScheduleLogsController(const NuberoScheduleLogsController&) = delete;
  NuberoScheduleLogsController& operator=(const NuberoScheduleLogsController&) = delete;

  // The five records (shared with the operation logs controller).
  std::shared_ptr<NuberoUserData> userObject() const;
  void setUserObject(std::shared_ptr<NuberoUserData> v);
  std::shared_ptr<const NuberoCoreOperationStatsModel> operationStatsModel() const;
  void setOperationStatsModel(std::shared_ptr<const NuberoCoreOperationStatsModel> v);
  std::shared_ptr<const NuberoOperationDataModel> opDataModel() const;
  void setOpDataModel(std::shared_ptr<const NuberoOperationDataModel> v);
  std::shared_ptr<const NuberoOperationErrorDataModel> errorDataModel() const;
  void setErrorDataModel(std::shared_ptr<const NuberoOperationErrorDataModel> v);
  std::shared_ptr<NuberoLogsDataModel> logsDataModel() const;
  void setLogsDataModel(std::shared_ptr<NuberoLogsDataModel> v);

  // The registry the notices go through (the daemon-wide one unless set).
  void setRegistry(UserDS* registry) { registry_ = registry; }

  // The desktop notice (when its conditions hold), then, with `email`, the e-mail notice.
  void showScheduleLogs(const std::optional<std::string>& message, bool details, bool email);
  void showDesktopNotificationWithErrorMsg(const std::optional<std::string>& message, bool details);
  bool shouldShowDesktopNotification();
  // True when the administrator has not blocked notices for the user.
  bool checkForDisplayDesktopNotificationForEnterpriseAccount();
  bool checkForDesktopNotificationState();
  // True when nobody is at the screen.
  static bool isConsoleUserNameNIL();

  // Payload parts.
  platform::Value constructDetailsforDesktopNotificationWindowForUser(const std::string& user);
  struct Quota {
    std::int64_t used = 0;   // megabytes
    std::int64_t total = 0;  // megabytes
  };
  static Quota getQuotaDetailsForUser(const std::string& user);
  // 1 business, 2 personal, 3 other.
  static int isBusinessUser(const std::string& user);
  // The user's notification settings (an empty dictionary when the file is missing).
  platform::Value notificationDetailsForUser(const std::string& user) const;
  // The nearest item of the profile's schedule store at or after now with a frequency other than
  // 0; none without one.
  static std::optional<ScheduleItemReportFields> nextScheduledItem(const std::string& profile);
  static std::string scheduleTimeString(const ScheduleItemReportFields& item);

  // The cancelled-account marker.
  void createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
  void checkForCancelledAccount();

  void sendTCPMessageWithData(const platform::Value& message, int type, const std::optional<std::string>& profile);

  // The e-mail notice: decides, posts, and sets the outcome line of the logs data model.
  void checkForEmailNotification();
  bool shouldSendEmailNotificationForCancelledAccount();
  bool shouldConsiderCancelledAccount();
  // True when the service answered the post with status 200.
  bool sendEmailNotification(const std::string& addresses);
  // The form: "EMAIL=...&SUBJECT=...&CONTENT=..." with every value form-encoded.
  std::string getEmailString(const std::string& addresses);
  std::string getEmailSubjectString();
  std::string getContentStrForEmail();
  // ";" and blanks of an address text become ",".
  static std::string replaceSpecialCharacters(const std::string& addresses);
  // The translation of `text` for the console user's language; the text itself without one.
  static std::string loadLanguageString(const std::string& text);

  // Who is at the screen (tests set it; an empty function asks HVUtility).
  static void setConsoleUserSource(std::function<std::optional<std::string>()> source);
  static std::optional<std::string> consoleUser();

 private:
  std::string serviceUser() const;
  std::string notificationSettingsPath(const std::string& user) const;
  void trace(const std::string& line, bool daemon) const;

  mutable std::mutex mutex_;
  std::shared_ptr<NuberoUserData> userObject_;
  std::shared_ptr<const NuberoCoreOperationStatsModel> operationStatsModel_;
  std::shared_ptr<const NuberoOperationDataModel> opDataModel_;
  std::shared_ptr<const NuberoOperationErrorDataModel> errorDataModel_;
  std::shared_ptr<NuberoLogsDataModel> logsDataModel_;
  UserDS* registry_;
};

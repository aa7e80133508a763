#pragma once
// The monitor's scheduler window (namespace monitor; the daemon's schedule runner of the same
// class name is ::NuberoSchedulerController in schedule/): the signed-in user's scheduled jobs in
// a table, refreshed every 5 seconds while shown, with run now, stop, delete, the settings panel
// (ScheduleSettingsPanel) and the edit sheet (ScheduleEditSheet).
//
// The jobs live in the account's schedule store (SchedulesArchive, the daemon's one codec). Every
// change is one SchedulesArchive::edit under the store's lock that replaces or removes only the
// job it is about, found again by its identity in the store's current content: a status or time
// the daemon wrote meanwhile, and every other job, stay as the daemon left them. The monitor only
// ever writes its own account's store.
//
// Main thread only.

#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/scheduler/ScheduleAccountFiles.h"
#include "monitor/scheduler/ScheduleEditSheet.h"
#include "monitor/scheduler/ScheduleNextRun.h"
#include "monitor/scheduler/ScheduleSettingsPanel.h"
#include "platform/Value.h"
#include "schedule/SchedulesArchive.h"

class QPushButton;

namespace monitor {

class NuberoSchedulerController : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRefreshSeconds = 5;
  // clientCoreOperation action of a stop.
  static constexpr int kStopAction = 3;

  struct Context {
    std::string profile;  // the console user this monitor runs for
    std::string home;     // that user's home
    std::function<platform::Value()> lastLoginDetails;
    // One frame to the daemon ("RemoteManage" after every change).
    std::function<void(const platform::Value& message, long tag)> sendData;
    // The stop of the running scheduled job (clientCoreOperation, action 3).
    std::function<void()> requestStop;
    std::function<void(const std::string& text)> alert;
    // A question; true for the affirmative button.
    std::function<bool(const std::string& text)> ask;
    std::function<platform::Date()> now;  // unset: the wall clock
  };

  explicit NuberoSchedulerController(Context context, QWidget* parent = nullptr);
  ~NuberoSchedulerController() override;

  const SchedulesArchive& store() const { return store_; }
  // The jobs shown, in store order.
  const std::vector<NuberoScheduleItem>& configuredSchedules() const { return configuredSchedules_; }

  void showSchedulerMainWindow();
  // Reads the store again; the selection stays on the same job (found by identity).
  void ReloadSchedules();
  void selectRow(int row);
  int selectedRow() const;
  std::optional<NuberoScheduleItem> selectedJob() const;

  // Actions (the window's buttons call these). Run now is also the start-immediately box's action:
  // `on` is the box's state (the toolbar's run now is on); turning it off deletes a waiting job.
  void ImmidiatelyRunSchedule(bool on = true);
  void stopRunningSchedule();
  void deleteSchedule();
  void editSchedule();
  // "Save Changes". False when the panel's input was refused (nothing changed then).
  bool saveChanges();
  // The edit sheet's Update; false when refused (the sheet stays open).
  bool updateFromEditSheet();
  // Saving variants that save at once (NuberoSchedulerControllerInstantSave.cpp), the actions of
  // the daily box, the day buttons and the time field (on Return or leaving it after an edit): the
  // panel as the user left them, through the same checks as "Save Changes". False when refused or
  // nothing saved.
  bool setDailyJob();
  bool getSelectedDays();
  bool editScheduleTime();
  // An "Unlimited" plan with "ReadOnly" access backs up nothing from this computer: says so, turns
  // the daily box off and answers true.
  bool refusedByReadOnlyPlan();
  // The edit sheet's Update also writes the application preference file and the job's cut-off.
  // False when the preference file or the cut-off file was not written.
  bool writeEditSheetPreferences(const NuberoScheduleItem& job);
  // The sheet's cut-off box turned on: asks whether the cut-off may end the job early ("Cancel"
  // turns the box off at 5 AM), then writes the job's cut-off.
  void enableCuttoffTime();

  // Applies the administrator locks of the selected job; true when its lock file was read.
  bool lockSchedulerDetails();
  // The selected job has an administrator's lock file (the panel then leaves its controls to it).
  bool locksApply() const;

  ScheduleSettingsPanel* panel() const { return panel_; }
  ScheduleEditSheet* editSheet() const { return sheet_; }
  QTableWidget* schedulerSummaryTV() const { return table_; }
  QPushButton* runNowButton() const { return runNow_; }
  QPushButton* stopButton() const { return stop_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* editButton() const { return edit_; }
  bool isScheduleChanged = false, isEmailChanged = false, isCutoffChanged = false;

  // The one builder of a new job from the last-login details: the panel's, the edit sheet's and
  // Backup now's.
  static NuberoScheduleItem jobFromLogin(const platform::Value& login, const std::string& profile, const std::string& home);
  // Backup now's job: immediate, 45 seconds from `now`, with the account's destination and the
  // notification choices of its first stored job; none without login details or a backup set
  // that holds something.
  static std::optional<NuberoScheduleItem> backupNowJob(const platform::Value& login, const std::string& profile,
                                                        const std::string& home,
                                                        const std::vector<NuberoScheduleItem>& stored, platform::Date now);
  // The destination folder of `account`'s jobs by the multiple-computer state file; none when the
  // file says nothing for it.
  static std::optional<std::string> destinationFor(const std::string& account);

  // Which job of `items` is `job` (same user, kind, destination, reference file and frequency).
  static std::optional<std::size_t> indexOfJob(const std::vector<NuberoScheduleItem>& items,
                                               const NuberoScheduleItem& job);

 signals:
  // Posted after every change of the store (the desktop application's refresh).
  void updateSchedularUI();

 protected:
  // Unsaved panel edits are offered for saving first.
  void closeEvent(QCloseEvent* event) override;

 private:
  platform::Date now() const;
  bool hasUnsavedEdits() const;
  // "Do you want to save the changes?" when the panel holds unsaved edits; "Yes" saves them for
  // the job the panel shows. False when that save was refused (the panel keeps its job and edits).
  bool askToSaveChanges();
  void selectJobQuietly(const std::optional<NuberoScheduleItem>& job);
  void fillTable();
  // "MM/dd/yyyy HH:mm" of the account's last scheduled online backup, "(failed)" after a failed one.
  static std::string lastRunText(const std::string& account);
  void updateUIForSelectedItem();
  void setUIForSelectedItem(const NuberoScheduleItem& job);
  void resetSchedulerUI();
  void markScheduleChanged();
  // The time in the panel's field; none (and a message) when it cannot be read.
  std::optional<nextrun::TimeOfDay> panelTime();
  // "Save Changes" with the question asked before a running job is replaced (the default
  // questions when null).
  bool savePanel(const char* runningQuestion);
  // kFailed has told the user why.
  enum class StoreChange { kSaved, kDeclined, kFailed };
  StoreChange changeStore(const std::function<bool(SchedulesArchive::Items&)>& change);
  void afterChange();
  void writeSchedulerState(const std::string& value);
  std::string accountFor(const NuberoScheduleItem& job) const;
  NuberoScheduleItem newJobFromLogin() const;
  bool writePanelFiles(const NuberoScheduleItem& job);
  std::string applicationPreferenceFile() const;
  // The account's plan ("plan_type" of its information file) backs up mobiles only.
  bool planAllowsOnlyMobiles(const std::string& account) const;
  // The failure threshold of the account's default settings on the notify-on-failure choice.
  void setNotifyMeToolTip(const std::string& account);

  Context context_;
  SchedulesArchive store_;
  ScheduleAccountFiles files_;
  std::vector<NuberoScheduleItem> configuredSchedules_;
  QTableWidget* table_;
  ScheduleSettingsPanel* panel_;
  ScheduleEditSheet* sheet_;
  QPushButton* runNow_;
  QPushButton* stop_;
  QPushButton* delete_;
  QPushButton* edit_;
  QPushButton* refresh_;
  QTimer refreshTimer_;
  std::optional<NuberoScheduleItem> sheetOriginal_;  // the job as the edit sheet opened it
  std::optional<NuberoScheduleItem> reselect_;       // the job a save stored, selected after the reload
  bool filling_ = false;
  bool askingToSave_ = false;
  std::optional<NuberoScheduleItem> panelJob_;  // the job the panel was filled from
};

}  // namespace monitor

#pragma once
// The log viewer (`LogViewController`): the records of the current log store for a date range in
// a table, newest first, with up to six running operations on top, the details pane under it,
// deletion of records and export of their logs to a folder the user chooses.
//
// A running operation's row and any record naming its details log are never deleted, so its log
// stays for the daemon. A dashboard delete is applied to the days as read at the request and
// then dropped, so it never waits to hit a later record of the same name. Main thread only.

#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/LogNode.h"
#include "monitor/logs/LogStore.h"
#include "platform/Value.h"

class QComboBox;
class QPushButton;
class QTableWidget;
class LogDetailsPane;

class LogViewController : public QWidget {
  Q_OBJECT

 public:
  // Range tags of the range menu (also the value kept as "logsFrom").
  enum Range { kLastWeek = 0, kLastMonth = 1, kAll = 2, kLastTwoWeeks = 3, kArchive = 4 };
  static constexpr int kSlots = 6;

  // `home` is the user's home (the stores' folders are found through it).
  explicit LogViewController(std::string home, QWidget* parent = nullptr);
  ~LogViewController() override;
  QSize sizeHint() const override { return QSize(760, 560); }

  // Sets up the current store (`initializers`) or the archive store (`initializeOldSessionLogs`).
  void initializers();
  void initializeOldSessionLogs();
  void DisplayLogsFrom(int range);
  int logsFrom() const { return logsFrom_; }

  // An "InProgressLog" message of the daemon.
  void receivelogNotification(const platform::Value& data);
  // The daemon link dropped: the running slots are collected for the next ping.
  void removeInprogressLog();
  const std::vector<std::string>& inProgressOperations() const { return inProgressOperations_; }
  void clearInProgressOperations() { inProgressOperations_.clear(); }
  void setRemovedCalledOnce(bool v) { removedCalledOnce_ = v; }
  bool isAnyBackupOrRestoreRunning() const { return isBackupOrRestoreRunning_; }
  bool slotFlag(int slot) const { return slot >= 0 && slot < kSlots && slotFlags_[static_cast<std::size_t>(slot)]; }

  // A dashboard delete: the first record of `operation` whose log file is named `fileName`.
  // True when one was deleted.
  bool deleteLogFromRemote(const std::string& fileName, const std::string& operation);

  // User actions (each asks first, see setAsker).
  void deleteSelectedItems();
  void deleteAllItems();
  void archiveSelectedLog();

  // Display name and icon of an operation type.
  static std::string getOperationName(long long type);
  static std::string getImageForOperation(const std::string& type);
  static int operationCodeForOp(const std::string& code);
  static int opCodeForOp(const std::string& name);

  const std::vector<LogNode>& records() const { return records_; }
  QTableWidget* mTableView() const { return table_; }
  LogDetailsPane* detailsPane() const { return details_; }
  QComboBox* rangeMenu() const { return range_; }
  LogManager* store() const { return store_.get(); }
  void applySelectionToTableViewRow(int row = 0);

  // The range notifications: choosing a range in the menu posts the notification named by its
  // key (rangeNotificationPosted); the monitor delivers it back to sortLogs, which keeps the
  // range, selects its menu item, shows it, and selects row 0 half a second later (any other
  // name only does the last).
  static std::string rangeNotificationName(int range);  // "" for the archive or no range
  void sortLogs(const std::string& notificationName);

 signals:
  void rangeNotificationPosted(const QString& name);
  // The user closed the window (not a hide by the program).
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 public:
  void sortByColumn(int column);  // a click on a column header

  // Hooks for the program and tests. The asker shows a yes/no question and calls `onYes` for Yes;
  // the folder chooser returns "" on cancel; the alert answers true for its default button.
  void setAsker(std::function<void(const std::string& question, std::function<void()> onYes)> f) { asker_ = std::move(f); }
  void setFolderChooser(std::function<std::string()> f) { folderChooser_ = std::move(f); }
  void setAlert(std::function<bool(const std::string& message, const std::string& title)> f) { alert_ = std::move(f); }
  // Also takes the help button's page: target "help", the online help address.
  void setLinkHandler(std::function<void(const std::string& target, const std::string& path)> f);
  // The online help page for logs on the service's web site; "" without an https site.
  static std::string helpUrl();

 private:
  struct Slot;
  void reloadTable();
  void selectionChanged();
  bool isRunningRecord(const LogNode& record) const;
  bool deleteRecordAt(std::size_t index);
  void xmlParsed(const std::vector<LogNode>& records);
  void sortRecords(const std::string& key, bool descending);
  void exportTo(const std::string& folder, const std::vector<LogNode>& records);
  std::vector<std::size_t> selectedRows() const;

  std::string home_;
  std::unique_ptr<LogManager> store_;
  bool archive_ = false;
  std::vector<LogNode> records_;
  int logsFrom_ = kLastWeek;
  std::array<bool, kSlots> slotFlags_{};
  std::array<LogNode, kSlots> slotRecords_{};
  std::vector<std::string> inProgressOperations_;
  bool removedCalledOnce_ = false;
  bool isBackupOrRestoreRunning_ = false;
  int sortColumn_ = 1;
  bool sortDescending_ = true;

  QComboBox* range_;
  QPushButton* helpButton_;
  QTableWidget* table_;
  LogDetailsPane* details_;
  QPushButton* deleteButton_;
  QPushButton* deleteAllButton_;
  QPushButton* exportButton_;

  std::function<void(const std::string&, std::function<void()>)> asker_;
  std::function<std::string()> folderChooser_;
  std::function<bool(const std::string&, const std::string&)> alert_;
};

#pragma once
// The advanced pane: automatic sync (with its days and percentage for Qarn accounts) in the
// profile's exclusion settings file, the file the daemon's periodic cleanup reads, and the
// Time Machine backup set, the per-user list of "Backups.backupdb" folders to back up.
//
// Main thread only.

#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "platform/Value.h"

struct TimeMachineNode {
  std::string Path;
  bool checkState = false;
};

class AdvanceViewController : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kNoDrives = "There are no Time Machine drives";
  static constexpr const char* kNotAllowed = "Time Machine Backup is not allowed";

  // `storePath`: the exclusion settings file; `setPath`: the user's Time Machine set file;
  // `userName` "" saves nothing.
  AdvanceViewController(std::string storePath, std::string setPath, std::string userName, bool qarnAccount,
                        std::string planType, QWidget* parent = nullptr);

  ~AdvanceViewController() override;
  // The mount table the pane watches.
  static constexpr const char* kMountTable = "/proc/self/mountinfo";

  void loadPrefrences();
  void savePreferences();
  void loadTimeMachineBackupSet();
  // A volume was mounted or unmounted: the offered folders are read again.
  void mountTableChanged();
  void toggleCheckBoxSate(int row);

  const std::vector<TimeMachineNode>& rows() const { return mTimeMachineVolumes; }
  QString rowTitle(int row) const;

  // Candidate folders; by default the mounted volumes' "Backups.backupdb" folders.
  std::function<std::vector<std::string>()> timeMachineFolders;
  // "add" or "Remove" with the folder whose check changed.
  std::function<void(const std::string& object, const std::string& path)> post;

  QCheckBox* automaticSyncButtonForQarn;
  QCheckBox* automaticSyncButton;
  QSpinBox* numberOfDaysField;
  QSpinBox* percentageOfFilesField;
  QTableWidget* mTableView;
  QLabel* mDefaultLabel;
  long mPercentageOfFiles = 5;
  long mNumberOfDays = 30;

 private:
  void saveTimeMachineBackupSet();
  void addRemoveDefaultMessage();
  void reloadTable();
  QCheckBox* syncBox() const { return qarn_ ? automaticSyncButtonForQarn : automaticSyncButton; }

  std::string storePath_, setPath_, userName_, planType_;
  bool qarn_;
  std::vector<TimeMachineNode> mTimeMachineVolumes;
  // Saved folders not offered now (their volume is not mounted): kept through a save.
  std::vector<std::string> unmountedChoices_;
  bool reloading_ = false;
  int mountTable_ = -1;
};

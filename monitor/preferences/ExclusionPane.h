#pragma once
// The exclusion pane: full paths (the fixed system locations plus what the user picks) and partial
// names, kept per service user in the profile's exclusion settings file (key
// "ApplicationUserDefault"), the file the daemon's exclusion rules read at each backup.
//
// Changes are announced through `post` (object "add", "Remove" or "PartialExcludeSet"). Additions
// and removals from outside come only through addRemoveFileToExclude, called in this process: no
// other program of the session can edit the lists.
//
// Main thread only.

#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "monitor/ui/CustomControls.h"
#include "platform/Value.h"

struct SourceListNode {
  std::string name;
  long state = 1;  // 1 excluded, 0 listed only
  bool isAFile = true;
};

class ExcludeViewController : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kNewItem = "New Item";

  // `storePath`: the exclusion settings file; `userName`: the service user ("" saves nothing).
  ExcludeViewController(std::string storePath, std::string userName, QWidget* parent = nullptr);

  void loadExcludeSet();
  void saveExcludePreference();

  // Checks the row named exactly `path` (names are bytes: no wildcard, no case folding) or adds it.
  void addToExclusionList(const std::vector<std::string>& paths);
  // The chooser's answer: the chosen paths are listed, announced and saved.
  void openPanelDidEnd(const std::vector<std::string>& chosen);
  void removeFilesFromExclusionList();
  void addPartialPathToExclusionList();
  void removePartialPathFromExclusionList();
  void toggleCheckBoxState(bool partial, int row);
  void renamePartial(int row, const std::string& name);
  // The delete key: like the remove buttons, so default rows stay.
  void deleteItemFromTableView(bool partial);
  void ExcludeHiddenChanged();
  // An in-process announcement: {"add": path} or {"remove": path}.
  void addRemoveFileToExclude(const platform::Value& info);

  const std::vector<SourceListNode>& fullPathRows() const { return mExcludeFileDataSource; }
  const std::vector<SourceListNode>& partialRows() const { return partialExcludeTagValueArr; }
  bool isDefaultPath(const std::string& name) const;
  bool isDefaultPartial(const std::string& name) const;

  std::function<void(const std::string& object, const platform::Value& userInfo)> post;
  // Asks for files and folders to exclude; empty when cancelled.
  std::function<std::vector<std::string>()> choosePaths;

  KeyDownInTableView* mExcludeFilesTableView;  // delete keys run deleteItemFromTableView
  KeyDownInTableView* mPartialExcludeListTableView;
  QCheckBox* excludeCheckbox;
  QPushButton* addToExclusionListButton;
  QPushButton* removeFromExclusionListButton;
  QPushButton* addToPartialExclusionListButton;
  QPushButton* removeFromPartialExclusionListButton;

 private:
  void fetchPreferenceValuesFromFile();
  void loadExcludePreference();
  void loadPartialExcludePreference();
  void sendPartialExcludeSetToMainApp();
  void sortRows();
  void reloadTables();
  void selectionChanged();
  platform::Value readStore() const;
  int selectedRow(bool partial) const;

  std::string storePath_;
  std::string userName_;
  std::vector<std::string> mDefaultExcludeFilesArray;
  std::vector<std::string> mPartialExludeFilesArray;
  std::vector<SourceListNode> mExcludeFileDataSource;
  std::vector<SourceListNode> partialExcludeTagValueArr;
  bool reloading_ = false;
};

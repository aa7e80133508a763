#pragma once
// The sync-folder pane: the folder the sync program keeps in step for a user, and sync on or off,
// recorded in the settings files the sync program and the monitor read.
//
// Main thread only.

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>

class SyncViewController : public QWidget {
  Q_OBJECT

 public:
  // `home`: the user's home; the files come from the key table.
  explicit SyncViewController(std::string home, QWidget* parent = nullptr);

  void setUserName(std::string user) { mUserName = std::move(user); }
  void loadSyncPreference();
  // The folder chooser's answer ("" when cancelled).
  void openPanelDidEnd(const std::string& folder);
  void enableDisableSync();

  std::string syncDetailsPath() const;  // the user's sync details file
  std::string syncPlistPath() const;    // "Sync.plist", two folders above it

  // Asks for one folder; "" when cancelled.
  std::function<std::string()> chooseFolder;

  QLineEdit* sycnHomePathField;
  QCheckBox* enableDisableSyncButton;
  QPushButton* chooseButton;

 private:
  std::string home_;
  std::string mUserName;
};

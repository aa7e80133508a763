#pragma once
// The status item's image and tooltip: icon states 0-5 (0 normal or paused, 1 no change,
// 2 paused, 3 quota exceeded, 4 sync activity, 5 stop the sync animation then state 4), colour or
// monochrome images in the desktop's light or dark variant, the two sync animations, and the
// tooltip made of the backup and sync texts. Nothing is stored about the state: every change is
// recomputed from the flags here and from the files it reads at that moment (the application
// default settings, the schedule pause file, the sync-state list, the sync details).
//
// Main thread only. setStatusMenuIconForState always queues the change on the event loop, so it
// happens after the caller returns; setStatusMenuToolTipWithMessage hops to the main thread when
// called from another one.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/tray/MenuIconAnimation.h"
#include "platform/Value.h"
#include "monitor/tray/StatusItemImage.h"

class QSystemTrayIcon;

class NuberoStatusItem : public QObject {
  Q_OBJECT

 public:
  // What the status item asks of the rest of the monitor.
  struct Context {
    std::function<std::string()> accountUser;          // NuberoUsername of the last-login details
    std::function<std::string()> currentscheduleuser;  // user of the running scheduled job, "" none
    // The account user's next scheduled job: none; running (status 1); or its time text.
    struct NextSchedule {
      bool running = false;
      std::string timeText;
    };
    std::function<std::optional<NextSchedule>()> nextScheduleForAccount;
    std::function<void(const std::string& syncStatus)> syncStatusChanged;  // scheduler and status window
  };

  NuberoStatusItem(QSystemTrayIcon* tray, Context context, QObject* parent = nullptr);

  // ---- icon states ----
  void setStatusMenuIconForState(int state);
  // The change itself, at once (what the queued call runs).
  void applyIconState(int state);

  // ---- tooltip ----
  // Backup text and sync text, either absent.
  void setStatusMenuToolTipWithMessage(std::optional<std::string> backup, std::optional<std::string> sync);
  void setMenuToolTipWithMessage(std::optional<std::string> backup, std::optional<std::string> sync);
  // Sets the tooltip text as it stands (after the secrets are masked).
  void setToolTip(const std::string& text);
  QString toolTip() const;
  // Values that must never appear in the tooltip (the account's password forms, keys, tokens).
  void setSecrets(std::vector<std::string> secrets);
  // The tooltip shown for `raw`: the secrets and marked values masked, cut to kMaxToolTipLength
  // bytes. Linear in the length of `raw`.
  static constexpr std::size_t kMaxToolTipLength = 2048;
  static std::string shownText(const std::string& raw, const std::vector<std::string>& secrets);
  static std::string maskedText(const std::string& text);

  // ---- schedule pause file ----
  // The daemon writes the pause file of the running scheduled job's user (the account cannot
  // write the daemon's state folder): "pause.txt" beside the user's bandwidth file (the job
  // runner's) and in the user's own folder (the core operations'); "" without a user.
  std::string pauseFilePath() const;
  std::string operationPauseFilePath() const;
  // What the daemon last confirmed (its pause and resume answers); it stands for the files until
  // the scheduled job's user changes. Writes nothing.
  bool setPauseState(bool paused);
  // The confirmed state, or else the newer of the daemon's two pause files.
  bool isPauseFileSet() const;

  // ---- look ----
  bool isMonochrome() const;  // "MonochromeMenuIcon" of the account user's application defaults
  void setDarkModeEnabled(bool dark);
  bool isDarkModeEnabled() const { return mDarkMode; }
  // Image names of the keys in force (monochrome forms in the panel's variant).
  QString monochromeNameForKey(const std::string& key) const;
  // Builds (after the look changed, rebuilds) the two sync animations; the first sync activity
  // builds them when nothing did before.
  void buildSyncAnimations();

  StatusItemImage& image() { return mImage; }
  const StatusItemImage& image() const { return mImage; }
  MenuIconAnimation& syncMenuAnimator() { return mSyncMenuAnimator; }
  MenuIconAnimation& syncBWMenuAnimator() { return mSyncBWMenuAnimator; }

  // Fields shared with the other monitor parts.
  bool mIsQuotaExceeded = false;
  bool isMenuIconForSyncAnimating = false;
  bool mIsSyncEnabled = false;
  bool isSyncQuotaFull = false;
  bool isSchedulePaused = false;
  std::optional<std::string> nuberoDaemonTooltip;
  std::optional<std::string> syncDaemonTooltip;
  std::optional<std::string> syncDaemonPreviousToolTip;

  // Shared file readers.
  bool isSyncEnabledForAccount() const;  // the sync-state list, lower-cased account user
  static bool readBoolText(const std::string& path);  // missing or unreadable: false

 private:
  void showPausedImage(bool monochrome);
  void showNormalImage(bool monochrome);
  void applyNormalState();
  void applySyncState();
  platform::Value syncDetails() const;

  Context mContext;
  StatusItemImage mImage;
  MenuIconAnimation mSyncMenuAnimator;
  MenuIconAnimation mSyncBWMenuAnimator;
  bool mSyncAnimationsBuilt = false;
  bool mDarkMode = false;
  std::vector<std::string> mSecrets;
  std::string mToolTip;
  std::optional<bool> mConfirmedPause;
  std::string mConfirmedPauseUser;
};

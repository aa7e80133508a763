#pragma once
// The details pane under the log viewer's table: "Summary" and "Details" tabs for an ordinary
// record, "Upload", "Download", "Rename" and "Delete" tabs for a sync record. A text view shows at
// most 10,240 bytes of a log; a larger log shows its start, "... \n [Log clipped]  " and a
// "View entire log" link. Sentences of a summary link into the monitor: the exclusion
// preferences, the scheduler and the full-disk-access prompt.
//
// Links into the monitor use their own scheme, so a log path that happens to hold such a word
// still opens as the file. Main thread only.

#include <QWidget>

#include <functional>
#include <string>

class QTabWidget;
class QTextBrowser;
class QStackedWidget;
class QUrl;

class LogDetailsPane : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t kShownBytes = 10240;
  static constexpr const char* kClipped = "... \n [Log clipped]  ";
  // Internal link targets.
  static constexpr const char* kScheme = "plomar-monitor";

  explicit LogDetailsPane(QWidget* parent = nullptr);

  // Fills the tabs for the record whose details log is `logfile`.
  void manageTabView(const std::string& logfile, bool sync);
  void clear();
  bool showsSyncTabs() const;

  // A link was followed: "Preferences", "Scheduler", "FDA", or "file" with the file's path.
  using LinkHandler = std::function<void(const std::string& target, const std::string& path)>;
  void setLinkHandler(LinkHandler h) { linkHandler_ = std::move(h); }
  void followLink(const QUrl& url);

  QTabWidget* mTabView() const { return tabView_; }
  QTabWidget* mSyncTabView() const { return syncTabView_; }
  QTextBrowser* mSummaryView() const { return summaryView_; }
  QTextBrowser* mDetailView() const { return detailView_; }
  QTextBrowser* syncView(int index) const;  // 0 upload, 1 download, 2 rename, 3 delete

  // Loads `path` into `view` (cap, links).
  void loadTextView(QTextBrowser* view, const std::string& path);

 private:
  QStackedWidget* stack_;
  QTabWidget* tabView_;
  QTabWidget* syncTabView_;
  QWidget* summaryTab_;
  QTextBrowser* summaryView_;
  QTextBrowser* detailView_;
  QTextBrowser* syncViews_[4];
  LinkHandler linkHandler_;
};

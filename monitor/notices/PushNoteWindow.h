#pragma once
// The sync program's push notes: one small note at a time in the top-right corner of the main
// screen. A quota note ("You have exceeded") stays ten minutes with upgrade and close buttons;
// others stay ten seconds and close on a click. A "(Click to view)" note reveals its folder,
// a "WorkSpace" note opens its path; both only inside the user's home, since the sync program
// is an unauthenticated peer.
//
// Main thread only.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

class DisplayController_PushNote;

class DisplayWindow_PushNote : public QWidget {
  Q_OBJECT

 public:
  explicit DisplayWindow_PushNote(DisplayController_PushNote& controller);

  void setMessage(const QString& message);
  QString message() const { return messageField->text(); }
  void setDisplayPath(const std::string& path) { mFilePath = path; }
  void setClickLink(const std::string& folder) { clickLink = folder; }
  void showMessage();
  void closeNote();
  bool isClickLinkPresent() const { return clickLinkPresent_; }
  const std::string& link() const { return clickLink; }

  QLabel* appIcon;
  QLabel* messageField;
  QPushButton* closeButton;
  QPushButton* upgradeButton;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  DisplayController_PushNote& controller_;
  std::string clickLink;
  std::string mFilePath;
  bool clickLinkPresent_ = false;
};

class DisplayController_PushNote : public QObject {
  Q_OBJECT

 public:
  struct Delegate {
    std::function<void()> upgradeAccount;
    std::function<void(const std::string& url)> openUrl;        // argument list, never a shell
    std::function<void(const std::string& url)> revealInFolder;  // file manager's ShowItems
  };
  explicit DisplayController_PushNote(Delegate delegate, QObject* parent = nullptr);
  ~DisplayController_PushNote() override;

  // The folder the next note reveals; it goes to that one note only.
  void setClickableUrl(const std::string& folder) { clickableMsg_ = folder; }
  void setWorkSpacePath(const std::string& path) { mWorkspaceFilePath_ = path; }
  void displayMessage(const std::string& message);
  void close();

  DisplayWindow_PushNote* displayWindow() const { return displayWindow_; }
  const QTimer& displayWindowTimer() const { return timer_; }

  // The canonical path when it lies strictly inside the user's home, else "".
  static std::string insideHome(const std::string& path);
  void reveal(const std::string& folder);
  void openWorkspace(const std::string& path);
  void upgrade();

 private:
  Delegate delegate_;
  QPointer<DisplayWindow_PushNote> displayWindow_;
  QTimer timer_;
  std::string clickableMsg_;
  std::string mWorkspaceFilePath_;
};

// Rich text of the whole text as one link to `url` (both escaped), in blue.
QString hyperlinkFromString(const QString& textIn, const QString& url);

#pragma once
// The prompt shown when the daemon says it cannot read this user's home (the answer to
// "FDAMessage"): it explains the need, links the help page, asks the daemon to check again, and
// its skip button asks whether to go on without; going on writes the permission-denied marker the
// desktop application reads.
//
// Main thread only.

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>

class FullDiskAccessPrompt : public QWidget {
  Q_OBJECT

 public:
  struct Context {
    std::function<void()> checkAgain;                         // sends "FDAMessage"
    std::function<void(const std::string& url)> openUrl;      // the help page
    std::function<std::string()> accountUser;                 // for the marker
    std::function<void(const std::string& message, const std::string& defaultTitle, const std::string& alternateTitle,
                       std::function<void(bool)>)> ask;
  };

  explicit FullDiskAccessPrompt(Context context, QWidget* parent = nullptr);

  void presentFullDiskAccessWindow();
  void closeFullDiskAccessWindow();
  void skipFullDiskAccessBtnAction();
  void setFullDiskAccessWindowLayout(bool dark);
  static QPixmap headerImage(qreal ratio);
  static std::string helpPage();
  static std::string markerPath(const std::string& user);

  bool forcefullyClosedFDAWindow = false;
  QLabel* descriptionTextField;
  QPushButton* checkAgainBtn;
  QPushButton* learnMoreFullDiskAccessBtn;
  QPushButton* skipFullDisakAccessBtn;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Context c_;
  bool skipping_ = false;
};

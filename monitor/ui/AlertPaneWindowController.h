#pragma once
// The monitor's only alert: a title, a message, the application icon and up to three buttons,
// sized to the message and centred over the desktop application's main window. At most one is
// on screen: a new alert hides the one before it, and a modal one so replaced returns
// kClosedByNewerAlert, which is no button of either layout.
//
// Created and run on the main thread; a modal display asked from another thread blocks there
// while the main thread runs it.

#include <QDialog>
#include <QLabel>
#include <QPoint>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class AlertPaneWindowController : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDefault = 1, kAlternate = 0, kOther = -1;  // main layout
  static constexpr int kFirst = 0, kSecond = 1;                     // reverse layout
  static constexpr int kClosedByNewerAlert = -2;
  using Title = std::optional<std::string>;
  using Delegate = std::function<void(int result)>;  // non-modal results

  AlertPaneWindowController(Title defaultTitle, Title alternateTitle, Title otherTitle, Delegate delegate = {});
  // The two-button reverse layout.
  static AlertPaneWindowController* reverseAlert(Title first, Title second, Delegate delegate = {});
  ~AlertPaneWindowController() override;

  // A notice or question that never blocks the event loop: shown at once (hiding the alert before
  // it), its button's result to `delegate`; it deletes itself once answered or replaced.
  static AlertPaneWindowController* showNonModal(const std::string& message, const std::string& title,
                                                 Title defaultTitle, Title alternateTitle = std::nullopt,
                                                 Delegate delegate = {});
  // The alert on screen now; null when none is.
  static AlertPaneWindowController* shownAlert();

  // Modal: the pressed button's result; not modal: -1 at once, the result goes to the delegate.
  int displayMessage(const std::string& message, const std::string& title, bool modal);
  int showMessage(const QString& richMessage, const std::string& title, bool modal);
  int displayReverseAlertMessage(const std::string& message, const std::string& title, bool modal);

  static int calculateTotalLinesFromText(const QString& text);
  // The alert's origin over the desktop application's saved main-window frame; (0, 0) without one.
  QPoint centerToMainScreen() const;

  bool isReverse() const { return reverse_; }
  QLabel* mTitleString;
  QLabel* mMessageString;
  QLabel* mImageView;
  QPushButton* mOkButton;      // reverse: first button
  QPushButton* mCancelButton;  // reverse: second button
  QPushButton* mOtherButton;   // hidden in the reverse layout

 private:
  struct Reverse {};
  AlertPaneWindowController(Reverse, Title first, Title second, Delegate delegate);
  void build();
  struct ButtonTitle {
    QPushButton* button;
    Title title;
    bool alwaysFit;
  };
  void layoutButtons(const std::vector<ButtonTitle>& buttons);
  void resizeWindowFromTextLength(int extraLines);
  int run(const QString& message, bool rich, const std::string& title, bool modal);
  void clicked(int result);
  void replacePrevious();
  void answerOnce(int result);

  bool reverse_ = false;
  bool modal_ = false;
  bool ownsItself_ = false;
  int buttonClicked_ = kClosedByNewerAlert;
  Delegate delegate_;
};

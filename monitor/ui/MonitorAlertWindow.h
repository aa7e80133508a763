#pragma once
// The monitor's own small alert: the application's full name as title, its icon, one message and
// an OK button that closes it. Not modal: showing it never blocks the event loop.
//
// Main thread only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <string>

class MonitorAlertWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MonitorAlertWindow(QWidget* parent = nullptr);

  // displayWindowWithAlertMsg: fills the window and brings it to the front.
  void displayWindowWithAlertMsg(const std::string& message);
  void onInProgressAlertOk() { close(); }

  QLabel* titleField;
  QLabel* iconView;
  QLabel* messageField;
  QPushButton* okButton;
};

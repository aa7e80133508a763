#pragma once
// Small views of the status window: the click catcher laid over the quota text and the green
// quota bar of the message window.

#include <QWidget>

// Transparent; a pointing-hand cursor over its whole bounds; one `clicked` per mouse press.
class EventCatcherView : public QWidget {
  Q_OBJECT

 public:
  explicit EventCatcherView(QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// A rounded green bar with "%d %" centred; the part right of the value is light grey.
class ProgressView : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressView(QWidget* parent = nullptr);
  void setProgressValue(int value);
  int progressValue() const { return value_; }
  QString text() const;
  // Width of the light grey part for the current value and width.
  int greyWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int value_ = 0;
};

class QLabel;
class QPushButton;
class customBox;

// The borderless message window: logo, title, message, three sub-lines, a quota bar, the
// next-job heading and a close button; an over-quota message ("You have exceeded") is centred
// and gets an upgrade button.
class DisplayWindow : public QWidget {
  Q_OBJECT

 public:
  explicit DisplayWindow(const QRect& contentRect);
  void setTitle(const QString& title);
  void setMessage(const QString& message);
  void setSubField1Title(const QString& t);
  void setSubField2Title(const QString& t);
  void setSubField3Title(const QString& t);
  void setProgressValue(int value);
  void showMessage();

  QLabel* appIcon;
  QLabel* titleField;
  QLabel* messageField;
  QLabel* subField1Title;
  QLabel* subField2Title;
  QLabel* subField3Title;
  QLabel* nextJobField;
  ProgressView* progressView;
  customBox* lineView;  // the separator
  QPushButton* closeButton;
  QPushButton* upgradeButton;

 signals:
  void upgradeRequested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

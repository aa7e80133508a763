#pragma once
// The service's notice as the status window shows it: title, text, the left-hand picture
// (120x182) and the button picture (298x70) that opens the notice's link. Only an HTTPS link is
// opened, and through the opener the owner gives (the desktop's, never a shell).
//
// Main thread only.

#include <QLabel>
#include <QPainterPath>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>

#include "monitor/notices/ServiceNotices.h"

class ServiceNoticeWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ServiceNoticeWindow(std::function<void(const std::string& url)> opener, QWidget* parent = nullptr);

  void displayDesktopNotificationWithData(const ServiceNotices::Notice& notice);

  QLabel* titleField;
  QLabel* descField;
  QLabel* lhsImage;
  QPushButton* button;

 private:
  std::function<void(const std::string&)> opener_;
  std::string link_;
};

// The one-line transient message under the status item: one at a time, closed after 10 s. It is
// drawn as a popover: a rounded, framed bubble whose arrow at the top points at the status item.
class NBTrayPopOverController : public QLabel {
  Q_OBJECT

 public:
  // Closes any popover shown, then shows `text` near `anchor` (the tray icon's place; a null
  // rectangle: the top right of the screen).
  static NBTrayPopOverController* showPopoverMessage(const std::string& text, const QRect& anchor);
  static void closePopoverMessage();
  static NBTrayPopOverController* current();
  // The height of the arrow above the bubble.
  static constexpr int kArrowHeight = 8;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  explicit NBTrayPopOverController(const std::string& text);
  QPainterPath outline() const;
};

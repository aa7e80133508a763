/*
 * Builds a small alert window once and refills it for each message. The constructor lays out the
 * icon on the left and the title, message and button in a column beside it;
 * displayWindowWithAlertMsg then sets the texts and icon and shows the window, which the button
 * closes.
 */
#include "monitor/ui/MonitorAlertWindow.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/MonitorIcons.h"

// Qt::Window makes this a window of its own even when it has a parent.
MonitorAlertWindow::MonitorAlertWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("mBackupinprogressAlertMessageWindow");
  setMinimumWidth(380);
  auto* outer = new QHBoxLayout(this);
  iconView = new QLabel(this);
  iconView->setAlignment(Qt::AlignTop);
  outer->addWidget(iconView);
  auto* column = new QVBoxLayout;
  titleField = new QLabel(this);
  QFont bold = titleField->font();
  bold.setBold(true);
  titleField->setFont(bold);
  messageField = new QLabel(this);
  messageField->setWordWrap(true);
  // Plain text keeps Qt from reading markup in a message, so a "<" appears as written.
  messageField->setTextFormat(Qt::PlainText);
  okButton = new QPushButton("OK", this);
  okButton->setDefault(true);
  column->addWidget(titleField);
  column->addWidget(messageField, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(okButton);
  column->addLayout(buttons);
  outer->addLayout(column, 1);
  connect(okButton, &QPushButton::clicked, this, &MonitorAlertWindow::onInProgressAlertOk);
}

void MonitorAlertWindow::displayWindowWithAlertMsg(const std::string& message) {
  const QString title = QString::fromStdString(HVLocalizedString("ApplicationFullName"));
  setWindowTitle(title);
  titleField->setText(title);
  const QIcon icon = MonitorIcons::imageForKey("ApplicationIcon");
  iconView->setPixmap(icon.pixmap(QSize(40, 32)));
  messageField->setText(QString::fromStdString(message));
  show();
  // show() changes nothing for a window that is already open behind others, so it is also raised
  // and activated.
  raise();
  activateWindow();
}

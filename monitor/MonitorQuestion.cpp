#include "monitor/MonitorQuestion.h"

#include <QMessageBox>
#include <QPushButton>

#include "foundation/HVLocalizedString.h"

QMessageBox* askYesNo(const std::string& question, std::function<void()> onYes) {
  auto* box = new QMessageBox(QMessageBox::Question, QString::fromStdString(HVLocalizedString("ApplicationFullName")),
                              QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No);
  box->setObjectName("monitorQuestion");
  box->setDefaultButton(QMessageBox::Yes);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box, [onYes = std::move(onYes)](int result) {
    if (result == QMessageBox::Yes && onYes) onYes();
  });
  box->open();
  return box;
}

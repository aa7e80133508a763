/*
 * Shows a two-button message box and turns either way it can end, a button press or a close, into
 * one call of the caller's callback. Both signal handlers share a single holder for that callback,
 * and whichever runs first empties it, so the other finds nothing to call.
 */
#include "monitor/MonitorChoice.h"

#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include "foundation/HVLocalizedString.h"

QMessageBox* askChoice(const std::string& message, const std::string& defaultTitle, const std::string& alternateTitle,
                       std::function<void(bool chosenDefault)> answered) {
  auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(HVLocalizedString("ApplicationFullName")),
                              QString::fromStdString(message));
  box->setObjectName("monitorChoice");
  QPushButton* preferred = box->addButton(QString::fromStdString(defaultTitle), QMessageBox::AcceptRole);
  preferred->setObjectName("defaultButton");
  QPushButton* alternate = box->addButton(QString::fromStdString(alternateTitle), QMessageBox::RejectRole);
  alternate->setObjectName("alternateButton");
  box->setDefaultButton(preferred);
  box->setEscapeButton(alternate);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Answered once, whichever way the window goes.
  auto once = std::make_shared<std::function<void(bool)>>(std::move(answered));
  QObject::connect(box, &QMessageBox::buttonClicked, box, [box, preferred, once](QAbstractButton* b) {
    // The holder is emptied before the callback runs, so the finished signal that follows the
    // close below cannot answer a second time with false.
    if (*once) std::exchange(*once, nullptr)(b == preferred);
    box->close();
  });
  QObject::connect(box, &QMessageBox::finished, box, [once](int) {
    if (*once) std::exchange(*once, nullptr)(false);
  });
  box->open();
  return box;
}

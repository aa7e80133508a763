#include "monitor/report/MonitorErrorReport.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "logging/HVLogger.h"
#include "monitor/scheduler/ScheduleAccountFiles.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace monitor::errorreport {

namespace text = platform::text;

std::string buildReport(const std::string& userName, const std::string& email, const std::string& phone,
                        const std::string& ticket, const std::string& message, const std::string& gatewayIp) {
  ::errorreport::Request r;
  r.kind = ::errorreport::Kind::kDialog;
  r.userName = userName;
  r.email = email;
  r.phone = phone;
  r.ticket = ticket;
  r.message = message;
  r.gatewayIp = gatewayIp;
  r.home = platform::hostpaths::processHome();
  return ::errorreport::buildReport(r);
}

std::string formBody(const std::string& ticket, const std::string& report, const std::string& email) {
  return ::errorreport::formBody(HVLocalizedString("SupportEmailAddress"),
                                 ::errorreport::subjectFor(HVLocalizedString("ApplicationFullName"), ticket), report, email);
}

bool isSuccessReply(long status, const std::string& body) {
  std::string lower = body;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return status == 200 && lower.find("success") != std::string::npos && lower.find("unsuccess") == std::string::npos;
}

bool post(const std::string& body) {
  URLRequest request(HVLocalizedString("NotifyEmailWebHost") + kScriptPath);
  request.HTTPMethod = "POST";
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.HTTPBody = body;
  // Sent again (twice at most) when no answer came.
  URLConnection connection(request);
  connection.setShouldRetry(true);
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
  return reply && response && isSuccessReply(response->statusCode, *reply);
}

}  // namespace monitor::errorreport

namespace er = monitor::errorreport;

ErrorReportWindow::ErrorReportWindow(Context context, QWidget* parent)
    : QDialog(parent), context_(std::move(context)), alive_(std::make_shared<bool>(true)) {
  setWindowTitle(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + tr(" error report"));
  auto* form = new QFormLayout(this);
  halvernUserNameField = new QLineEdit(this);
  halvernUserNameField->setReadOnly(true);
  userEmailIdField = new QLineEdit(this);
  userContactNumberField = new QLineEdit(this);
  troubleTicketNumberField = new QLineEdit(this);
  subjectField = new QLineEdit(this);
  subjectField->setReadOnly(true);
  messageTextArea = new QPlainTextEdit(this);
  mSendErrorReportBtn = new QPushButton(tr("Send"), this);
  helpButton = new QPushButton(tr("Help"), this);
  connect(helpButton, &QPushButton::clicked, this, [this] {
    if (context_.openUrl) context_.openUrl(helpUrl());
  });
  progress = new QLabel(this);
  progress->hide();
  form->addRow(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + tr(" username"), halvernUserNameField);
  form->addRow(tr("E-mail address"), userEmailIdField);
  form->addRow(tr("Contact number"), userContactNumberField);
  form->addRow(tr("Ticket number"), troubleTicketNumberField);
  form->addRow(tr("Subject"), subjectField);
  form->addRow(tr("Message"), messageTextArea);
  form->addRow(progress, mSendErrorReportBtn);
  form->addRow(nullptr, helpButton);
  connect(mSendErrorReportBtn, &QPushButton::clicked, this, &ErrorReportWindow::sendErrorReport);
}

ErrorReportWindow::~ErrorReportWindow() { *alive_ = false; }

std::string ErrorReportWindow::helpUrl() const {
  return ::errorreport::helpUrl(DeploymentSettings::stringValue(HVUtility::kDeploymentPublicWebSiteKey).value_or(""),
                                HVUtility::isThinClient());
}

bool ErrorReportWindow::showErrorReport() {
  mSendErrorReportBtn->setEnabled(!sending_);
  if (isVisible()) return true;
  const std::string user = context_.signedInUser ? context_.signedInUser() : "";
  const std::string app = HVLocalizedString("ApplicationFullName");
  if (user.empty()) {
    if (context_.alert) context_.alert("Please login to " + app + " to send the error report");
    return false;
  }
  halvernUserNameField->setText(QString::fromStdString(user));
  for (QLineEdit* f : {userEmailIdField, userContactNumberField, troubleTicketNumberField}) f->clear();
  subjectField->setText(QString::fromStdString(app + " user feedback"));
  messageTextArea->clear();
  progress->hide();
  show();
  raise();
  return true;
}

void ErrorReportWindow::sendErrorReport() {
  if (sending_) return;
  const std::string email = userEmailIdField->text().trimmed().toStdString();
  for (const std::string& a : {::errorreport::emailAlert(email), ::errorreport::messageAlert(messageTextArea->toPlainText().toStdString())})
    if (!a.empty()) {
      if (context_.alert) context_.alert(a);
      return;
    }
  struct Fields {
    std::string userName, email, phone, ticket, message;
  } f{halvernUserNameField->text().toStdString(), email, userContactNumberField->text().toStdString(),
      troubleTicketNumberField->text().trimmed().toStdString(), messageTextArea->toPlainText().toStdString()};
  sending_ = true;
  mSendErrorReportBtn->setEnabled(false);
  progress->setText(tr("Sending..."));
  progress->show();
  QPointer<ErrorReportWindow> self(this);
  std::shared_ptr<bool> alive = alive_;
  // The logs are read off the main thread too.
  std::thread([self, alive, f] {
    const std::string address = er::getRemotePublicIPAddress();
    bool sent = false;
    if (DomainResponseHandler::isValidResponse()) {
      sent = er::post(er::formBody(f.ticket, er::buildReport(f.userName, f.email, f.phone, f.ticket, f.message, address), f.email));
    } else {
      HVLogger::logMonitorTrace("Proxy failure:Send error report failed in schedular controller");
    }
    QMetaObject::invokeMethod(qApp, [self, alive, sent] {
      if (*alive && self) self->done(sent);
    }, Qt::QueuedConnection);
  }).detach();
}

void ErrorReportWindow::done(bool sent) {
  sending_ = false;
  progress->hide();
  if (sent) {
    if (context_.alert) context_.alert("Report sent successfully");
    hide();
  } else {
    if (context_.alert) context_.alert("Report couldn't be sent successfully.Try again");
    mSendErrorReportBtn->setEnabled(true);
  }
  emit finished(sent);
}

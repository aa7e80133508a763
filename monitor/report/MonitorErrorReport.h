#pragma once
// The error report to the service's support: the dialog (ErrorReportWindow) takes an e-mail
// address, a phone number, a ticket number and a message; logging's one report builder adds the
// machine, the account and the scrubbed tails of the trace and session logs, and the form is
// posted to the notify script over verified HTTPS. The dashboard's request is answered by the
// daemon with the same builder. Every form value is percent-escaped, so nothing typed (a ticket
// number "&EMAIL=...", a "+" or "%" in a log) can add or change a field. No password or key is
// part of the report. "Sent" is shown only when the script answers 200 with a body that says
// "success".
//
// The builders are pure; the dialog runs on the main thread and posts from a thread of its own.

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "logging/ErrorReportText.h"
#include "platform/Value.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class URLConnection;

namespace monitor::errorreport {

using ::errorreport::kAddressScriptPath;
using ::errorreport::kLogTailUnits;
using ::errorreport::kScriptPath;

// The dialog's report for `fields` (logging's one builder, Kind::kDialog).
std::string buildReport(const std::string& userName, const std::string& email, const std::string& phone,
                        const std::string& ticket, const std::string& message, const std::string& gatewayIp);
// The form for the key table's support mailbox.
std::string formBody(const std::string& ticket, const std::string& report, const std::string& email);
bool isSuccessReply(long status, const std::string& body);
// The public address the service sees ("remoteIp" of the address script's JSON reply); "" when
// nobody is signed in, on failure, or when the answer is no address.
std::string getRemotePublicIPAddress();
// Posts `body` to the notify script of the key table's web host; true when it was sent.
bool post(const std::string& body);

}  // namespace monitor::errorreport

class ErrorReportWindow : public QDialog {
  Q_OBJECT

 public:
  struct Context {
    std::function<void(const std::string& text)> alert;
    std::function<std::string()> signedInUser;  // "" when nobody is signed in
    std::function<void(const std::string& url)> openUrl;
  };
  explicit ErrorReportWindow(Context context, QWidget* parent = nullptr);
  ~ErrorReportWindow() override;

  // Empties the fields for the signed-in user and shows the dialog; false (and an alert) when
  // nobody is signed in.
  bool showErrorReport();
  // The Send button: checks the fields and posts in the background.
  void sendErrorReport();
  // The help button: the error report's help page on the service's web site.
  std::string helpUrl() const;
  bool isSending() const { return sending_; }

  QLineEdit* halvernUserNameField;
  QLineEdit* userEmailIdField;
  QLineEdit* userContactNumberField;
  QLineEdit* troubleTicketNumberField;
  QLineEdit* subjectField;
  QPlainTextEdit* messageTextArea;
  QPushButton* mSendErrorReportBtn;
  QPushButton* helpButton;
  QLabel* progress;

 signals:
  void finished(bool sent);

 private:
  void done(bool sent);

  Context context_;
  bool sending_ = false;
  std::shared_ptr<bool> alive_;
};

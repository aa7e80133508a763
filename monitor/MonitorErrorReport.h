#pragma once
// The error report to the service's support: the dialog (ErrorReportWindow) takes an e-mail
// address, a phone number, a ticket number and a message; the report adds the machine, the
// account and the tails of the trace and session logs, and is posted as a form to the notify
// script over verified HTTPS. Every form value is percent-escaped, so nothing typed (a ticket
// number "&EMAIL=...", a "+" or "%" in a log) can add or change a field. No password or key is
// part of the report. "Sent" is shown only when the script answers 200 with a body that says
// "success".
//
// The builders are pure; the dialog runs on the main thread and posts from a thread of its own.

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "platform/Value.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class URLConnection;

namespace monitor::errorreport {

inline constexpr std::size_t kLogTailUnits = 13312;  // UTF-16 units
inline constexpr const char* kScriptPath = "/cgi-bin/Notify_unicode";
inline constexpr const char* kAddressScriptPath = "/nubero/app/getRemoteIP";

struct Fields {
  std::string userName, email, phone, ticket, message;
};
struct Log {
  std::string header, path;
};

// The last kLogTailUnits UTF-16 units of `bytes`; "" when they are not UTF-8.
std::string logTail(const std::string& bytes);
// The eleven log sections in the dialog's order (remote: Enumeration first, Session second).
std::vector<Log> logSections(bool remote);
std::string buildReport(const Fields& fields, const std::string& gatewayIp, bool remote);
std::string subjectFor(const std::string& ticket);
// "EMAIL=..&SUBJECT=..&CONTENT=..&user_email=..", every value escaped.
std::string formBody(const std::string& subject, const std::string& report, const std::string& email);
bool isSuccessReply(long status, const std::string& body);
// The public address the service sees ("remoteIp" of the address script's JSON reply); "" when
// nobody is signed in, on failure, or when the answer is no address.
std::string getRemotePublicIPAddress();
// The quota and sync lines of `user` (remote: in plain megabytes).
std::string accountSection(const std::string& user, bool remote);
// The "App Settings" block of `user`; "" when the settings hold no entry for the user.
std::string appSettingsSection(const std::string& user);
// The sync program's own logs, each followed by `separator`.
std::string syncProgramLogs(const std::string& separator);
// The stored proxy credentials for the connection, when proxy authentication is on.
void applyProxy(URLConnection& connection);
// Posts `body` to the notify script of the key table's web host; true when it was sent.
bool post(const std::string& body);
// The dashboard's request ("email", "userName", "cno", "tno", "msg"): the remote report, posted
// with no dialog; nothing for an invalid "email". True when it was sent.
bool sendErrorReportServer(const platform::Value& request);

}  // namespace monitor::errorreport

class ErrorReportWindow : public QDialog {
  Q_OBJECT

 public:
  struct Context {
    std::function<void(const std::string& text)> alert;
    std::function<std::string()> signedInUser;  // "" when nobody is signed in
  };
  explicit ErrorReportWindow(Context context, QWidget* parent = nullptr);
  ~ErrorReportWindow() override;

  // Empties the fields for the signed-in user and shows the dialog; false (and an alert) when
  // nobody is signed in.
  bool showErrorReport();
  // The Send button: checks the fields and posts in the background.
  void sendErrorReport();
  bool isSending() const { return sending_; }

  QLineEdit* halvernUserNameField;
  QLineEdit* userEmailIdField;
  QLineEdit* userContactNumberField;
  QLineEdit* troubleTicketNumberField;
  QLineEdit* subjectField;
  QPlainTextEdit* messageTextArea;
  QPushButton* mSendErrorReportBtn;
  QLabel* progress;

 signals:
  void finished(bool sent);

 private:
  void done(bool sent);

  Context context_;
  bool sending_ = false;
  std::shared_ptr<bool> alive_;
};

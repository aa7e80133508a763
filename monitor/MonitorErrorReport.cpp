/*
 * Collects machine facts, account data and log tails into one text, wraps it in an escaped
 * four-field form and posts it. The dialog and sendErrorReportServer share this path: the dialog
 * runs it on a detached thread with remote false, the other runs it in its caller's thread with
 * remote true. Both ask DomainResponseHandler first, because post does not ask for itself. The
 * thread hands its result back through the application's event queue to done, so the widgets and
 * sending_ stay on the dialog's thread.
 */
#include "monitor/MonitorErrorReport.h"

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

#include "foundation/DomainResponseHandler.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/URLConnection.h"
#include "logging/HVLogger.h"
#include "monitor/ScheduleAccountFiles.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace monitor::errorreport {

namespace text = platform::text;

namespace {

std::string escaped(const std::string& v) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }

// Checks lead and continuation bytes only, which is enough for logTail to step back over whole
// characters.
bool isUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes announced by the lead byte: 0xC3 >> 5 is 6, so one follows. The
    // value 4 marks a byte that cannot start a character, such as 0xFF or a stray continuation
    // byte.
    const std::size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // Rejects a sequence that runs past the end, before the loop below indexes into it. For "ok"
    // followed by a lone 0xC3, i is 2 and more is 1, and 3 >= 3 fails the text. The extra 1 keeps
    // a plain ASCII byte from ever tripping the test.
    if (more == 4 || i + more >= s.size() + (more == 0 ? 1 : 0)) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += more + 1;
  }
  return true;
}

// Looks up one key of the os-release file; a missing file or key gives "", which leaves the report
// line blank instead of stopping the report.
std::string osFact(const std::string& key) {
  const std::string release = platform::fileio::readFile(HVUtility::machineSources().osReleasePath).value_or("");
  for (const std::string& line : text::split(release, "\n")) {
    // The match is anchored at the line start and includes the "=", so asking for NAME does not
    // pick up PRETTY_NAME.
    if (!text::startsWith(line, key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    // Strips one pair of surrounding quotes. The size check keeps a lone quote character from
    // counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

platform::Value bundleInfo() {
  return platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist").value_or(platform::Value::dictionary());
}

}  // namespace

// Works backwards from the end, so the cost of the walk depends on the limit and not on the log's
// size. Text that fits is returned whole.
std::string logTail(const std::string& bytes) {
  if (!isUtf8(bytes)) return "";
  // Walk back over code points, counting UTF-16 units (4-byte sequences count two).
  std::size_t units = 0, start = bytes.size();
  while (start > 0) {
    std::size_t lead = start - 1;
    while (lead > 0 && (static_cast<unsigned char>(bytes[lead]) >> 6) == 2) --lead;
    const std::size_t width = (static_cast<unsigned char>(bytes[lead]) >> 3) == 30 ? 2 : 1;
    // Stops before a character that would pass the limit, so a four-byte one is dropped whole:
    // with 13311 units taken, its two would make 13313, and the tail stays one unit short.
    if (units + width > kLogTailUnits) break;
    units += width;
    start = lead;
  }
  return bytes.substr(start);
}

std::vector<Log> logSections(bool remote) {
  std::vector<Log> logs = {
      {"-------------- Daemon Session Log ----------\n", "ScheduledBackupLog"},
      {"-------------- Enumeration Trace Log ----------\n", "DeduplicationTraceFilePath"},
      {"-------------- Interactive Trace Log ----------\n", "InteractiveTraceFilePath"},
      {"-------------- Backup Log ----------\n", "OperationTraceFilePath"},
      {"-------------- AppInterface Trace Log ----------\n", "AppInterfaceTraceFilePath"},
      {"-------------- Daemon Trace Log ----------\n", "DaemonTraceFilePath"},
      {"-------------- Schedule Trace Log ----------\n", "ScheduleTraceFilePath"},
      {"-------------- Monitor Trace Log ----------\n", "MonitorTraceFilePath"},
      {"-------------- Remote Trace Log ----------\n", "RemoteTraceFile"},
      {"-------------- Interactive Session Log ----------\n", "InteractiveSessionLog"},
      {"-------------- Sync Daemon Trace Log ----------\n", "SyncDaemonTraceLogFilePath"},
  };
  // Relies on the session log and the enumeration log being the first two entries; reordering the
  // list above changes what the remote report swaps.
  if (remote) std::swap(logs[0], logs[1]);
  for (Log& l : logs) {
    std::string value = HVLocalizedString(l.path);
    // Only table values with a placeholder are formatted with the home folder; the rest are used
    // as they are.
    if (value.find("%@") != std::string::npos) value = text::format(value, {platform::hostpaths::processHome()});
    l.path = text::standardizePath(value);
  }
  return logs;
}

// Assembles the report in a fixed order. A remote report leaves out the gateway line, the "[L]"
// mark and the app settings, so gatewayIp is ignored for it.
std::string buildReport(const Fields& f, const std::string& gatewayIp, bool remote) {
  const std::string app = HVLocalizedString("ApplicationFullName");
  std::string upper = app;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const platform::Value info = bundleInfo();
  // Zero-initialised, so the architecture reads as an empty string if uname fails.
  struct utsname uts {};
  ::uname(&uts);
  std::string r = "<<< USER FEEDBACK FROM " + upper + " version " + info["CFBundleVersion"].toString() + " >>>\n";
  r += "User's Operating System: " + osFact("NAME") + " \n";
  r += "OS Version: " + osFact("VERSION_ID") + "\n";
  r += "Computer Name: " + HVUtility::currentMachineName() + "\n";
  r += "System Architecture: " + std::string(uts.machine) + "\n";
  if (!remote) r += "Gateway IP: " + gatewayIp + "\n";
  // The user name and e-mail address are escaped here and again with the whole report in formBody,
  // so one form decoding still shows them in escaped form. Phone, ticket and message are escaped
  // only in formBody.
  r += app + " Username: " + escaped(f.userName) + (remote ? "" : "[L]") + " \n";
  r += accountSection(f.userName, remote);
  r += "User's e-mail address: (" + escaped(f.email) + ") \n";
  r += "User's Contact Phone Number: (" + f.phone + ") \n";
  r += "TroubleTicketNumber(if any) : (" + f.ticket + ") \n";
  r += "\nUser 's technical issues/comments/suggestions:\n\n" + f.message + "\n";
  for (const Log& l : logSections(remote)) {
    // A log that cannot be read still gets its header, followed by an empty body.
    const std::string bytes = platform::safefile::readFile(l.path).value_or("");
    r += l.header + "\n" + logTail(bytes) + "\n\n";
  }
  const std::string separator = std::string(96, '*') + "\n";
  if (!remote) r += appSettingsSection(f.userName);
  r += HVUtility::machineDetails() + "\n\n\n" + separator;
  r += syncProgramLogs(separator);
  r += "Release Date : " + info["ReleaseDate"].toString() + "\n" + separator;
  return r;
}

std::string subjectFor(const std::string& ticket) {
  const std::string app = HVLocalizedString("ApplicationFullName");
  return ticket.empty() ? app + " Mac error report" : app + " Mac error report [#" + ticket + "]";
}

std::string formBody(const std::string& subject, const std::string& report, const std::string& email) {
  return "EMAIL=" + escaped(HVLocalizedString("SupportEmailAddress")) + "&SUBJECT=" + escaped(subject) +
         "&CONTENT=" + escaped(report) + "&user_email=" + escaped(email);
}

// The word is searched for in any letter case. "unsuccessful" contains "success" too, which is why
// the longer match has to be excluded separately.
bool isSuccessReply(long status, const std::string& body) {
  std::string lower = body;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return status == 200 && lower.find("success") != std::string::npos && lower.find("unsuccess") == std::string::npos;
}

// Blocks until the exchange ends, so the dialog calls it from its worker thread. The body must
// already be escaped by formBody.
bool post(const std::string& body) {
  URLRequest request(HVLocalizedString("NotifyEmailWebHost") + kScriptPath);
  request.HTTPMethod = "POST";
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.HTTPBody = body;
  // Sent again (twice at most) when no answer came.
  URLConnection connection(request);
  connection.setShouldRetry(true);
  applyProxy(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
  // Without both a reply and a response there is no status to judge, and the result is false.
  return reply && response && isSuccessReply(response->statusCode, *reply);
}

// Runs in the calling thread and reports failure only through its result; no alert is shown.
bool sendErrorReportServer(const platform::Value& request) {
  const std::string email = request["email"].toString();
  if (!monitor::isValidEmail(email)) return false;
  if (!DomainResponseHandler::isValidResponse()) {
    HVLogger::logMonitorTrace("Proxy failure:Send error report to server failed in schedular controller");
    return false;
  }
  const Fields f{request["userName"].toString(), email, request["cno"].toString(), request["tno"].toString(),
                 request["msg"].toString()};
  // The empty gateway address never reaches the text, because the remote form skips that line.
  return post(formBody(subjectFor(f.ticket), buildReport(f, "", true), f.email));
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
  progress = new QLabel(this);
  progress->hide();
  form->addRow(QString::fromStdString(HVLocalizedString("ApplicationFullName")) + tr(" username"), halvernUserNameField);
  form->addRow(tr("E-mail address"), userEmailIdField);
  form->addRow(tr("Contact number"), userContactNumberField);
  form->addRow(tr("Ticket number"), troubleTicketNumberField);
  form->addRow(tr("Subject"), subjectField);
  form->addRow(tr("Message"), messageTextArea);
  form->addRow(progress, mSendErrorReportBtn);
  connect(mSendErrorReportBtn, &QPushButton::clicked, this, &ErrorReportWindow::sendErrorReport);
}

// A queued result may still be waiting when the dialog goes; the cleared flag makes it skip done.
ErrorReportWindow::~ErrorReportWindow() { *alive_ = false; }

// Opening an already visible dialog keeps what the user has typed; the fields are emptied only
// when it was hidden.
bool ErrorReportWindow::showErrorReport() {
  // A successful send leaves the button disabled, so it is enabled again here, unless an earlier
  // report is still on its way.
  mSendErrorReportBtn->setEnabled(!sending_);
  if (isVisible()) return true;
  // An unset signedInUser callback counts as nobody signed in.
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

// Each check that fails alerts and returns before sending_ is set, so the user can correct the
// field and press Send again.
void ErrorReportWindow::sendErrorReport() {
  if (sending_) return;
  const std::string email = userEmailIdField->text().trimmed().toStdString();
  if (!monitor::isValidEmail(email)) {
    if (context_.alert) context_.alert(email.empty() ? "Enter an email address " : "Provide a valid email address");
    return;
  }
  if (messageTextArea->toPlainText().trimmed().isEmpty()) {
    if (context_.alert) context_.alert("Enter your feedback/query.");
    return;
  }
  // The field values are copied here because the worker thread must not touch widgets.
  er::Fields f{halvernUserNameField->text().toStdString(), email, userContactNumberField->text().toStdString(),
               troubleTicketNumberField->text().trimmed().toStdString(), messageTextArea->toPlainText().toStdString()};
  sending_ = true;
  mSendErrorReportBtn->setEnabled(false);
  progress->setText(tr("Sending..."));
  progress->show();
  QPointer<ErrorReportWindow> self(this);
  std::shared_ptr<bool> alive = alive_;
  // The logs are read off the main thread too.
  std::thread([self, alive, f] {
    // Fetched before the gate check below, but the look-up asks the gate itself. A failed look-up
    // gives "", and the report goes out with a blank gateway line.
    const std::string address = er::getRemotePublicIPAddress();
    bool sent = false;
    if (DomainResponseHandler::isValidResponse()) {
      sent = er::post(er::formBody(er::subjectFor(f.ticket), er::buildReport(f, address, false), f.email));
    } else {
      HVLogger::logMonitorTrace("Proxy failure:Send error report failed in schedular controller");
    }
    // Queued on the application object, so the lambda runs in the main thread's event loop and not
    // in the worker. The target is not the dialog, which may be gone by then; the two captured
    // guards are checked on arrival.
    QMetaObject::invokeMethod(qApp, [self, alive, sent] {
      if (*alive && self) self->done(sent);
    }, Qt::QueuedConnection);
  }).detach();
}

// Takes a bool and so does not override QDialog::done(int): closing the dialog by key or window
// button does not come through here.
void ErrorReportWindow::done(bool sent) {
  sending_ = false;
  progress->hide();
  if (sent) {
    if (context_.alert) context_.alert("Report sent successfully");
    hide();
  } else {
    if (context_.alert) context_.alert("Report couldn't be sent successfully.Try again");
    // After a failure the dialog stays open with its fields filled, ready for another try.
    mSendErrorReportBtn->setEnabled(true);
  }
  // Emitted last, so a listener already sees isSending() as false and the window in its final
  // state.
  emit finished(sent);
}

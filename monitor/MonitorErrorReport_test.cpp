/*
 * Exercises the error report from text trimming up to the posted form, against a local HTTPS
 * server that replies from a script. The fixture points the notify host at that server and drives
 * the real dialog, so a test covers field checks, the worker thread and the return to the event
 * loop. Expectations are then read from the captured requests and the recorded alerts.
 */
#include "monitor/MonitorErrorReport.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "foundation/HVLocalizedString.h"
#include "foundation/URLTransfer.h"
#include "monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"

namespace {

namespace er = monitor::errorreport;

TEST(ErrorReportText, LogTailsKeepTheLastUnitsAndDropTextThatIsNotUtf8) {
  const std::string exact(er::kLogTailUnits, 'a');
  EXPECT_EQ(er::logTail(exact), exact);
  // Makes 20000 bytes, of which the leading 6688 'b' characters have to go.
  const std::string longer = std::string(20000 - er::kLogTailUnits, 'b') + exact;
  EXPECT_EQ(er::logTail(longer), exact);
  // A character outside the basic plane counts two units and is never cut in half.
  const std::string wide = "\xF0\x9F\x98\x80";
  // The 'c' run takes 13311 units; the two of the wide character would make 13313, so it is left
  // out and the tail ends up one unit short.
  const std::string tail = er::logTail(wide + std::string(er::kLogTailUnits - 1, 'c'));
  EXPECT_EQ(tail, std::string(er::kLogTailUnits - 1, 'c'));
  // With one 'c' fewer, 13310 + 2 is exactly 13312 and the wide character stays whole.
  EXPECT_EQ(er::logTail(wide + std::string(er::kLogTailUnits - 2, 'c')).substr(0, 4), wide);
  // A lead byte at the end with its continuation missing empties the whole tail, just as a byte
  // that can start no character does in the next line.
  EXPECT_EQ(er::logTail("ok\xC3"), "");
  EXPECT_EQ(er::logTail("bad \xFF byte"), "");
  EXPECT_EQ(er::logTail("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Sets up the key table, a trace file and the server, and collects every alert text in alerts in
// place of a message box.
class ErrorReportPost : public ::testing::Test {
 protected:
  ErrorReportPost() {
    files.table().set("NotifyEmailWebHost", server.url(""));
    URLTransfer::setExtraCABundleFile(server.caFile());
    // The trace holds "=", "&", "+" and "%", the characters that would break a form field if they
    // were not escaped.
    files.write(files.path("InteractiveTraceFilePath"), "trace with a=b&c + 100% done\n");
  }
  // The extra CA file is set through a static call and would outlive the fixture, so it is taken
  // back here.
  ~ErrorReportPost() override { URLTransfer::setExtraCABundleFile(std::nullopt); }

  // Fills and sends the dialog; true when it said "sent".
  bool send(ErrorReportWindow& w, const std::string& email, const std::string& ticket, const std::string& message) {
    w.userEmailIdField->setText(QString::fromStdString(email));
    w.troubleTicketNumberField->setText(QString::fromStdString(ticket));
    w.messageTextArea->setPlainText(QString::fromStdString(message));
    QSignalSpy finished(&w, &ErrorReportWindow::finished);
    w.sendErrorReport();
    // Refused input never starts a send. An accepted one still reads as sending here even if the
    // worker is already done, because its result waits in the event queue.
    if (!w.isSending()) return false;
    // wait runs the event loop, which delivers that queued result. The loop gives up after 600
    // waits of 100 ms, about a minute.
    for (int i = 0; i < 600 && finished.isEmpty(); ++i) finished.wait(100);
    return !finished.isEmpty() && finished.front().front().toBool();
  }

  monitortest::MonitorFiles files;
  plomartest::FixtureHttpsServer server;
  std::vector<std::string> alerts;
  ErrorReportWindow::Context context{[this](const std::string& t) { alerts.push_back(t); }, [] { return std::string("svc"); }};
};

TEST_F(ErrorReportPost, EveryFieldIsEscapedSoATicketCannotAddFieldsAndNoPasswordIsSent) {
  // Puts a recognisable password on disk, so that its absence from the request can be checked at
  // the end.
  files.write(files.path("LastUserLoginDetailsFilePath", {files.home()}), "<plist><dict><key>EPassword</key><string>s3cret-pass</string></dict></plist>");
  server.script(er::kScriptPath, {plomartest::FixtureReply::withStatus(200, "success")});
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  monitortest::saveScreenshot(w, "error-report-dialog");
  ASSERT_TRUE(send(w, "a+b@example.com", "7&EMAIL=evil@example.com&CONTENT=x", "It fails: a=b&c +50%"));
  EXPECT_EQ(alerts.back(), "Report sent successfully");
  EXPECT_FALSE(w.isVisible());
  const std::vector<plomartest::CapturedRequest> posted = server.requests(er::kScriptPath);
  ASSERT_EQ(posted.size(), 1u);
  const plomartest::CapturedRequest& r = posted[0];
  EXPECT_EQ(r.method, "POST");
  // The ticket carries its own "&EMAIL=" and "&CONTENT=" text; four fields, with the original
  // values below, show that it stayed inside the subject.
  EXPECT_EQ(r.form.size(), 4u);
  EXPECT_EQ(r.form.at("EMAIL"), HVLocalizedString("SupportEmailAddress"));
  EXPECT_EQ(r.form.at("SUBJECT"), "Plomar Mac error report [#7&EMAIL=evil@example.com&CONTENT=x]");
  EXPECT_EQ(r.form.at("user_email"), "a+b@example.com");
  const std::string& content = r.form.at("CONTENT");
  EXPECT_NE(content.find("It fails: a=b&c +50%\n"), std::string::npos);
  EXPECT_NE(content.find("trace with a=b&c + 100% done"), std::string::npos);
  // The address is escaped once inside the report and once more as form data, so a single decoding
  // leaves this escaped text.
  EXPECT_NE(content.find("User's e-mail address: (a%2Bb%40example.com)"), std::string::npos);
  EXPECT_NE(r.body.find("a%3Db%26c"), std::string::npos);
  // Looks in the raw body as well as in the decoded content below.
  EXPECT_EQ(r.body.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(content.find("s3cret-pass"), std::string::npos);
}

TEST_F(ErrorReportPost, OnlyTheServersSuccessAnswerCountsAsSent) {
  struct Case {
    plomartest::FixtureReply reply;
    bool sent;
  };
  // In turn: the right status without the word, the word with the wrong status, a word that merely
  // contains it, no answer at all, and a capitalised match. The one success comes last, as it
  // hides the dialog.
  const std::vector<Case> cases = {
      {plomartest::FixtureReply::withStatus(200, "Mail could not be queued"), false},
      {plomartest::FixtureReply::withStatus(500, "success"), false},
      {plomartest::FixtureReply::withStatus(200, "unsuccessful"), false},
      {plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer), false},
      {plomartest::FixtureReply::withStatus(200, "Success"), true},
  };
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  for (const Case& c : cases) {
    server.script(er::kScriptPath, {c.reply});
    alerts.clear();
    EXPECT_EQ(send(w, "a@example.com", "", "help"), c.sent) << c.reply.body;
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back(), c.sent ? "Report sent successfully" : "Report couldn't be sent successfully.Try again");
    // After a failure the button is usable again; after a success it stays disabled until the
    // dialog is next shown.
    EXPECT_EQ(w.mSendErrorReportBtn->isEnabled(), !c.sent);
  }
}

TEST_F(ErrorReportPost, BadInputIsRefusedBeforeAnythingIsSent) {
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  struct Case {
    const char* email;
    const char* message;
    const char* alert;
  };
  for (const Case& c : std::vector<Case>{{"", "help", "Enter an email address "},
                                         {"a@b", "help", "Provide a valid email address"},
                                         {"a@example.com", " \n\t", "Enter your feedback/query."}}) {
    // Covers an empty address, a malformed one, and a message of nothing but whitespace, which is
    // trimmed before the check.
    EXPECT_FALSE(send(w, c.email, "", c.message));
    EXPECT_EQ(alerts.back(), c.alert);
  }
  // Counted after all the refusals, so none of them may have reached the server.
  EXPECT_EQ(server.requestCount(er::kScriptPath), 0u);
  ErrorReportWindow nobody({context.alert, [] { return std::string(); }});
  EXPECT_FALSE(nobody.showErrorReport());
  EXPECT_EQ(alerts.back(), "Please login to Plomar to send the error report");
}

TEST_F(ErrorReportPost, TheDashboardsRequestPostsTheRemoteOrderAndAnInvalidAddressSendsNothing) {
  server.script(er::kScriptPath, {plomartest::FixtureReply::withStatus(200, "success")});
  using platform::Value;
  // The invalid address is turned away before a report is built, hence the count of 0 below.
  EXPECT_FALSE(er::sendErrorReportServer(Value::dictionary({{"email", "nope"}, {"msg", "x"}})));
  EXPECT_EQ(server.requestCount(er::kScriptPath), 0u);
  ASSERT_TRUE(er::sendErrorReportServer(Value::dictionary(
      {{"email", "d@example.com"}, {"userName", "svc"}, {"cno", "555"}, {"tno", "42&x=y"}, {"msg", "from the dashboard"}})));
  const plomartest::CapturedRequest r = server.requests(er::kScriptPath).at(0);
  EXPECT_EQ(r.form.at("SUBJECT"), "Plomar Mac error report [#42&x=y]");
  const std::string& content = r.form.at("CONTENT");
  const std::size_t enumeration = content.find("Enumeration Trace Log"), session = content.find("Daemon Session Log");
  ASSERT_NE(enumeration, std::string::npos);
  ASSERT_NE(session, std::string::npos);
  // The remote order swaps the first two log sections, so enumeration has to come before the
  // session log.
  EXPECT_LT(enumeration, session);
  EXPECT_EQ(content.find("Gateway IP"), std::string::npos);
  EXPECT_NE(content.find("User's Contact Phone Number: (555)"), std::string::npos);
}

}  // namespace

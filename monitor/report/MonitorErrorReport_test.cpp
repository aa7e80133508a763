/*
 * Tests the error report at two levels: plain tests call the report builder directly, and the
 * ErrorReportPost fixture drives a real dialog against a local HTTPS server whose captured
 * requests are then inspected. MonitorFiles supplies the files that builder and dialog read, and
 * the string table's web host entries are pointed at the server, so a test first writes files and
 * scripts replies, then sends. The scripted reply decides the outcome; the finished signal, the
 * recorded alerts and the posted form show what the dialog made of it. Tests with a proxy must
 * write its settings before the send or look-up that reads them.
 */
#include "monitor/report/MonitorErrorReport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLTransfer.h"
#include "logging/ErrorReportText.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TinyProxy.h"

namespace {

namespace er = monitor::errorreport;
namespace builder = ::errorreport;

// The limit counts UTF-16 units, while the strings here are UTF-8 bytes, so the cases with letters
// of several bytes show which of the two is counted. Text that does not decode gives an empty
// tail, not a repaired one.
TEST(ErrorReportText, LogTailsKeepTheLastUnitsAndDropTextThatIsNotUtf8) {
  const std::string exact(er::kLogTailUnits, 'a');
  EXPECT_EQ(builder::logTail(exact), exact);
  // 20000 units in all, of which the last kLogTailUnits are the a's: every b has to go and no a
  // may be lost.
  const std::string longer = std::string(20000 - er::kLogTailUnits, 'b') + exact;
  EXPECT_EQ(builder::logTail(longer), exact);
  // A character outside the basic plane counts two units and is never cut in half.
  const std::string wide = "\xF0\x9F\x98\x80";
  // The wide character takes two units and kLogTailUnits - 1 follow it, one unit over the limit.
  // Keeping its second half would leave a lone surrogate, so the whole character goes and the tail
  // ends up one unit short of the limit.
  const std::string tail = builder::logTail(wide + std::string(er::kLogTailUnits - 1, 'c'));
  EXPECT_EQ(tail, std::string(er::kLogTailUnits - 1, 'c'));
  // With one c fewer the total is exactly the limit, and the four UTF-8 bytes of the wide
  // character stay at the front.
  EXPECT_EQ(builder::logTail(wide + std::string(er::kLogTailUnits - 2, 'c')).substr(0, 4), wide);
  // A lead byte whose continuation is missing at the end, and a byte that cannot occur in UTF-8 at
  // all, each cost the whole text, not just the bad byte.
  EXPECT_EQ(builder::logTail("ok\xC3"), "");
  EXPECT_EQ(builder::logTail("bad \xFF byte"), "");
  EXPECT_EQ(builder::logTail("caf\xC3\xA9"), "caf\xC3\xA9");
}

// A tail that would begin inside a secret carries no piece of it.
TEST(ErrorReportText, ATailThatBeginsInsideASecretLeavesNoPieceOfIt) {
  monitortest::MonitorFiles files;
  const std::string secret = "pw-Straddle-Zq9#";
  const std::string log = files.path("DaemonTraceFilePath");
  // The last kLogTailUnits units of this log start with the four characters "Zq9#", the end of the
  // secret, so a cut made before the scrubbing would leave exactly that piece, which no search for
  // the whole secret would find.
  files.write(log, std::string(100, 'a') + secret + std::string(er::kLogTailUnits - 4, 'b'));
  builder::Request q;
  q.userName = "svc";
  q.home = files.home();
  // The builder is told the secret by the caller here; the log path is passed with its heading in
  // the pair below.
  q.secrets = {secret};
  q.logs = {{"-------------- Daemon Trace Log ----------\n", log}};
  const std::string report = builder::buildReport(q);
  EXPECT_EQ(report.find("Zq9#"), std::string::npos);
  // The 16-character secret becomes the 8-character "(secret)" first, and the cut then falls
  // inside the replacement: four units of it, "ret)", plus kLogTailUnits - 4 b's fill the limit.
  EXPECT_NE(report.find("ret)bbbb"), std::string::npos);
}

// The dialog reads its own home; the daemon's reports, made for an account, read no home's files
// when they are given none (never the daemon's own).
TEST(ErrorReportText, OnlyTheDialogFallsBackToItsOwnHome) {
  monitortest::MonitorFiles files;
  const std::string folder = files.path("SessionLogsNewFolderPath", {files.home()});
  files.write(folder + "/NBSync session.log", "the home's own sync log");
  // Request::home stays unset in all three passes, so whether the log is found depends on the kind
  // alone.
  for (const builder::Kind kind : {builder::Kind::kDialog, builder::Kind::kRemote, builder::Kind::kRunner}) {
    SCOPED_TRACE(static_cast<int>(kind));
    builder::Request q;
    q.kind = kind;
    q.userName = "svc";
    const bool read = builder::buildReport(q).find("the home's own sync log") != std::string::npos;
    EXPECT_EQ(read, kind == builder::Kind::kDialog);
  }
}

TEST(ErrorReportText, AFilesTailIsReadFromItsEndWhateverItsSizeAndNeverThroughALink) {
  monitortest::MonitorFiles files;
  const std::string log = files.path("DaemonTraceFilePath");
  // Two-byte characters all through, so the read starts inside one; beyond what a whole read takes.
  std::string big(std::size_t(65) << 20, '\xC3');
  // Each odd index gets the second byte, which turns the 65 MiB fill into 34,078,720 two-byte
  // letters of one unit each.
  for (std::size_t i = 1; i < big.size(); i += 2) big[i] = '\xA9';
  files.write(log, big + "END");
  const std::string tail = builder::fileTail(log);
  // END takes three units in three bytes, which leaves kLogTailUnits - 3 units for letters of two
  // bytes each. With a limit of 10 that would be 7 * 2 + 3 = 17 bytes.
  ASSERT_EQ(tail.size(), (er::kLogTailUnits - 3) * 2 + 3);  // sizes only: the texts are long
  EXPECT_TRUE(platform::text::endsWith(tail, "\xC3\xA9" "END"));
  // The same file with the runner's limit as the argument: the tail's size follows the limit
  // passed in.
  EXPECT_EQ(builder::fileTail(log, builder::kRunnerLogTailUnits).size(), (builder::kRunnerLogTailUnits - 3) * 2 + 3);
  files.write(files.path("ScheduleTraceFilePath"), "short");
  // A file shorter than the limit comes back whole.
  EXPECT_EQ(builder::fileTail(files.path("ScheduleTraceFilePath")), "short");
  // A link where another account could have put it is refused.
  const std::string shared = platform::text::deletingLastPathComponent(log) + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is reduced by the process's umask, so chmod sets it exactly: writable for
  // everybody, with the sticky bit, as a shared temporary folder is.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/daemon-trace.log";
  ASSERT_EQ(::symlink(log.c_str(), link.c_str()), 0);
  // The link points to the log that was read without trouble above, so an empty result can only
  // come from the link itself being refused.
  EXPECT_TRUE(builder::fileTail(link).empty());
  EXPECT_TRUE(builder::fileTail(log + ".missing").empty());
}

// Fixture for the tests that post. The windows built from `context` write their alerts into one
// list, so a test that looks at alerts.back() sees the latest alert of whichever window raised it.
class ErrorReportPost : public ::testing::Test {
 protected:
  // The table entry sends the post to the local server, and the extra CA file makes verified HTTPS
  // accept that server's certificate. The trace line holds =, &, + and %, the characters that
  // would change a form if they went out unescaped.
  ErrorReportPost() {
    files.table().set("NotifyEmailWebHost", server.url(""));
    URLTransfer::setExtraCABundleFile(server.caFile());
    files.write(files.path("InteractiveTraceFilePath"), "trace with a=b&c + 100% done\n");
  }
  // The CA file is set through a static call and would outlive the fixture, still naming the file
  // of a server that is gone, so it is taken back here.
  ~ErrorReportPost() override { URLTransfer::setExtraCABundleFile(std::nullopt); }

  // Fills and sends the dialog; true when it said "sent".
  bool send(ErrorReportWindow& w, const std::string& email, const std::string& ticket, const std::string& message) {
    w.userEmailIdField->setText(QString::fromStdString(email));
    w.troubleTicketNumberField->setText(QString::fromStdString(ticket));
    w.messageTextArea->setPlainText(QString::fromStdString(message));
    // The spy has to listen before the send starts, or a quick finish could go unseen.
    QSignalSpy finished(&w, &ErrorReportWindow::finished);
    w.sendErrorReport();
    // Refused input starts no send and so brings no finished signal; without this return the loop
    // below would wait its full time.
    if (!w.isSending()) return false;
    // At most 600 waits of 100 ms, about a minute. Each wait runs the event loop, which the result
    // needs to get from the posting thread to the dialog.
    for (int i = 0; i < 600 && finished.isEmpty(); ++i) finished.wait(100);
    // A send that never finished counts as not sent, the same as one that finished with false.
    return !finished.isEmpty() && finished.front().front().toBool();
  }

  monitortest::MonitorFiles files;
  plomartest::FixtureHttpsServer server;
  std::vector<std::string> alerts;
  // The three callbacks in order: alert, signedInUser and openUrl. The last stays empty, as no
  // test here presses the help button.
  ErrorReportWindow::Context context{[this](const std::string& t) { alerts.push_back(t); }, [] { return std::string("svc"); }, {}};
};

TEST_F(ErrorReportPost, EveryFieldIsEscapedSoATicketCannotAddFieldsAndNoPasswordIsSent) {
  // The account's password and the proxy's, as their files hold them, and written plainly into
  // logs the report sends the tails of.
  auto scrambled = [](const std::string& s) { return NSStringHalvernExtension::encryptedString(s).value(); };
  // The test hands the dialog no secret, so what gets scrubbed has to be learnt from this file and
  // the proxy file below, where the passwords stand scrambled.
  files.write(files.path("LastUserLoginDetailsFilePath", {files.home()}),
              *platform::plist::serialize(platform::Value::dictionary({{"EPassword", scrambled("s3cret-pass")}})));
  // The proxy is off, so the post goes straight to the server, yet its stored password still has
  // to be scrubbed from the logs.
  files.write(files.path("ProxySetting"), *platform::plist::serialize(platform::Value::dictionary(
                                              {{"ProxyEnable", "0"}, {"ProxyPassword", scrambled("proxy-secret")}})));
  files.write(files.path("MonitorTraceFilePath", {files.home()}), "login as svc with s3cret-pass via proxy-secret\n");
  // The scrambled form is put into a log as well, since a report must not carry the stored form
  // any more than the plain one.
  files.write(files.path("DaemonTraceFilePath"), "stored " + scrambled("s3cret-pass") + "\n");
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
  // Left unescaped, the ticket would split at its two & signs into a further EMAIL and a further
  // CONTENT. Those repeat names that are there already, so the values are checked below and not
  // only the number of fields.
  EXPECT_EQ(r.form.size(), 4u);
  EXPECT_EQ(r.form.at("EMAIL"), HVLocalizedString("SupportEmailAddress"));
  EXPECT_EQ(r.form.at("SUBJECT"), "Plomar Mac error report [#7&EMAIL=evil@example.com&CONTENT=x]");
  EXPECT_EQ(r.form.at("user_email"), "a+b@example.com");
  const std::string& content = r.form.at("CONTENT");
  EXPECT_NE(content.find("It fails: a=b&c +50%\n"), std::string::npos);
  EXPECT_NE(content.find("trace with a=b&c + 100% done"), std::string::npos);
  // The builder escapes the address inside the report's text and the form escapes the whole text
  // again. The server undoes one layer, so %2B and %40 still show here, while user_email above is
  // back to plain.
  EXPECT_NE(content.find("User's e-mail address: (a%2Bb%40example.com)"), std::string::npos);
  // This looks at the body as it travelled, where the = and & of the log line must be %3D and %26.
  EXPECT_NE(r.body.find("a%3Db%26c"), std::string::npos);
  // Both views are searched: percent-escaping could hide a secret that holds special characters
  // from a search of the raw body alone.
  for (const std::string& secret : {std::string("s3cret-pass"), std::string("proxy-secret"), scrambled("s3cret-pass")}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(content.find(secret), std::string::npos) << secret;
  }
  // The counterpart of the searches above: the log line did go out, with just the two passwords
  // replaced.
  EXPECT_NE(content.find("login as svc with (secret) via (secret)"), std::string::npos);
  // The dialog marks an account that is neither deduplicating nor a Qarn one.
  EXPECT_NE(content.find("Plomar Username: svc[L] \n"), std::string::npos);
}

TEST_F(ErrorReportPost, OnlyTheServersSuccessAnswerCountsAsSent) {
  struct Case {
    plomartest::FixtureReply reply;
    bool sent;
  };
  // Each row breaks or bends one condition: the wrong text with 200, the right word with 500, a
  // longer word that contains "success", no answer at all, and the right word with a capital. So
  // neither a plain substring match nor an exact-case one would pass.
  const std::vector<Case> cases = {
      {plomartest::FixtureReply::withStatus(200, "Mail could not be queued"), false},
      {plomartest::FixtureReply::withStatus(500, "success"), false},
      {plomartest::FixtureReply::withStatus(200, "unsuccessful"), false},
      {plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer), false},
      {plomartest::FixtureReply::withStatus(200, "Success"), true},
  };
  // One window serves all rows without being shown again, and the successful row has to stand last
  // because the Send button stays disabled after it.
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  for (const Case& c : cases) {
    server.script(er::kScriptPath, {c.reply});
    alerts.clear();
    EXPECT_EQ(send(w, "a@example.com", "", "help"), c.sent) << c.reply.body;
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back(), c.sent ? "Report sent successfully" : "Report couldn't be sent successfully.Try again");
    // After a failure the button is enabled again, so the user can retry with the fields still
    // filled.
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
  // Three refusals: no address, an address whose domain has no dot, and a message of nothing but
  // white space.
  for (const Case& c : std::vector<Case>{{"", "help", "Enter an email address "},
                                         {"a@b", "help", "Provide a valid email address"},
                                         {"a@example.com", " \n\t", "Enter your feedback/query."}}) {
    // send returns at its isSending check here, since the dialog refuses the input before it
    // starts the posting thread.
    EXPECT_FALSE(send(w, c.email, "", c.message));
    EXPECT_EQ(alerts.back(), c.alert);
  }
  EXPECT_EQ(server.requestCount(er::kScriptPath), 0u);
  // Reuses the fixture's alert callback, so this window's alert lands in the same list; the empty
  // user name stands for nobody signed in.
  ErrorReportWindow nobody({context.alert, [] { return std::string(); }, {}});
  EXPECT_FALSE(nobody.showErrorReport());
  EXPECT_EQ(alerts.back(), "Please login to Plomar to send the error report");
}

// The one builder's two kinds: the dialog's and the dashboard's (which the daemon posts).
TEST_F(ErrorReportPost, TheRemoteKindPutsTheEnumerationLogFirstAndLeavesOutWhatOnlyTheDialogShows) {
  builder::Request q;
  q.kind = builder::Kind::kRemote;
  q.userName = "svc";
  q.email = "d@example.com";
  q.phone = "555";
  q.ticket = "42&x=y";
  q.message = "from the dashboard";
  q.home = files.home();
  const std::string content = builder::buildReport(q);
  const std::size_t enumeration = content.find("Enumeration Trace Log"), session = content.find("Daemon Session Log");
  ASSERT_NE(enumeration, std::string::npos);
  ASSERT_NE(session, std::string::npos);
  // Only the positions of the two headings are compared, as both logs are in the report either
  // way.
  EXPECT_LT(enumeration, session);
  EXPECT_EQ(content.find("Gateway IP"), std::string::npos);
  // No settings file was written for this home. A later test writes one and finds the block in a
  // report of the same kind.
  EXPECT_EQ(content.find("App Settings"), std::string::npos);
  // Nothing stands between the name and the space: where the dialog puts [L] for this account, the
  // remote kind puts no marker.
  EXPECT_NE(content.find("Plomar Username: svc \n"), std::string::npos) << content.substr(0, 600);
  EXPECT_NE(content.find("User's Contact Phone Number: (555)"), std::string::npos);
  EXPECT_EQ(builder::subjectFor("Plomar", q.ticket), "Plomar Mac error report [#42&x=y]");
}

TEST(ErrorReportText, TheUserMarkerFollowsTheAccountKindAndTheHelpLinkTheClientKind) {
  using builder::Kind;
  struct Case {
    Kind kind;
    bool dedup, enabled, qarn, thin;
    const char* marker;
  };
  // The flags run dedup, enabled, qarn, thin. The same all-false account gives [L] in the dialog
  // and nothing in the remote kind. The digit after [D] is the enabled flag, and it disappears for
  // a thin client, whose own mark T only the remote kind shows.
  for (const Case& c : std::vector<Case>{{Kind::kDialog, false, false, false, false, "[L]"},
                                         {Kind::kDialog, false, false, true, false, ""},
                                         {Kind::kDialog, true, true, false, false, "[D][1]"},
                                         {Kind::kDialog, true, false, false, false, "[D][0]"},
                                         {Kind::kDialog, true, true, false, true, "[D]"},
                                         {Kind::kRemote, false, false, false, false, ""},
                                         {Kind::kRemote, true, true, false, false, "[D][1]"},
                                         {Kind::kRemote, false, false, false, true, "[T]"},
                                         {Kind::kRemote, true, true, false, true, "[DT]"}})
    EXPECT_EQ(builder::userMarker(c.kind, c.dedup, c.enabled, c.qarn, c.thin), c.marker)
        << static_cast<int>(c.kind) << c.dedup << c.enabled << c.qarn << c.thin;
  // The base address is given once with and once without its closing slash, and both links must
  // have a single slash before "help". The flag picks the path.
  EXPECT_EQ(builder::helpUrl("https://www.plomar-service.example/", false),
            "https://www.plomar-service.example/help/Mac/send_error_report.htm");
  EXPECT_EQ(builder::helpUrl("https://www.plomar-service.example", true),
            "https://www.plomar-service.example/help/mac-thin/send_error_report");
}

}  // namespace

namespace {

using platform::Value;

TEST_F(ErrorReportPost, TheReportCarriesThePublicAddressAccountSyncAndSettingsSectionsButNoSecret) {
  // Look-up and post now reach the same server and are told apart by their script paths.
  files.table().set("UserDetailsWebHost", server.url(""));
  // getRemotePublicIPAddress returns "" at once when this file is missing, so it has to exist for
  // the look-up to take place at all.
  files.write(files.path("LastUserLoginDetailsFilePath", {files.home()}),
              "<plist><dict><key>EPassword</key><string>s3cret-pass</string></dict></plist>");
  auto plist = [&](const std::string& path, const Value& v) { files.write(path, *platform::plist::serialize(v)); };
  auto scrambled = [](const std::string& s) { return NSStringHalvernExtension::encryptedString(s).value(); };
  // A used space below zero is stored on purpose: both reports must show it as 0.
  plist(files.path("UserDetailsPath", {"svc"}), Value::dictionary({{"TOTALQUOTASIZE", scrambled("2048")}, {"USEDQUOTASIZE", scrambled("-5")}}));
  plist(platform::text::standardizePath(HVLocalizedString("SyncStateFilePath")), Value::dictionary({{"svc", true}}));
  plist(platform::text::standardizePath(HVLocalizedString("LoggedSyncDetailsUserPath")), Value::dictionary({{"USEDQUOTASIZE", "1048576"}}));
  // Two of the keys below end in a space and have to be written that way to be found. The two
  // settings that are left out are expected as 0 in the report.
  plist(platform::text::standardizePath(HVLocalizedString("AppDefaultSettings")),
        Value::dictionary({{"svc", Value::dictionary({{"ShowHiddenFilesKey ", true},
                                                      {"PowerAfterScheduledJob ", true},
                                                      {"User specified Exclusion", Value::dictionary({{"/home/x/Private", 1}, {"/home/x/Old mail", 0}})}})}}));
  // A real proxy with authentication, which the gate passed before.
  plomartest::TinyProxy proxy({std::make_pair(std::string("pu"), std::string("proxy-secret")), {server.port()}});
  // The port is known only once the proxy is running, so the settings files can be written only
  // after it has been started.
  const std::string proxyPort = std::to_string(proxy.port());
  plist(files.path("ProxySetting"), Value::dictionary({{"ProxyEnable", "1"}, {"ProxyAddress", proxy.address()}, {"ProxyPort", proxyPort},
                                                       {"ProxyAuthEnable", "1"}, {"ProxyUserName", "pu"},
                                                       {"ProxyPassword", scrambled("proxy-secret")}}));
  // Records this same address and port as the proxy the gate has passed; without the record the
  // look-up and the post would depend on a fresh test by the gate.
  plist(files.path("WhitelistedProxySetting"), Value::dictionary({{"ProxyAddress", proxy.address()}, {"ProxyPort", proxyPort}}));
  files.write(platform::text::format(HVLocalizedString("SessionLogsNewFolderPath"), {files.home()}) + "/NBSync/upload.log", "synced one file\n");
  server.script(er::kScriptPath, {plomartest::FixtureReply::withStatus(200, "success")});
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  struct Case {
    std::string addressReply, gateway;
  };
  // Only an address is taken from the reply; a dropped look-up leaves the line empty.
  const std::vector<Case> cases = {
      {R"({"remoteIp":"203.0.113.7"})", "203.0.113.7"},
      {R"({"remoteIp":"1.2.3.4\nUser's Quota: 0"})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addressReply);
    server.script(er::kAddressScriptPath, {plomartest::FixtureReply::withStatus(200, c.addressReply)});
    // The server keeps every request since the test began, so each pass counts from here.
    const std::size_t before = server.requests(er::kScriptPath).size();
    ASSERT_TRUE(send(w, "a@example.com", "", "help"));
    // A successful send closes the dialog, so it is shown again for the next row.
    ASSERT_TRUE(w.showErrorReport());
    const std::vector<plomartest::CapturedRequest> posted = server.requests(er::kScriptPath);
    ASSERT_EQ(posted.size(), before + 1);
    const std::string& content = posted.back().form.at("CONTENT");
    // In the second row the JSON is valid, but looksLikeAddress stops at the line break, which
    // would otherwise have put a forged quota line into the report. The third row fails in the
    // parser. The "\n" in the search makes sure that nothing follows an empty value.
    EXPECT_NE(content.find("Gateway IP: " + c.gateway + "\n"), std::string::npos) << content.substr(0, 600);
    EXPECT_NE(content.find("User's Quota: 2"), std::string::npos);
    EXPECT_NE(content.find("User's Used Space: 0"), std::string::npos);
    EXPECT_NE(content.find("Sync user's Used Space: 1"), std::string::npos);
    EXPECT_NE(content.find("ShowHiddenFiles:1 EnableExcludeHiddenFiles:0 wakeSettings:0 powerOffEnabled:1\n"), std::string::npos);
    // The list as the settings file keeps it: each path with its flag.
    EXPECT_NE(content.find("Fullpths to be excluded : {\n    \"/home/x/Old mail\" = 0;\n    \"/home/x/Private\" = 1;\n} \n"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("synced one file\n"), std::string::npos);
    for (const char* secret : {"s3cret-pass", "proxy-secret"}) EXPECT_EQ(posted.back().body.find(secret), std::string::npos);
  }
  const std::vector<plomartest::CapturedRequest> lookups = server.requests(er::kAddressScriptPath);
  // One look-up for each send, whether or not its answer could be used.
  ASSERT_EQ(lookups.size(), cases.size());
  EXPECT_EQ(lookups[0].method, "GET");
  // Both went through the proxy with its credentials.
  EXPECT_GE(proxy.connectRequests(), 2 * cases.size()) << proxy.log();

  // The dashboard's report: plain megabytes, no address; the settings block of the profile's own
  // settings file (not this process's) and the machine details, with no secret in either.
  builder::Request q;
  q.kind = builder::Kind::kRemote;
  q.userName = "svc";
  q.email = "a@example.com";
  q.message = "m";
  q.home = files.home();
  // A caller of the builder passes the secrets itself, while the dialog above had to find them in
  // its files.
  q.secrets = {"s3cret-pass"};
  const std::string profileSettings = platform::text::format(HVLocalizedString("ApplicationUserDefault"), {files.home()});
  plist(profileSettings, Value::dictionary({{"svc", Value::dictionary({{"enableExcludeHiddenFilesKey", true},
                                                                      {"Partial File Exclusion", Value::dictionary({{"*.tmp", 1}})}})}}));
  const std::string remote = builder::buildReport(q);
  // The line ends are part of the search, so the values have to be exactly 2048 and 0.
  EXPECT_NE(remote.find("User's Quota: 2048 MB\nUser's Used Space: 0 MB\n"), std::string::npos);
  EXPECT_EQ(remote.find("Gateway IP"), std::string::npos);
  EXPECT_NE(remote.find("--------------App Settings--------------\n\n"
                        "ShowHiddenFiles:0 EnableExcludeHiddenFiles:1 wakeSettings:0 powerOffEnabled:0\n"
                        "Partial patterns to be excluded:{\n    \"*.tmp\" = 1;\n} \n" +
                        HVUtility::machineDetails() + "\n\n\n" + std::string(96, '*') + "\n"),
            std::string::npos)
      << remote;
  // The excluded path stands only in this process's own settings, so its absence shows that the
  // profile's file was read instead.
  EXPECT_EQ(remote.find("Private"), std::string::npos);
  EXPECT_EQ(remote.find("s3cret-pass"), std::string::npos);
}

TEST_F(ErrorReportPost, AProxyTheGateRefusesStopsTheAddressLookUpAndTheReportBeforeAnythingIsSent) {
  files.table().set("UserDetailsWebHost", server.url(""));
  // An empty login file is enough to count as signed in. Without it the look-up would return ""
  // before it ever reached the gate, and the test would prove nothing about the proxy.
  files.write(files.path("LastUserLoginDetailsFilePath", {files.home()}), "<plist><dict/></plist>");
  // The server is ready to answer both scripts, so the zero counts below come from the gate and
  // not from a missing reply.
  server.script(er::kAddressScriptPath, {plomartest::FixtureReply::withStatus(200, R"({"remoteIp":"203.0.113.7"})")});
  server.script(er::kScriptPath, {plomartest::FixtureReply::withStatus(200, "success")});
  // A proxy nobody listens on: the gate's test request through it fails.
  ASSERT_TRUE(plomartest::writeProxySettingsFile(files.path("ProxySetting"), 1, "127.0.0.1",
                                                 std::to_string(plomartest::TinyProxy::freeLoopbackPort())));
  EXPECT_EQ(er::getRemotePublicIPAddress(), "");
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  EXPECT_FALSE(send(w, "a@example.com", "", "help"));
  EXPECT_EQ(alerts.back(), "Report couldn't be sent successfully.Try again");
  EXPECT_TRUE(w.mSendErrorReportBtn->isEnabled());
  EXPECT_EQ(server.requestCount(er::kAddressScriptPath), 0u);
  EXPECT_EQ(server.requestCount(er::kScriptPath), 0u);
  const std::string trace = files.read(files.path("MonitorTraceFilePath", {files.home()}));
  EXPECT_NE(trace.find("Proxy failure:Send error report failed in schedular controller"), std::string::npos) << trace;

  // With the proxy turned off the look-up and the report go out.
  files.write(files.path("ProxySetting"), *platform::plist::serialize(Value::dictionary({{"ProxyEnable", "0"}})));
  // The same files and replies now give the address, which shows that the proxy setting was the
  // only thing in the way.
  EXPECT_EQ(er::getRemotePublicIPAddress(), "203.0.113.7");
  EXPECT_TRUE(send(w, "a@example.com", "", "help"));
}

TEST_F(ErrorReportPost, APostThatGetsNoAnswerIsSentAgain) {
  // The replies are used in order: the first connection closes without an answer, the second
  // succeeds.
  server.script(er::kScriptPath, {plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer),
                                  plomartest::FixtureReply::withStatus(200, "success")});
  ErrorReportWindow w(context);
  ASSERT_TRUE(w.showErrorReport());
  EXPECT_TRUE(send(w, "a@example.com", "", "help"));
  // Exactly two requests: the second try succeeded and nothing was posted after it.
  EXPECT_EQ(server.requests(er::kScriptPath).size(), 2u);
}

}  // namespace

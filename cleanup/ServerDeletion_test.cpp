#include <gtest/gtest.h>

#include "cleanup/ServerDeletionRun.h"
#include "foundation/http/URLTransfer.h"
#include "testing/FixtureHttpsServer.h"

namespace {

using Strings = std::vector<std::string>;

TEST(ServerDeletionRun, ImagesGetTheirThumbnailCompanionsAfterTheGivenPaths) {
  EXPECT_EQ(ServerDeletionRun::deleteList({"/a/p.jpg", "/a/q.txt", "/a/P.PNG"}),
            (Strings{"/a/p.jpg", "/a/q.txt", "/a/P.PNG", "/a/p.jpg_THINT", "/a/p.jpg_THSML", "/a/P.PNG_THINT",
                     "/a/P.PNG_THSML"}));
}

TEST(ServerDeletionRun, EngineArgumentsFollowTheAccountKind) {
  ServerDeletionRun::EngineAccount dedup;
  dedup.user = "Alice";
  dedup.kind = 1;
  dedup.host = "storage.test";
  dedup.port = "--port=443";
  dedup.deviceId = "dev1";
  dedup.proxyOption = "--proxy=";
  EXPECT_EQ(ServerDeletionRun::engineArguments(dedup, "/l.txt", false, "--password-file=/s/pw", "--pvt-key=/s/k"),
            (Strings{"--delete-items", "--encode", "--xml-output", "--device-id=dev1", "--files-from=/l.txt",
                     "--port=443", "alice@storage.test::home/"}));
  EXPECT_EQ(ServerDeletionRun::engineArguments(dedup, "/l.txt", true, "", ""),
            (Strings{"--delete-items", "--encode", "--xml-output", "--device-id=dev1", "--files-from=/l.txt",
                     "--proxy=", "--port=443", "alice@storage.test::home/"}));
  ServerDeletionRun::EngineAccount legacy = dedup;
  legacy.kind = 0;
  legacy.encodedKey = true;
  legacy.defaultKey = false;
  EXPECT_EQ(ServerDeletionRun::engineArguments(legacy, "/l.txt", false, "--password-file=/s/pw", "--pvt-key=/s/k"),
            (Strings{"--delete-items", "--no-relative", "--encode", "--password-file=/s/pw", "--pvt-key=/s/k",
                     "--files-from=/l.txt", "--proxy=", "--port=443", "alice@storage.test::halvern/"}));
}

TEST(ServerDeletionRun, ErrorLinesNameOnlyPathsTheServerNoLongerHas) {
  Strings paths;
  EXPECT_FALSE(ServerDeletionRun::ParseDeleteErrorOperation(std::nullopt, paths));
  EXPECT_TRUE(ServerDeletionRun::ParseDeleteErrorOperation(
      "IOERROR [/Mac1/a/b.txt] (in halvern), Reason: No such file or directory\n"
      "IOERROR [/Mac1/a/[x].txt] Reason:   No such file or directory\n"
      "IOERROR [/Mac1/a/c.txt] Reason: Permission denied\n"
      "IOERROR no brackets Reason: No such file or directory\n"
      "nbqarn: connect to server: Network is unreachable (101)\n",
      paths));
  EXPECT_EQ(paths, (Strings{"/Mac1/a/b.txt", "/Mac1/a/[x].txt"}));
}

TEST(ServerDeletionRun, ScriptRequestsCarryAtMost25PathsAndNoSecretInTheAddress) {
  Strings paths;
  for (int i = 0; i < 30; ++i) paths.push_back("/f" + std::to_string(i));
  paths.insert(paths.begin(), {"x;y", ".", "a+b&c"});
  auto requests = ServerDeletionRun::scriptRequests("u@x", "p&w=d", "web.test", paths, false);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].paths.size(), 25u);
  EXPECT_EQ(requests[1].paths.size(), 6u);
  EXPECT_EQ(requests[0].paths[0], "aplus_encode_macband_encode_macc");
  EXPECT_EQ(requests[0].url, "https://web.test/cgi-bin/delete_mac_1206.cgi");
  EXPECT_EQ(requests[0].body.rfind("user=u%40x&password=p%26w%3Dd&path1=aplus_encode_macband_encode_macc&path2=%2Ff0", 0), 0u);
  EXPECT_NE(requests[1].body.find("&path6=%2Ff29"), std::string::npos);
  EXPECT_EQ(ServerDeletionRun::scriptRequests("u", "p", "w", paths, true)[0].url,
            "https://w/cgi-bin/delete_mac_long_1206.cgi");
  // The length limit closes a request early; a path that never fits is skipped.
  auto small = ServerDeletionRun::scriptRequests("u", "p", "w", {"/aaaa", "/bbbb", std::string(200, 'c')}, false, 40);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0].paths, Strings{"/aaaa"});
  EXPECT_EQ(small[1].paths, Strings{"/bbbb"});
}

TEST(ServerDeletionRun, ScriptRepliesReachTheDeletedList) {
  plomartest::FixtureHttpsServer server;
  URLTransfer::setExtraCABundleFile(server.caFile());
  server.script("/cgi-bin/delete_mac_1206.cgi",
                {plomartest::FixtureReply::withStatus(200, "unlink /srv//Users/a/f.txt\nInvalid path.\n")});
  ServerDeletionRun run;
  run.runScript(ServerDeletionRun::scriptRequests("alice", "s3cret&x", server.hostPort(), {"/Users/a/f.txt"}, false));
  EXPECT_EQ(run.mDeletedFolders, "unlink /srv//Users/a/f.txt\nInvalid path.\n");
  auto requests = server.requests("/cgi-bin/delete_mac_1206.cgi");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target.find("s3cret"), std::string::npos);
  EXPECT_EQ(requests[0].form.at("password"), "s3cret&x");
  EXPECT_EQ(requests[0].form.at("path1"), "/Users/a/f.txt");
  URLTransfer::setExtraCABundleFile(std::nullopt);
}

}  // namespace

#include <sys/stat.h>

#include "testing/cleanup/CleanupTestSupport.h"
#include "cleanup/CleanupAccount.h"
#include "cleanup/DeletionSessionLog.h"
#include "foundation/text/HVLocalizedString.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

class DeletionRunTest : public cleanuptest::CleanupTest {};

TEST_F(DeletionRunTest, AFailedRunStillRecordsWhatTheServerDeleted) {
  const std::string engine = keys_->path("fake-engine.sh");
  ASSERT_TRUE(platform::fileio::atomicWrite(engine,
                                            "#!/bin/sh\n"
                                            "echo '<item op=\"deleted\" fname=\"/MyMac/x/a.txt\" />'\n"
                                            "echo '<total op=\"total\" tot_items_deleted=\"1\" fname=\"t\" />'\n"
                                            "echo '<item op=\"deleted\" fname=\"/MyMac/x/late.txt\" />'\n"
                                            "echo 'IOERROR [/MyMac/x/b.txt] Reason: No such file or directory' >&2\n"
                                            "echo '@ERROR: storage is read-only' >&2\n"
                                            "exit 1\n",
                                            0700));
  ServerDeletionRun::EngineAccount account;
  account.user = cleanuptest::kUser;
  account.kind = 1;
  account.host = "storage.test";
  account.port = "--port=443";
  account.executable = engine;
  account.encodedKey = true;
  account.encodedPassword = cleanuptest::kPassword;
  DeletionSessionLog log(home_);
  log.startSession({"/x/"}, cleanuptest::kUser, false);
  ServerDeletionRun run;
  std::string error;
  EXPECT_FALSE(run.runEngine(account, keys_->path("list.txt"), true, log, &error));
  EXPECT_NE(error.find("@ERROR: storage is read-only"), std::string::npos);
  // The error line's path and the output's deletion before the totals record.
  EXPECT_EQ(run.mDeletedFolders, "/MyMac/x/b.txt\n/MyMac/x/a.txt\n");
  EXPECT_EQ(OnlineLogController::SharedOnlineLogController().operationStatus(), "Failure");
  log.flush();
  const std::string text = platform::fileio::readFile(log.sessionFile()).value_or("");
  EXPECT_NE(text.find("Unable to delete the files Reason: "), std::string::npos);
}

}  // namespace

namespace {

TEST(DeletionSessionLog, TheUploadRecordEscapesItsValuesAndDropsMacFromTheFolder) {
  EXPECT_EQ(DeletionSessionLog::serverFolderFor("Office_MAC"), "/backup_restore_logs_do_not_delete/Office");
  EXPECT_EQ(DeletionSessionLog::serverFolderFor("Office"), "/backup_restore_logs_do_not_delete/Office");
  EXPECT_EQ(DeletionSessionLog::recordText("2026-02-03 16:05:06", "a<b>&c", "Success", "x ]]> y", "Automatic Sync",
                                           "No File"),
            "<record><DateTime>2026-02-03 16:05:06</DateTime><uname>a&lt;b&gt;&amp;c</uname><status>Success</status>"
            "<content><![CDATA[x ]]]]><![CDATA[> y]]></content><optype>Automatic Sync</optype>"
            "<lpath><![CDATA[No File]]></lpath>        \n</record>");
}

}  // namespace

namespace {

TEST_F(DeletionRunTest, AProxyPasswordTravelsInAnArgumentFileNotOnTheCommandLine) {
  const std::string engine = keys_->path("args-engine.sh");
  const std::string seen = keys_->path("seen.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(
      engine, "#!/bin/sh\necho \"$@\" > '" + seen + "'\nfor a; do case \"$a\" in --utf8-cmd=*) cat \"${a#--utf8-cmd=}\" >> '" +
                  seen + "';; esac; done\n",
      0700));
  ServerDeletionRun::EngineAccount account;
  account.user = cleanuptest::kUser;
  account.kind = 0;
  account.host = "storage.test";
  account.port = "--port=443";
  account.executable = engine;
  account.proxyOption = "--proxy=pu:proxy-secret@10.0.0.1:3128";
  DeletionSessionLog log(home_);
  ServerDeletionRun run;
  EXPECT_TRUE(run.runEngine(account, keys_->path("list.txt"), true, log));
  const std::string text = platform::fileio::readFile(seen).value_or("");
  const std::string commandLine = text.substr(0, text.find('\n'));
  EXPECT_EQ(commandLine.find("proxy-secret"), std::string::npos) << commandLine;
  EXPECT_NE(text.find("--proxy=pu:proxy-secret@10.0.0.1:3128"), std::string::npos);
  EXPECT_NE(text.find("--delete-items"), std::string::npos);
}

}  // namespace

namespace {

// The engine's key option follows the account's key: its own key unless its sign-in or the
// daemon's default-key file says it uses the service's default key.
TEST_F(DeletionRunTest, TheDefaultKeyOfTheSignInOrOfTheDefaultKeyFileLeavesTheKeyOptionOut) {
  const std::string lastLogin = platform::text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home_});
  const std::string marker =
      platform::text::standardizePath(platform::text::format(HVLocalizedString("DefaultKeyPath"), {cleanuptest::kUser}));
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(marker), 0700);
  const struct {
    const char* encType;  // nullptr: the sign-in says nothing
    bool markedDefault;
    bool defaultKey;
  } cases[] = {{"DEFAULT", false, true}, {nullptr, false, true}, {"PRIVATE", false, false}, {"PRIVATE", true, true}};
  for (const auto& c : cases) {
    platform::Value details = platform::plist::readFile(lastLogin).value_or(platform::Value::dictionary());
    details.erase("EncType");
    if (c.encType) details.set("EncType", c.encType);
    ASSERT_TRUE(platform::plist::writeFile(lastLogin, details));
    platform::fileio::removeFile(marker);
    if (c.markedDefault) {
      ASSERT_TRUE(platform::plist::writeFile(marker, platform::Value::dictionary({{cleanuptest::kUser, "DEFAULT"}})));
    }
    const ServerDeletionRun::EngineAccount a =
        cleanupaccount::engineAccount(cleanuptest::kUser, cleanuptest::kProfile, home_);
    EXPECT_EQ(a.defaultKey, c.defaultKey) << (c.encType ? c.encType : "none") << " " << c.markedDefault;
    EXPECT_EQ(cleanupaccount::uploadAccount(a, "", cleanupaccount::UploadFlow::kPeriodicCleanup).defaultKey, c.defaultKey);
  }
}

}  // namespace

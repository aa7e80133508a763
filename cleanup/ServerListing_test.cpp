/*
 * Checks the server listing from single text lines up to whole runs against servers on this
 * machine. The first tests feed text to the parser and read the rows back from the database file.
 * The merge test shows which row survives when the old index and a new listing share a path. The
 * flow tests run script requests, a transfer through a TLS tunnel, the parse and the merge into
 * the user's index. The last test covers accounts whose listing comes from a search of their
 * backed-up files.
 */
#include <gtest/gtest.h>

#include "cleanup/CleanupPaths.h"
#include "cleanup/ServerListing.h"
#include "cleanup/ServerListingParser.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"

namespace {

TEST(ServerListingParser, FileLinesOfARealListing) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
    double size;
    std::string date;
  };
  const std::vector<Case> cases = {
      {"-rw-r--r--   1 alice  staff   1536 2026/12/20 05:12:39 12:00notes.txt", "notes.txt", 1536, "2026/12/20"},
      {"-rw-r--r-- 1 alice staff 2048 2026/12/20 05:12:39 12:00my report  final.pdf", "my report  final.pdf", 2048,
       "2026/12/20"},
      {"-rw-r--r-- 1 alice staff 10 2026/12/20 05:12:39 12:00[draft] (v2) {x}.txt", "[draft] (v2) {x}.txt", 10,
       "2026/12/20"},
      {"-rw-r--r-- 1 alice staff 7 2026/12/20 05:12:39 12:00R\xC3\xA9sum\xC3\xA9 \xE5\xB1\xA5\xE6\xAD\xB4.txt",
       "R\xC3\xA9sum\xC3\xA9 \xE5\xB1\xA5\xE6\xAD\xB4.txt", 7, "2026/12/20"},
      {"-rw-r--r-- 1 alice staff 0 2026/12/20 05:12:39 12:00 leading space.txt", "leading space.txt", 0, "2026/12/20"},
      {"-rw-r--r-- 1 alice staff 5 2026/12/20 05:12:39 12:00 x", "x", 5, "2026/12/20"},
      {"-rw-r--r-- 1 alice staff 5 2026/12/20 05:12:39 12:00", std::nullopt, 0, ""},  // no name
      {"-rw-r--r-- 1 alice staff", std::nullopt, 0, ""},                               // too few tokens
      {"-rw-r--r-- 1 alice staff big 2026/12/20 05:12:39 12:00f", std::nullopt, 0, ""},  // no size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = ServerListingParser::parseFileLine(c.line);
    ASSERT_EQ(f.has_value(), c.name.has_value());
    if (!f) continue;
    EXPECT_EQ(f->name, *c.name);
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->date, c.date);
    EXPECT_FALSE(f->folder);
  }
  // The date and time tokens are not checked for their form, so d and t pass, while a size that is
  // no number, like big above, is refused.
  EXPECT_TRUE(ServerListingParser::parseFileLine("-rw 1 a s 1 d t 12:00x")->name == "x");
  // Split at the slashes, this header gives an empty field, srv, accounts, a, alice and then
  // Documents as the sixth, where the folder starts. The header /srv/a/b: has four fields, so the
  // folder is the root.
  EXPECT_EQ(ServerListingParser::folderOfHeader("/srv/accounts/a/alice/Documents/Old Stuff:"), "/Documents/Old Stuff");
  EXPECT_EQ(ServerListingParser::folderOfHeader("/srv/accounts/a/alice/Docs:"), "/Docs");
  EXPECT_EQ(ServerListingParser::folderOfHeader("/srv/a/b:"), "/");
}

class ListingParseTest : public ::testing::Test {
 protected:
  // Reads through a connection of its own, so it shows what reached the file. A database that
  // cannot be opened gives no rows.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    NBDatabaseWrapper db;
    if (!db.openDatabaseAtPath(folder_, "alice.hv")) return out;
    SQLResultSet rs = db.performQuery("SELECT FILEPATH, FILE_SIZE, FILE_LMD FROM FILE_TABLE ORDER BY FILEPATH");
    while (rs.next())
      out.push_back(rs.stringForColumnIndex(0) + " " + rs.stringForColumnIndex(1) + " " + rs.stringForColumnIndex(2));
    return out;
  }
  // Declared before folder_, whose initializer calls keys_.path(); members are initialized in this
  // order.
  plomartest::TempKeyTable keys_;
  std::string folder_ = keys_.path("listing");
};

// Five-byte chunks cut through lines and characters. The two bytes of the first accented letter
// sit at offsets 159 and 160, so one ends a chunk and the other opens the next, and the parser has
// to carry the first over to get the name right.
TEST_F(ListingParseTest, AListingReadInSmallChunksGivesOneRowPerFile) {
  platform::fileio::createDirectories(folder_, 0700);
  // Of the five lines that begin with a dash four become rows, since log.xml lies in the log
  // folder. The last line has no line break, so it is still unfinished when finish() is called.
  const std::string text =
      "/srv/accounts/a/alice/Documents:\n"
      "total 3\n"
      "-rw-r--r-- 1 alice staff 1536 2026/12/20 05:12:39 12:00notes.txt\n"
      "-rw-r--r-- 1 alice staff 7 2026/12/21 05:12:39 12:00R\xC3\xA9sum\xC3\xA9 \xE5\xB1\xA5\xE6\xAD\xB4.txt\n"
      "drwxr-xr-x 2 alice staff 4096 2026/12/20 05:12:39 12:00Sub\n"
      "\n"
      "/srv/accounts/a/alice/backup_restore_logs_do_not_delete/Mac:\n"
      "-rw-r--r-- 1 alice staff 5 2026/12/20 05:12:39 12:00log.xml\n"
      "\n"
      "/srv/accounts/a/alice/Documents:\n"
      "-rw-r--r-- 1 alice staff 9 2026/12/22 05:12:39 12:00bad \xFF byte.txt\n"
      "\n"
      "/x/y:\n"
      "-rw-r--r-- 1 alice staff 3 2026/12/20 05:12:39 12:00root file.txt";
  ServerListingParser parser(folder_, "alice");
  // The index stays below the text size, so no empty chunk is passed, which would end the listing;
  // finish() does that instead.
  for (std::size_t i = 0; i < text.size(); i += 5) parser.didReadData(std::string_view(text).substr(i, 5));
  parser.finish();
  // Paths sort by byte value, so the capital R comes before bad. The byte 0xFF reads back as the
  // three bytes of U+FFFD with the rest of the name intact, and both Documents blocks contribute
  // their files.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "\\\\Documents\\R\xC3\xA9sum\xC3\xA9 \xE5\xB1\xA5\xE6\xAD\xB4.txt 7 2026/12/21",
                        "\\\\Documents\\bad \xEF\xBF\xBD byte.txt 9 2026/12/22",
                        "\\\\Documents\\notes.txt 1536 2026/12/20",
                        "\\\\root file.txt 3 2026/12/20",
                    }));
}

TEST_F(ListingParseTest, InvalidAccountRemovesTheListingAndAMissingFileIsEmpty) {
  platform::fileio::createDirectories(folder_, 0700);
  ServerListingParser missing(folder_, "alice");
  EXPECT_FALSE(missing.parseAndCreateLDBFile(keys_.path("none.ldb")));
  EXPECT_EQ(missing.rowsWritten(), 0);
  ServerListingParser parser(folder_, "alice");
  EXPECT_FALSE(parser.didReadData("Invalid account.\n"));
  EXPECT_TRUE(parser.invalidAccount());
  EXPECT_FALSE(platform::fileio::exists(folder_));
}

// A read that fails part way is no end of the listing: the parse reports it, so the partial
// listing never replaces the online file index.
TEST_F(ListingParseTest, AListingThatCannotBeReadIsAFailureNotAShortListing) {
  platform::fileio::createDirectories(folder_, 0700);
  const std::string unreadable = keys_.path("filelist_final.ldb");
  platform::fileio::createDirectories(unreadable, 0700);  // opens, but every read fails (EISDIR)
  ServerListingParser parser(folder_, "alice");
  EXPECT_FALSE(parser.parseAndCreateLDBFile(unreadable));
  EXPECT_EQ(parser.rowsWritten(), 0);
  EXPECT_TRUE(rows().empty());
}

TEST(ServerListing, PresenceRepliesAndCarriedMarks) {
  // The answer is what follows the colon: yes with a line break after it counts, a bare yes does
  // not.
  EXPECT_TRUE(ServerListing::isPresentReply(" filelist_final.ldb:yes\n"));
  EXPECT_FALSE(ServerListing::isPresentReply("yes"));
  EXPECT_FALSE(ServerListing::isPresentReply("x:no"));
  EXPECT_FALSE(ServerListing::isPresentReply(" \n"));
  EXPECT_EQ(ServerListing::initiationProbeHost("web12.webstore.test"), "app12.appstore.test");
  EXPECT_EQ(ServerListing::initiationProbeHost("dav.webstore.test"), "dav.webstore.test");

  plomartest::TempKeyTable keys;
  const std::string oldFolder = keys.path("old"), newFolder = keys.path("new");
  platform::fileio::createDirectories(oldFolder, 0700);
  platform::fileio::createDirectories(newFolder, 0700);
  NBDatabaseWrapper oldIndex, listed;
  ASSERT_TRUE(oldIndex.initializeDatabaseAtPath(oldFolder, "u", true));
  ASSERT_TRUE(listed.initializeDatabaseAtPath(newFolder, "u", true));
  oldIndex.insertRecord({"\\\\a", "2020/01/01", 1, "NA", "NA", false, "T9", "NA"}, false, true);
  oldIndex.insertRecord({"\\\\gone", "2020/01/01", 1, "NA", "NA", false, "T9", "NA"}, false, true);
  oldIndex.insertRecord({"\\\\plain", "2020/01/01", 1, "NA", "NA", false, "NA", "NA"}, false, true);
  listed.insertRecord({"\\\\a", "2026/12/20", 5, "NA", "NA", false, "NA", "NA"}, false, true);
  listed.insertRecord({"\\\\plain", "2026/12/20", 6, "NA", "NA", false, "NA", "NA"}, false, true);
  // The merge takes file paths, not these objects, so both databases are closed first.
  oldIndex.unInitializeDatabase();
  listed.unInitializeDatabase();
  ASSERT_TRUE(ServerListing::mergeDatabaseAtPath(oldFolder + "/u.hv", newFolder + "/u.hv"));
  NBDatabaseWrapper check;
  ASSERT_TRUE(check.openDatabaseAtPath(newFolder, "u.hv"));
  SQLResultSet rs = check.performQuery("SELECT FILEPATH, FILE_LMD, BKSET_LMD FROM FILE_TABLE ORDER BY FILEPATH");
  std::vector<std::string> got;
  while (rs.next())
    got.push_back(rs.stringForColumnIndex(0) + " " + rs.stringForColumnIndex(1) + " " + rs.stringForColumnIndex(2));
  // The marked old row for a wins as a whole, so its date 2020/01/01 comes along with T9. The
  // unmarked row for plain gives way to the listed one. The mark does not save gone, because the
  // new listing lacks that path.
  EXPECT_EQ(got, (std::vector<std::string>{"\\\\a 2020/01/01 T9", "\\\\plain 2026/12/20 NA"}));
}

}  // namespace

#include "testing/cleanup/CleanupTestSupport.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/StunnelServer.h"
#include "testing/TinyProxy.h"

namespace {

using platform::Value;
using platform::text::format;

// Here web_ answers the script requests over HTTPS, storage_ ends the TLS tunnel and passes the
// plain bytes to echo_, and a shell script plays the transfer program. The user's index is seeded
// with two marked files.
class ListingFlowTest : public cleanuptest::CleanupTest {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    URLTransfer::setExtraCABundleFile(web_.caFile());
    web_.script("/cgi-bin/ldb_file_present.cgi", {plomartest::FixtureReply::withStatus(200, "filelist_final.ldb:yes\n")});
    const std::string ca = keys_->path("ca.pem");
    ASSERT_TRUE(platform::fileio::atomicWrite(ca, web_.authority().rootPEM()));
    const plomartest::IssuedCertificate cert = web_.authority().issueServer({"localhost"}, {"127.0.0.1"});
    storage_ = std::make_unique<plomartest::StunnelServer>(cert.chainPEM, cert.privateKeyPEM, echo_.port());
    ServerListing::setTunnelTargetForTesting("127.0.0.1", storage_->port(), ca);
    ServerListing::Timings t;
    t.probeWait = t.resendWait = std::chrono::milliseconds(10);
    t.downloadRuns = 2;
    ServerListing::setTimings(t);
    CleanupServices::shared().fileIndexDetails = [this](const std::string&) {
      return Value::dictionary({{"User Name", "alice"}, {"WebDAVServer", web_.hostPort()}, {"Account Type", false},
                                {"Server IP", "127.0.0.1"}, {"Profile", cleanuptest::kProfile}});
    };
    CleanupServices::shared().accountPassword = [](const std::string&) { return std::string(kSecret); };
    // The transfer program: checks its password and writes the listing, after talking through
    // the local end of the tunnel.
    listing_ = keys_->path("listing.txt");
    // The root block's filelist.ldb is there to be left out: the index expected after a good run
    // holds just the two files of Docs.
    ASSERT_TRUE(platform::fileio::atomicWrite(listing_,
                                              "/srv/accounts/a/alice/Docs:\n"
                                              "-rw-r--r-- 1 alice staff 10 2026/12/20 05:12:39 12:00kept.txt\n"
                                              "-rw-r--r-- 1 alice staff 20 2026/12/20 05:12:39 12:00new file.txt\n"
                                              "\n"
                                              "/srv/accounts/a/alice:\n"
                                              "-rw-r--r-- 1 alice staff 20 2026/12/20 05:12:39 12:00filelist.ldb\n"));
    transfer_ = keys_->path("transfer.sh");
    // The exit code tells where a run broke: 5 when RSYNC_PASSWORD is set or the password file
    // does not hold the account password, 6 when the password shows in an argument, 7 when the
    // local tunnel port cannot be reached, 8 when the echo does not come back. The loop over last
    // leaves the final argument, the target folder, in that variable. UNREADABLE_LISTING puts a
    // directory where the listing file belongs.
    ASSERT_TRUE(platform::fileio::atomicWrite(
        transfer_,
        "#!/bin/bash\n"
        "[ -z \"$RSYNC_PASSWORD\" ] || exit 5\n"
        "for a in \"$@\"; do case \"$a\" in *p\\&ss*) exit 6;; --port=*) port=${a#--port=};; "
        "--password-file=*) [ \"$(cat \"${a#--password-file=}\")\" = 'p&ss=w' ] && pw=1;; esac; done\n"
        "[ -n \"$pw\" ] || exit 5\n"
        "exec 3<>/dev/tcp/127.0.0.1/$port || exit 7\n"
        "echo hello >&3\n"
        "read -t 10 reply <&3; [ \"$reply\" = hello ] || exit 8\n"
        "exec 3>&-\n"
        "[ -n \"$FAIL_TRANSFER\" ] && exit 1\n"
        "for last; do :; done\n"
        "[ -n \"$UNREADABLE_LISTING\" ] && exec mkdir \"$last/filelist_final.ldb\"\n"
        "cp '" + listing_ + "' \"$last/filelist_final.ldb\"\n",
        0700));
    keys_->set("ExecuterPath", transfer_);
    folder_ = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {"svcuser"}));
    platform::fileio::createDirectories(folder_, 0700);
    NBDatabaseWrapper old;
    ASSERT_TRUE(old.initializeDatabaseAtPath(folder_, "svcuser", true));
    old.insertRecord({"\\\\Docs\\kept.txt", "2020/01/01", 1, "NA", "NA", false, "T7", "2026-12-01 00:00:00 +0000"}, false, true);
    old.insertRecord({"\\\\Docs\\gone.txt", "2020/01/01", 1, "NA", "NA", false, "T7", "NA"}, false, true);
    old.unInitializeDatabase();
  }
  // The extra CA, tunnel target and timings are static and would outlive the fixture. The
  // environment variables are cleared here too, for a test that stops at an ASSERT before its own
  // cleanup.
  void TearDown() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    ServerListing::setTunnelTargetForTesting("", 0, "");
    ServerListing::setTimings(ServerListing::Timings{});
    ::unsetenv("FAIL_TRANSFER");
    ::unsetenv("UNREADABLE_LISTING");
    CleanupTest::TearDown();
  }
  std::vector<std::string> indexRows() {
    NBDatabaseWrapper db;
    std::vector<std::string> out;
    if (!db.openDatabaseAtPath(folder_, "svcuser.hv")) return out;
    SQLResultSet rs = db.performQuery("SELECT FILEPATH, BKSET_LMD, SYNC_DATE FROM FILE_TABLE ORDER BY FILEPATH");
    while (rs.next())
      out.push_back(rs.stringForColumnIndex(0) + " " + rs.stringForColumnIndex(1) + " " + rs.stringForColumnIndex(2));
    return out;
  }
  // Holds an ampersand and an equals sign, which would break up a form field if they were sent
  // unencoded.
  static constexpr const char* kSecret = "p&ss=w";
  plomartest::FixtureHttpsServer web_;
  plomartest::EchoServer echo_;
  // Declared after echo_, so it is destroyed before the server it forwards to.
  std::unique_ptr<plomartest::StunnelServer> storage_;
  std::string listing_, transfer_, folder_;
};

TEST_F(ListingFlowTest, AListingThroughTheTunnelReplacesTheIndexAndKeepsItsMarks) {
  // The listing may still be running when start() returns, so the index is read after the wait.
  ASSERT_TRUE(ServerListing::start("svcuser"));
  ServerListing::waitForListings();
  // The mark and sync date of kept.txt outlive the listing, new file.txt starts with NA for both,
  // and gone.txt is dropped.
  EXPECT_EQ(indexRows(), (std::vector<std::string>{"\\\\Docs\\kept.txt T7 2026-12-01 00:00:00 +0000",
                                                   "\\\\Docs\\new file.txt NA NA"}));
  EXPECT_GT(echo_.bytesReceived(), 0u);  // the transfer went through the TLS tunnel
  auto listing = web_.requests("/cgi-bin/localdb_list_files_server.cgi");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing[0].method, "POST");
  // The form fields are compared in decoded form, so a match shows that the password's special
  // characters were encoded properly.
  EXPECT_EQ(listing[0].form.at("passwd"), kSecret);
  EXPECT_EQ(listing[0].form.at("user"), "alice");
  EXPECT_EQ(web_.requests("/cgi-bin/delete_mac_1206.cgi").size(), 2u);
  for (const auto& r : web_.requests()) EXPECT_EQ(r.target.find("p%26ss"), std::string::npos) << r.target;
}

// Behind a proxy that asks for credentials, the listing's requests to the service go through it
// with the credentials of the proxy settings, which reach the proxy only.
TEST_F(ListingFlowTest, TheListingsRequestsGoThroughAnAuthenticatingProxyWithItsStoredCredentials) {
  plomartest::TinyProxy proxy({{{"proxyuser", "pr0xy-Pw"}}, {web_.port(), storage_->port()}});
  ASSERT_TRUE(plomartest::writeProxySettingsFile(HVLocalizedString("ProxySetting"), 1, proxy.address(),
                                                 std::to_string(proxy.port()), 1, "proxyuser", "pr0xy-Pw"));
  ServerListing::performListingUsingCGIScript("svcuser");
  const auto listing = web_.requests("/cgi-bin/localdb_list_files_server.cgi");
  ASSERT_FALSE(listing.empty()) << proxy.log();
  EXPECT_FALSE(web_.requests("/cgi-bin/ldb_file_present.cgi").empty());
  EXPECT_FALSE(web_.requests("/cgi-bin/delete_mac_1206.cgi").empty());
  // HTTPS through a proxy opens with a CONNECT request, so this count shows that the requests did
  // not go straight to web_.
  EXPECT_GE(proxy.connectRequests(), 2u);
  for (const auto& r : web_.requests()) EXPECT_FALSE(r.header("Proxy-Authorization")) << r.target;
}

TEST_F(ListingFlowTest, FailedDownloadsLeaveTheIndexAsItWas) {
  ::setenv("FAIL_TRANSFER", "1", 1);
  const std::vector<std::string> before = indexRows();
  EXPECT_FALSE(ServerListing::performListingUsingCGIScript("svcuser"));
  EXPECT_EQ(indexRows(), before);
  // A downloaded listing that cannot be read.
  ::unsetenv("FAIL_TRANSFER");
  ::setenv("UNREADABLE_LISTING", "1", 1);
  // This time the transfer itself exits with success, but a directory stands in place of the
  // listing file, so the failure comes from the parse.
  EXPECT_FALSE(ServerListing::performListingUsingCGIScript("svcuser"));
  EXPECT_EQ(indexRows(), before);
  ::unsetenv("UNREADABLE_LISTING");
  // An account the listing script calls invalid: nothing is downloaded.
  ::unsetenv("FAIL_TRANSFER");
  web_.script("/cgi-bin/localdb_list_files_server.cgi", {plomartest::FixtureReply::withStatus(200, "Invalid user\n")});
  web_.script("/cgi-bin/ldb_file_present.cgi", {plomartest::FixtureReply::withStatus(200, "x:no\n")});
  EXPECT_FALSE(ServerListing::performListingUsingCGIScript("svcuser"));
  EXPECT_EQ(indexRows(), before);
}

}  // namespace

namespace {

class QarnListingTest : public cleanuptest::CleanupTest {};

// Two files are backed up, and the old index is seeded with one of them and with a path that was
// not backed up. No web server or tunnel is set up for this run.
TEST_F(QarnListingTest, AQarnAccountsListingComesFromTheEnginesSearchOfItsComputerFolder) {
  accounts_->kind = 3;
  CleanupServices::shared().fileIndexDetails = [](const std::string&) {
    return Value::dictionary({{"Account Type", true}, {"Server Address", "storage.test"}});
  };
  ASSERT_TRUE(platform::plist::writeFile(
      HVLocalizedString("MultiplePCStateFilePath"),
      Value::dictionary({{cleanuptest::kUser, Value::dictionary({{"EnableMultipleMacBackupKey", "1"},
                                                                 {"MultipleMacFolderName", cleanuptest::kMachine}})}})));
  for (const char* p : {"/docs/a.txt", "/docs/sub/b.txt"}) backUp(keys_->path("disk") + p);
  const std::string folder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {cleanuptest::kUser}));
  platform::fileio::createDirectories(folder, 0700);
  const std::string a = cleanuppaths::windowsForm("/" + cleanuptest::kMachine + keys_->path("disk") + "/docs/a.txt", false);
  {
    NBDatabaseWrapper old;
    ASSERT_TRUE(old.initializeDatabaseAtPath(folder, cleanuptest::kUser, true));
    old.insertRecord({a, "2020/01/01", 1, "NA", "NA", false, "T7", "NA"}, false, true);
    old.insertRecord({"\\\\gone", "2020/01/01", 1, "NA", "NA", false, "T7", "NA"}, false, true);
    old.unInitializeDatabase();
  }
  EXPECT_TRUE(ServerListing::performListingUsingCGIScript(cleanuptest::kUser));
  NBDatabaseWrapper check;
  ASSERT_TRUE(check.openDatabaseAtPath(folder, cleanuptest::kUser + ".hv"));
  SQLResultSet rs = check.performQuery("SELECT FILEPATH, BKSET_LMD FROM FILE_TABLE ORDER BY FILEPATH");
  std::vector<std::string> got;
  while (rs.next()) got.push_back(rs.stringForColumnIndex(0) + " " + rs.stringForColumnIndex(1));
  // The merge rule is that of a downloaded listing: a.txt keeps T7, b.txt comes in with NA, and
  // gone is dropped.
  EXPECT_EQ(got, (std::vector<std::string>{
                     a + " T7",
                     cleanuppaths::windowsForm("/" + cleanuptest::kMachine + keys_->path("disk") + "/docs/sub/b.txt", false) + " NA"}));
}

}  // namespace

#include "index_db/NBServerDatabaseDownloader.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/index_db/IndexTestSupport.h"
#include "index_db/NBServerDatabaseController.h"
#include "testing/TinyProxy.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace indexdbtest;
using platform::Value;

const std::string kUser = "dedupuser";
const std::string kProfile = "alice";
const std::string kPassword = "s3cret-Pass";

// An engine line of the dedup search in the engine's attribute form.
std::string item(int refId, const std::string& path) {
  // The ref id closes the checksum because the letter repeats after six ids: 1 and 7 both give 32
  // times "b", but end in "1" and "7". The fixed attributes alone lift the line over
  // kMinimumLineLength, so even a short path is read as a record.
  return "<item fname=\"" + path + "\" checksum=\"" + std::string(32, 'a' + refId % 6) + std::to_string(refId) +
         "\" version=\"2\" repo_number=\"1\" soft_link=\"0\" ref_id=\"" + std::to_string(refId) +
         "\" fullpath_seekid=\"" + std::to_string(refId) + "\" />";
}
// Far shorter than kMinimumLineLength, so the end of paging must be found apart from the length
// rule for records.
const std::string kNoItems = "<result items_found=\"0\" />";

// An empty string means that its callback is not made at all.
struct Page {
  std::string output, error;
};

// Plays the engine: the page comes from the command's --rowid; it records what it was given and
// what the secret files held while it ran.
class ScriptedRun : public DedupSearchRun {
 public:
  // Lives in the fixture and is shared by reference, so what one run records is still there after
  // the downloader has dropped that run.
  struct Script {
    std::map<std::string, Page> pages;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> passwordsSeen;
    int stops = 0;
    std::function<void(const std::string& rowid)> onPage;
  };
  explicit ScriptedRun(Script& s) : s_(s) {}
  void start(const Command& c, Delegate& d) override {
    s_.commands.push_back(c.arguments);
    // The 21st command is recorded but brings no output, which stops the loop, so such a test
    // fails on its counts instead of hanging.
    if (s_.commands.size() > 20) return;  // a page loop that never ends
    std::string rowid;
    for (const auto& a : c.arguments) {
      if (a.rfind("--rowid=", 0) == 0) rowid = a.substr(8);
      // Read during the run because the work folder is gone once the download has completed; a
      // file that cannot be read shows up as "<missing>".
      if (a.rfind("--password-file=", 0) == 0)
        s_.passwordsSeen.push_back(platform::fileio::readFile(a.substr(16)).value_or("<missing>"));
    }
    // Comes before the page's text is handed over, so a test can change the fixture between two
    // pages.
    if (s_.onPage) s_.onPage(rowid);
    running_ = true;
    // A row id without a script entry gets an empty page here, that is, a run with neither output
    // nor error.
    const Page& p = s_.pages[rowid];
    if (!p.output.empty()) d.updateProgress(p.output);
    // The delegate may call stop() from inside updateProgress(); that clears running_, and the
    // error text is then held back as with a killed engine.
    if (running_ && !p.error.empty()) d.getError(p.error);
    running_ = false;
  }
  bool isRunning() const override { return running_; }
  void stop() override {
    ++s_.stops;
    running_ = false;
  }

 private:
  Script& s_;
  bool running_ = false;
};

class Delegate : public AccountDatabaseDownloadFailedProtocol {
 public:
  int calls = 0;
  void startAccountDBDownlaodInFailureForUser(const std::string&, const std::string&) override { ++calls; }
};

// Downloaders made here hold pointers and references into the fixture, so they must be gone before
// it is; the tests keep them in locals.
class DownloaderTest : public IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    const std::string home = keys_->makeHome(kProfile);
    const std::string login = platform::text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home});
    platform::fileio::createDirectories(login.substr(0, login.rfind('/')));
    // The password goes in encrypted, while the tests look for its plain form in the password
    // file, so the downloader has to decrypt it on the way.
    ASSERT_TRUE(platform::plist::writeFile(
        login, Value::dictionary({{"Username", kUser},
                                  {"serverName", "store.example"},
                                  {"serverIP", "127.0.0.1"},
                                  {"EPassword", NSStringHalvernExtension::encryptedString(kPassword).value_or("")}})));
  }
  // Puts three files on the stand-in engine's server and runs one account download through the
  // transfer-engine layer's runner, which starts the stand-in (the key table's engine).
  bool downloadFromStandIn() {
    // The server's tree is store/user/device-id/home followed by the full path: /Users/a/one.txt
    // lies under dedupuser/device-dev1/home/Users/a. The device file written below names the same
    // dev1.
    const std::string store = keys_->path("store");
    const std::string data = store + "/" + kUser + "/device-dev1/home";
    for (const char* p : {"/Users/a/one.txt", "/Users/a/sub/two.txt", "/Users/b/three.txt"})
      if (!platform::fileio::createDirectories(data + std::string(p).substr(0, std::string(p).rfind('/'))) ||
          !platform::fileio::atomicWrite(data + p, std::string("content of ") + p))
        return false;
    const std::string device = file("DeviceInfoPath");
    platform::fileio::createDirectories(device.substr(0, device.rfind('/')));
    if (!platform::plist::writeFile(device, Value::dictionary({{"device_id", "dev1"}}))) return false;
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    // The engine runner of the transfer-engine layer runs the stand-in (the key table's engine).
    ServerIndexDownloader::Environment env;
    // makeRun stays unset, which selects the default runner. The controller is kept in account_ so
    // that a test can query it after the download.
    env.mirror = [this] {
      if (!account_) {
        account_ = std::make_shared<NBServerDatabaseController>(kUser, kProfile);
        account_->initializeAccountServerDatabase(true);
      }
      return account_;
    };
    NBServerDatabaseDownloader d(kUser, kProfile, env);
    // Returns when the download has ended, so the engine's variable can be removed straight
    // afterwards.
    d.main();
    ::unsetenv("ENGINE_SIM_STORE");
    return d.completed();
  }
  // D picks the mirror as well as the downloader: the account and repository mirrors have separate
  // controllers and separate initialisers.
  template <class D>
  std::unique_ptr<D> make() {
    ServerIndexDownloader::Environment env;
    env.makeRun = [this] { return std::make_unique<ScriptedRun>(script_); };
    const bool repo = std::is_same_v<D, NBRepoServerDownloader>;
    env.mirror = [this, repo] {
      // A reference, so the new controller is stored in the fixture. Later calls get the same one
      // until a test clears the member, and the next call then builds another.
      auto& m = repo ? repo_ : account_;
      if (!m) {
        m = std::make_shared<NBServerDatabaseController>(kUser, kProfile);
        repo ? m->initializeRepoServerDatabase(true) : m->initializeAccountServerDatabase(true);
      }
      return m;
    };
    auto d = std::make_unique<D>(kUser, kProfile, env);
    d->setDelegate(&delegate_);
    return d;
  }
  std::string file(const char* key) const { return platform::text::format(HVLocalizedString(key), {kUser}); }
  std::string accountRows() { return scalar(NBServerDatabaseController::accountMirrorPath(kUser), "SELECT count(*) FROM hvfile"); }

  ScriptedRun::Script script_;
  std::shared_ptr<NBServerDatabaseController> account_, repo_;
  Delegate delegate_;
};

TEST_F(DownloaderTest, PagesFollowTheLastRowIdUntilNoItemsAreReported) {
  // Row ids run 0, 2, 3: the first page ends with ref_id 2, the second with 3, and the third
  // reports no items, which makes three commands. The last line of the first page is under 100
  // characters and must neither add a row nor move the row id.
  script_.pages["0"] = {item(1, "/Users/a/one.txt") + "\n" + item(2, "/Users/a/two.txt") + "\n" +
                        "<item fname=\"/short\" checksum=\"x\" />\n", ""};
  script_.pages["2"] = {item(3, "/Users/b/three.txt") + "\n", ""};
  script_.pages["3"] = {kNoItems + "\n", ""};
  auto d = make<NBServerDatabaseDownloader>();
  d->main();
  ASSERT_EQ(script_.commands.size(), 3u);
  EXPECT_TRUE(d->completed());
  EXPECT_EQ(accountRows(), "3");
  // The short line held a record but is not read.
  EXPECT_EQ(scalar(NBServerDatabaseController::accountMirrorPath(kUser), "SELECT count(*) FROM hvfile WHERE NAME = '''short'''"), "0");
  // The positions are part of the check. The account command has --rowid before --limit; the
  // repository command has them the other way round.
  const auto& args = script_.commands[0];
  EXPECT_EQ(args[4], "--dedup-search");
  EXPECT_EQ(args[12], "--rowid=0");
  EXPECT_EQ(args[13], "--limit=4000");
  EXPECT_EQ(args.back(), "dedupuser@store.example::home/");
  // The password reached the engine through a file, never on its command line.
  for (const auto& a : args) EXPECT_EQ(a.find(kPassword), std::string::npos) << a;
  EXPECT_EQ(script_.passwordsSeen[0], kPassword);
  EXPECT_FALSE(platform::fileio::exists(d->workFolder()));
  EXPECT_FALSE(platform::fileio::exists(file("AccountDBTempTextFile")));
  // After "no items" the next account download starts over from row id 0.
  EXPECT_FALSE(platform::fileio::exists(file("AccountDBLastRowIDDetails")));
}

TEST_F(DownloaderTest, TheEnginesOutputLiesInTheAccountsRootOnlyFolderAndALinkPlantedWhereItGoesIsNeverFollowed) {
  const std::string runFolders = platform::text::format(HVLocalizedString("RootUserFolder"), {kUser}) + "/Operation";
  const std::string outside = keys_->path("outside");
  ASSERT_TRUE(platform::fileio::createDirectories(outside, 0700));
  // Has the name of the engine's output file, so following the link would overwrite or remove it;
  // either way the text read back at the end would no longer be "kept".
  ASSERT_TRUE(platform::fileio::atomicWrite(outside + "/OutData.txt", "kept", 0600));
  ASSERT_TRUE(platform::fileio::createDirectories(runFolders, 0700));
  // The link takes the very name of the work folder, before the downloader is made.
  ASSERT_EQ(::symlink(outside.c_str(), (runFolders + "/AccountServerDBDownload").c_str()), 0);
  script_.pages["0"] = {item(1, "/Users/a/one.txt") + "\n", ""};
  script_.pages["1"] = {kNoItems + "\n", ""};
  auto d = make<NBServerDatabaseDownloader>();
  EXPECT_EQ(d->workFolder(), runFolders + "/AccountServerDBDownload/");
  d->main();
  ASSERT_EQ(script_.commands.size(), 2u);
  EXPECT_TRUE(d->completed());
  int outputs = 0;
  for (const std::string& a : script_.commands[0]) {
    // Two arguments name these files, one for output and one for errors, and both must lie below
    // the work folder.
    if (a.find("OutData") == std::string::npos && a.find("ErrorData") == std::string::npos) continue;
    ++outputs;
    EXPECT_NE(a.find(runFolders + "/AccountServerDBDownload/"), std::string::npos) << a;
  }
  EXPECT_EQ(outputs, 2);
  EXPECT_EQ(platform::fileio::readFile(outside + "/OutData.txt").value_or(""), "kept");
  struct stat st {};
  // The path ends in a slash, so a link left in place would resolve to the outside folder, which
  // still exists, and this check would fail too.
  EXPECT_NE(::lstat(d->workFolder().c_str(), &st), 0) << "the work folder goes after the download";
}

TEST_F(DownloaderTest, RepositoryDownloadKeepsItsRowIdForTheNextDownload) {
  script_.pages["0"] = {item(7, "/r/x.bin") + "\n", ""};
  script_.pages["7"] = {kNoItems, ""};
  make<NBRepoServerDownloader>()->main();
  // The account download removes its row id file after "no items"; the repository one keeps 7 and
  // goes on from there.
  EXPECT_EQ(platform::fileio::readFile(file("RepoDBLastRowIDDetails")).value_or(""), "7");
  EXPECT_EQ(script_.commands[0][12], "--limit=4000");
  EXPECT_EQ(script_.commands[0][4], "--dedup-search2");
  EXPECT_EQ(scalar(NBServerDatabaseController::repositoryMirrorPath(kUser), "SELECT count(*) FROM hvfile"), "1");
  // Cleared so that index 0 below is the first command of the second download. Page 7 then ends
  // that download at once.
  script_.commands.clear();
  make<NBRepoServerDownloader>()->main();
  EXPECT_EQ(script_.commands.at(0)[13], "--rowid=7");
}

TEST_F(DownloaderTest, AFatalErrorTextRecordsTheTimeTellsTheDelegateOnceAndKeepsTheRowId) {
  // The first page succeeds and the second fails, so both the row already received and row id 4
  // must outlive the error. The next download can then go on after row 4.
  script_.pages["0"] = {item(4, "/Users/a/f.txt") + "\n", ""};
  script_.pages["4"] = {"", "nbqarn error: encryption verification failed\n"};
  auto d = make<NBServerDatabaseDownloader>();
  d->main();
  EXPECT_EQ(delegate_.calls, 1);
  EXPECT_TRUE(d->completed());
  EXPECT_TRUE(platform::plist::readFile(file("AccountDBDownloadErrorTimeDetails")).has_value());
  EXPECT_EQ(platform::fileio::readFile(file("AccountDBLastRowIDDetails")).value_or(""), "4");
  EXPECT_EQ(accountRows(), "1");
}

TEST_F(DownloaderTest, TooManyConnectionsWritesTheSharedLastDownloadFileInBothDownloaders) {
  for (bool repo : {false, true}) {
    // Both downloaders write the same file, so the one from the first pass has to go or the second
    // pass would prove nothing.
    platform::fileio::removeFile(HVLocalizedString("ServerDatabaseLastDownloadDetails"));
    script_.pages["0"] = {"", "max connections dedup search (50) reached"};
    if (repo) make<NBRepoServerDownloader>()->main();
    else make<NBServerDatabaseDownloader>()->main();
    auto v = platform::plist::readFile(HVLocalizedString("ServerDatabaseLastDownloadDetails"));
    ASSERT_TRUE(v.has_value()) << repo;
    EXPECT_TRUE((*v)["lastServerDownloadTime"].isDate());
  }
  EXPECT_EQ(delegate_.calls, 0);
}

TEST_F(DownloaderTest, ARunWithoutAnyOutputStopsAndLeavesTheMarker) {
  // With no page scripted, the run ends without calling the delegate. That must not count as "no
  // items", or an engine that failed silently would pass for a full index.
  auto d = make<NBServerDatabaseDownloader>();
  d->main();
  EXPECT_EQ(script_.commands.size(), 1u);
  EXPECT_FALSE(d->completed());
  EXPECT_TRUE(platform::fileio::exists(file("AccountDBTempTextFile")));
}

TEST_F(DownloaderTest, ADownloadWhoseRowsCouldNotBeCommittedStaysUnfinishedAndIsRetried) {
  std::string page;
  for (int i = 1; i <= 2000; ++i) page += item(i, "/Users/a/f" + std::to_string(i)) + "\n";
  script_.pages["0"] = {page, ""};
  script_.pages["2000"] = {kNoItems, ""};
  auto d = make<NBServerDatabaseDownloader>();
  // The mirror's log cannot grow past its present size, so the download's rows cannot be committed.
  struct stat wal {};
  // The log must exist before main() runs, so this also relies on the mirror being open by the
  // time make() returns.
  ASSERT_EQ(::stat((NBServerDatabaseController::accountMirrorPath(kUser) + "-wal").c_str(), &wal), 0);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default; ignored, the write
  // fails with an error that the database can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Lowers the soft limit alone, so the old value can be put back. The limit holds for the whole
  // process but per file: small state files can still be written while the log cannot take 2,000
  // rows.
  small.rlim_cur = static_cast<rlim_t>(wal.st_size) + 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  d->main();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  // The second page is still asked for; the lost rows decide the outcome at the end and not the
  // paging.
  EXPECT_EQ(script_.commands.size(), 2u);
  EXPECT_EQ(accountRows(), "0");
  // Not taken as downloaded: the marker stays, the failure time is written and the delegate retries.
  EXPECT_FALSE(d->completed());
  EXPECT_TRUE(platform::fileio::exists(file("AccountDBTempTextFile")));
  EXPECT_TRUE(platform::plist::readFile(file("AccountDBDownloadErrorTimeDetails")).has_value());
  EXPECT_EQ(delegate_.calls, 1);
  // The next download writes the rows and completes.
  auto again = make<NBServerDatabaseDownloader>();
  // The 2,000 rows come from page 0. Had the failed download left row id 2000 behind, this one
  // would get "no items" at once and the mirror would stay empty.
  again->main();
  EXPECT_TRUE(again->completed());
  EXPECT_EQ(accountRows(), "2000");
  EXPECT_FALSE(platform::fileio::exists(file("AccountDBTempTextFile")));
}

TEST_F(DownloaderTest, AMirrorMadeAgainDuringTheDownloadTakesOverItsWrites) {
  script_.pages["0"] = {item(1, "/Users/a/one.txt") + "\n", ""};
  script_.pages["1"] = {item(2, "/Users/a/two.txt") + "\n", ""};
  script_.pages["2"] = {kNoItems, ""};
  std::shared_ptr<NBServerDatabaseController> first;
  // The registry replaces the mirror (its recreation after a backup) while the download runs.
  script_.onPage = [&](const std::string& rowid) {
    if (rowid != "1") return;
    // Row 1 went through the old controller and row 2 goes through a new one on the same database.
    // Holding the old one in first also keeps its address from being reused, which the comparison
    // below needs.
    first = std::exchange(account_, nullptr);
  };
  auto d = make<NBServerDatabaseDownloader>();
  d->main();
  EXPECT_TRUE(d->completed());
  EXPECT_NE(first, account_);
  EXPECT_EQ(accountRows(), "2");
}

}  // namespace

namespace {

TEST_F(DownloaderTest, TheEngineStandInFillsTheAccountMirror) {
  ASSERT_TRUE(downloadFromStandIn());
  const std::string mirror = NBServerDatabaseController::accountMirrorPath(kUser);
  // Names are stored with their SQL quotes as part of the value, so folder and file join as two
  // quoted pieces, and the literal '''two.txt''' matches the stored 'two.txt'.
  EXPECT_EQ(column(mirror, "SELECT hvfolder.NAME||hvfile.NAME FROM hvfile JOIN hvfolder USING (DIRID) ORDER BY 1"),
            (std::vector<std::string>{"'/Users/a/''one.txt'", "'/Users/a/sub/''two.txt'", "'/Users/b/''three.txt'"}));
  // Looking up by checksum gives the path joined and without the quotes.
  EXPECT_EQ(account_->fetchRecordsFromAccountDBForChecksums(
                      {scalar(mirror, "SELECT HASH_VALUE FROM hvfile WHERE NAME = '''two.txt'''")})
                .begin()
                ->second[serverindex::kFilePath]
                .asString(),
            "/Users/a/sub/two.txt");
}

TEST_F(DownloaderTest, AProxyPasswordReachesTheEngineOnlyThroughItsArgumentFile) {
  const std::string log = keys_->path("engine-args.log"), runLog = keys_->path("engine-runs.log");
  ::setenv("ENGINE_SIM_ARGS_LOG", log.c_str(), 1);
  ::setenv("ENGINE_SIM_RUN_LOG", runLog.c_str(), 1);
  ASSERT_TRUE(plomartest::writeProxySettingsFile(HVLocalizedString("ProxySetting"), 1, "127.0.0.1", "3128", 1, "pxuser",
                                                 "pxsecret"));
  // The result is kept and checked after the variables are removed, since a failing ASSERT here
  // would return early and leave them set for later tests.
  const bool done = downloadFromStandIn();
  ::unsetenv("ENGINE_SIM_ARGS_LOG");
  ::unsetenv("ENGINE_SIM_RUN_LOG");
  EXPECT_TRUE(done);
  // What /proc showed of each run at its start: neither password in its arguments or environment.
  int runs = 0;
  for (const std::string& line : platform::text::split(platform::fileio::readFile(runLog).value_or(""), "\n")) {
    if (line.empty()) continue;
    const auto run = nlohmann::json::parse(line);
    if (run.value("event", "") != "process") continue;
    ++runs;
    for (const std::string& secret : {kPassword, std::string("pxsecret")}) {
      // dump() turns the whole list into one text, so a single search covers the arguments
      // together.
      EXPECT_EQ(run["cmdline"].dump().find(secret), std::string::npos) << line;
      EXPECT_EQ(run["environ"].dump().find(secret), std::string::npos) << line;
    }
  }
  // Without this, an empty or missing log would skip the loop and pass.
  EXPECT_GT(runs, 0);
  const std::optional<std::string> lines = platform::fileio::readFile(log);
  ASSERT_TRUE(lines && !lines->empty());
  for (const std::string& line : platform::text::split(*lines, "\n")) {
    if (line.empty()) continue;
    const auto run = nlohmann::json::parse(line);
    // The command line holds the argument file only; the file carried the proxy.
    ASSERT_EQ(run["argv"].size(), 1u) << line;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(run["argv"][0].get<std::string>().rfind("--utf8-cmd=", 0), 0u) << line;
    EXPECT_NE(run["arguments"].dump().find("--proxy=pxuser:"), std::string::npos) << line;
  }
}

}  // namespace

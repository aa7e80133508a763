#include "logging/OnlineLogController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "logging/ClientOnlineLogController.h"
#include "logging/EngineUploadWrapper.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using plomartest::localTime;

std::string read(const std::string& path) { return plomartest::readWholeFile(path); }

// Relative path -> content of every file under `root`.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = read(it->path().string());
  }
  return files;
}

// What one engine run saw, and how it is to end.
struct EngineRun {
  EngineUploadSettings settings;
  std::string listFile, serverPath, listText, newServerIP;
  std::map<std::string, std::string> staged;  // the staging folder at the time of the run
  bool errorFileEmpty = false;
};

struct FakeEngine {
  std::mutex lock;
  std::vector<EngineRun> runs;
  std::string errorText;  // reported to the delegate and written to the error file
  int result = 0;
  bool held = false;  // runs wait until released
  std::condition_variable released;
};

FakeEngine* gEngine = nullptr;

class FakeWrapper : public EngineUploadWrapper {
 public:
  explicit FakeWrapper(EngineUploadSettings s) { run_.settings = std::move(s); }
  void SetDelegate(StateUpdater* d) override { delegate_ = d; }
  void setNewServerIP(const std::string& a) override { run_.newServerIP = a; }
  int BackupData(const std::string& listFile, const std::string& serverPath) override {
    run_.listFile = listFile;
    run_.serverPath = serverPath;
    run_.listText = read(listFile);
    run_.errorFileEmpty = platform::fileio::exists(run_.settings.errorFile) && read(run_.settings.errorFile).empty();
    run_.staged = tree(run_.settings.backupSetPath);
    std::unique_lock guard(gEngine->lock);
    gEngine->released.wait(guard, [] { return !gEngine->held; });
    if (!gEngine->errorText.empty()) {
      platform::fileio::atomicWrite(run_.settings.errorFile, gEngine->errorText);
      delegate_->errorOccuredDuringOperation(gEngine->errorText);
    }
    delegate_->OperationState(gEngine->errorText.empty() ? 1 : 0);
    gEngine->runs.push_back(run_);
    return gEngine->result;
  }

 private:
  EngineRun run_;
  StateUpdater* delegate_ = nullptr;
};

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setNowForTesting([] { return localTime(2026, 3, 7, 14, 5, 9); });
    gEngine = &engine_;
    setEngineUploadFactory([](const EngineUploadSettings& s) { return std::make_unique<FakeWrapper>(s); });
    sessions_ = table_.path("home/anna/.local/share/plomar/session-logs");
    upload_ = table_.path("users/anna/SessionUpload/Mac") + "/";
    ASSERT_TRUE(platform::fileio::createDirectories(table_.path("home/anna")));
  }
  void TearDown() override {
    OnlineLogController::SharedOnlineLogController().waitForUploads();
    setEngineUploadFactory({});
    gEngine = nullptr;
    platform::Clock::setNowForTesting({});
  }

  template <class Controller>
  void prepare(Controller& c) {
    c.setUserName("anna@example");
    c.setPassword("secret");
    c.setServerIP("10.0.0.9");
    c.setNewServerIP("10.0.0.10");
    c.setExecuterPath("/usr/bin/engine");
    c.setProfileName("anna");
    c.setSessionPath(sessions_);
    c.setOperationSessionFile("");
    c.setIsCDP(false);
    c.setIsQarnUser(true);
    c.setPrivateKeyPath("/keys/anna.pem");
  }

  static constexpr const char* kServerPath = "/backup_restore_logs_do_not_delete/Mac";
  static constexpr const char* kRecordName = "03-07-2026_03072026140509.xml";
  static constexpr const char* kSessionName = "03-07-2026_03072026140509.txt";

  plomartest::TempKeyTable table_;
  FakeEngine engine_;
  std::string sessions_, upload_;
};

TEST_F(SessionLogTest, SessionFileKeepsTodayAndTheNamedFiles) {
  ClientOnlineLogController c;
  ASSERT_TRUE(platform::fileio::createDirectories(upload_ + "a folder 03-06-2026"));
  for (const char* name : {"03-06-2026_03062026100000.xml", "BackupTime.txt", "FileCountInfo.plist",
                           "03072026_cdplogs.txt", "03062026_cdplogs.txt", "other.txt"}) {
    ASSERT_TRUE(platform::fileio::atomicWrite(upload_ + name, "x"));
  }
  EXPECT_EQ(c.SessionFile(upload_), kRecordName);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(upload_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"03072026_cdplogs.txt", "BackupTime.txt", "FileCountInfo.plist",
                                            "a folder 03-06-2026"}));
  ASSERT_TRUE(platform::fileio::atomicWrite(upload_ + "03-07-2026_03072026080000.xml", "r"));
  EXPECT_EQ(c.SessionFile(upload_), "03-07-2026_03072026080000.xml");
}

TEST_F(SessionLogTest, SessionTextLines) {
  auto& shared = OnlineLogController::SharedOnlineLogController();
  ClientOnlineLogController client;
  prepare(shared);
  prepare(client);

  shared.setSessionPath("");
  EXPECT_EQ(shared.AppendOperationMessage("nowhere"), 0);
  EXPECT_EQ(shared.OperationSessionFile(), "");
  EXPECT_FALSE(platform::fileio::exists(sessions_));

  shared.setSessionPath(sessions_ + "/shared");
  shared.AppendOperationMessage("one");
  shared.AppendOperationMessage("two\n");
  EXPECT_EQ(shared.OperationSessionFile(), sessions_ + "/shared/" + kSessionName);
  EXPECT_EQ(read(shared.OperationSessionFile()), "one\r\ntwo\n\r\n");

  client.setSessionPath(sessions_ + "/client");
  client.setIsCDP(true);
  client.AppendOperationMessage("one");
  client.AppendOperationMessage("two\n");
  EXPECT_EQ(client.OperationSessionFile(), sessions_ + "/client/03-07-2026_00-00-00.txt");
  EXPECT_EQ(read(client.OperationSessionFile()), "one\r\ntwo\n\r");

  // A session file that went away is not recreated.
  platform::fileio::removeFile(client.OperationSessionFile());
  client.AppendOperationMessage("three");
  EXPECT_FALSE(platform::fileio::exists(client.OperationSessionFile()));
  shared.setOperationSessionFile("");
}

TEST_F(SessionLogTest, SharedUploadStagesTheDayAndTheSessionText) {
  auto& shared = OnlineLogController::SharedOnlineLogController();
  prepare(shared);
  shared.AppendOperationMessage("File: /a & b");
  const std::string session = shared.OperationSessionFile();
  ASSERT_TRUE(platform::fileio::createDirectories(upload_));
  ASSERT_TRUE(platform::fileio::atomicWrite(upload_ + "03-07-2026_03072026080000.xml", "<record>old</record>"));
  EXPECT_EQ(shared.AppendMessageSessionUpload("<record>new</record>", upload_, kServerPath), 0);
  EXPECT_EQ(shared.OperationSessionFile(), "");
  EXPECT_FALSE(platform::fileio::exists(session));
  shared.waitForUploads();

  ASSERT_EQ(engine_.runs.size(), 1u);
  const EngineRun& run = engine_.runs[0];
  const std::string staging = upload_ + "TEMP03072026140509/";
  EXPECT_EQ(run.listFile, upload_ + "BAckup_01.txt");
  EXPECT_EQ(run.listText, "/Mac/03-07-2026_03072026080000.xml\n/Mac/log/" + std::string(kSessionName));
  EXPECT_EQ(run.serverPath, "/backup_restore_logs_do_not_delete/");
  EXPECT_EQ(run.newServerIP, "10.0.0.10");
  EXPECT_TRUE(run.errorFileEmpty);
  EXPECT_EQ(run.settings.backupSetPath, staging);
  EXPECT_EQ(run.settings.userName, "anna@example");
  EXPECT_EQ(run.settings.password, "secret");
  EXPECT_EQ(run.settings.portOption, "--port=443");
  EXPECT_EQ(run.settings.serverIP, "10.0.0.9");
  EXPECT_EQ(run.settings.executablePath, "/usr/bin/engine");
  EXPECT_TRUE(run.settings.isQarnUser);
  EXPECT_FALSE(run.settings.isSSL);
  EXPECT_FALSE(run.settings.isLocalBackup);
  // What the callers set is the key itself: the upload gets it to write into a file of its own.
  EXPECT_EQ(run.settings.privateKey, "/keys/anna.pem");
  EXPECT_EQ(run.settings.privateKeyPath, "");
  const std::map<std::string, std::string> staged = {
      {"Mac/03-07-2026_03072026080000.xml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><records><record>old</record><record>new</record></records>"},
      {"Mac/log/" + std::string(kSessionName), "File: /a & b\r\n"},
      {"error.rtf", ""}};
  EXPECT_EQ(run.staged, staged);
  EXPECT_FALSE(platform::fileio::exists(staging));  // removed once the upload ended
  EXPECT_EQ(shared.state(), 1);
  EXPECT_EQ(shared.attemptCount(), 1);
  EXPECT_EQ(read(upload_ + "03-07-2026_03072026080000.xml"), "<record>old</record><record>new</record>");
}

TEST_F(SessionLogTest, LocalBackupsAreNotUploaded) {
  auto& shared = OnlineLogController::SharedOnlineLogController();
  prepare(shared);
  shared.setMIsLocalBackup(true);
  shared.AppendMessageSessionUpload("<record/>", upload_, kServerPath);
  shared.waitForUploads();
  shared.setMIsLocalBackup(false);
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_TRUE(platform::fileio::exists(upload_ + "TEMP03072026140509/Mac/" + std::string(kRecordName)));
}

TEST_F(SessionLogTest, NoRecordFileNoUpload) {
  ClientOnlineLogController c;
  prepare(c);
  c.AppendOperationMessage("x");
  c.AppendMessageSessionUpload(std::nullopt, upload_, kServerPath);
  c.waitForUploads();
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_TRUE(platform::fileio::exists(c.OperationSessionFile()));  // stays for the next upload
}

TEST_F(SessionLogTest, UnsafeMachineFolderIsNeverStaged) {
  ClientOnlineLogController c;
  prepare(c);
  c.AppendMessageSessionUpload("<record/>", upload_, "/backup_restore_logs_do_not_delete/..");
  c.waitForUploads();
  EXPECT_TRUE(engine_.runs.empty());
}

// Session texts of an upload that failed for a network, password or maintenance reason go up
// with the next upload; other failures and successes drop them.
TEST_F(SessionLogTest, FailedUploadsAreKeptForTheNextUpload) {
  struct Case {
    std::string error;
    bool kept;
  };
  const Case cases[] = {{"rsync: operation TIMED OUT", true},   {"Network is unreachable", true},
                        {"IO TIMEOUT AFTER 30 seconds", true},  {"network is down", true},
                        {"Account is under maintenance", true}, {"auth: password mismatch", true},
                        {"auth: PASSWORD MISMATCH", false},     {"file vanished", false},
                        {"", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    platform::fileio::removeAll(upload_);
    engine_.runs.clear();
    {
      ClientOnlineLogController c;
      prepare(c);
      c.setMpcName("Mac");
      engine_.errorText = k.error;
      engine_.result = k.error.empty() ? 0 : -1;
      c.AppendOperationMessage("first");
      c.AppendMessageSessionUpload("<record>1</record>", upload_, kServerPath);
      c.waitForUploads();
      EXPECT_EQ(c.shouldConsiderFailedUpload(), k.kept);
      ASSERT_EQ(engine_.runs.size(), 1u);
      EXPECT_EQ(engine_.runs[0].listText, "/Mac/" + std::string(kRecordName) + "\n/Mac/log/" + kSessionName + "\n");
    }
    const std::string failed = upload_ + "FailedUploads/" + kSessionName;
    EXPECT_EQ(platform::fileio::exists(failed), k.kept);
    if (!k.kept) continue;

    // The next operation's upload carries the kept text; success then clears the folder.
    platform::Clock::setNowForTesting([] { return localTime(2026, 3, 7, 15, 0, 0); });
    {
      ClientOnlineLogController next;
      prepare(next);
      next.setMpcName("Mac");
      engine_.errorText.clear();
      engine_.result = 0;
      next.AppendOperationMessage("second");
      next.AppendMessageSessionUpload("<record>2</record>", upload_, kServerPath);
      next.waitForUploads();
    }
    ASSERT_EQ(engine_.runs.size(), 2u);
    EXPECT_EQ(engine_.runs[1].listText, "/Mac/" + std::string(kRecordName) +
                                            "\n/Mac/log/03-07-2026_03072026150000.txt\n/Mac/log/" + kSessionName +
                                            "\n");
    EXPECT_EQ(engine_.runs[1].staged.at("Mac/log/" + std::string(kSessionName)), "first\r\n");
    EXPECT_FALSE(platform::fileio::exists(upload_ + "FailedUploads"));
    platform::Clock::setNowForTesting([] { return localTime(2026, 3, 7, 14, 5, 9); });
  }
}

TEST_F(SessionLogTest, KeptTextsGoUpEvenWithoutASessionTextAndStayWithoutAnEngine) {
  ASSERT_TRUE(platform::fileio::createDirectories(upload_ + "FailedUploads"));
  ASSERT_TRUE(platform::fileio::atomicWrite(upload_ + "FailedUploads/old.txt", "old text"));
  setEngineUploadFactory({});
  {
    ClientOnlineLogController c;
    prepare(c);
    c.AppendMessageSessionUpload("<record/>", upload_, kServerPath);
    c.waitForUploads();
  }
  EXPECT_EQ(read(upload_ + "FailedUploads/old.txt"), "old text");  // no engine: nothing is dropped

  setEngineUploadFactory([](const EngineUploadSettings& s) { return std::make_unique<FakeWrapper>(s); });
  {
    ClientOnlineLogController c;
    prepare(c);
    c.AppendMessageSessionUpload("<record/>", upload_, kServerPath);
    c.waitForUploads();
  }
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0].listText, "/Mac/" + std::string(kRecordName) + "\n/Mac/log/old.txt\n");
  EXPECT_FALSE(platform::fileio::exists(upload_ + "FailedUploads"));
}

TEST_F(SessionLogTest, ContinuousProtectionDayLog) {
  ASSERT_TRUE(platform::fileio::createDirectories(upload_));
  ASSERT_TRUE(platform::fileio::atomicWrite(upload_ + "03062026_cdplogs.txt", "yesterday"));
  ASSERT_TRUE(platform::fileio::atomicWrite(upload_ + "X_CDPLOGS.TXT", "odd case"));
  auto run = [&](const std::string& message) {
    ClientOnlineLogController c;
    prepare(c);
    c.setIsCDP(true);
    c.setCdpcompllog("done " + message);
    c.AppendOperationMessage(message);
    c.AppendMessageSessionUpload("<record/>", upload_, kServerPath);
    c.waitForUploads();
  };
  run("run one");
  EXPECT_FALSE(platform::fileio::exists(upload_ + "03062026_cdplogs.txt"));
  EXPECT_FALSE(platform::fileio::exists(upload_ + "X_CDPLOGS.TXT"));
  EXPECT_EQ(read(upload_ + "03072026_cdplogs.txt"), "run one\r\ndone run one");
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0].staged.at("Mac/log/03-07-2026_00-00-00.txt"), "run one\r\ndone run one");

  run("run two");
  const std::string both = "run two\r\ndone run two\nrun one\r\ndone run one";
  EXPECT_EQ(read(upload_ + "03072026_cdplogs.txt"), both);
  ASSERT_EQ(engine_.runs.size(), 2u);
  EXPECT_EQ(engine_.runs[1].staged.at("Mac/log/03-07-2026_00-00-00.txt"), both);
}

TEST_F(SessionLogTest, LinksPlantedInTheUploadAndSessionFoldersAreNeitherWrittenNorStaged) {
  const std::string secret = table_.path("secret.txt");
  const std::string victim = table_.path("victim.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(secret, "root only", 0600));
  ASSERT_TRUE(platform::fileio::atomicWrite(victim, "victim", 0644));
  const std::string sessions = sessions_ + "/cdp";
  ASSERT_TRUE(platform::fileio::createDirectories(upload_));
  ASSERT_TRUE(platform::fileio::createDirectories(sessions));
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(upload_));
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(sessions));
  // Today's predictable names: the day's record file and the continuous-protection session text.
  ASSERT_EQ(::symlink(secret.c_str(), (upload_ + "03-07-2026_03072026080000.xml").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (sessions + "/03-07-2026_00-00-00.txt").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (upload_ + "03072026_cdplogs.txt").c_str()), 0);

  ClientOnlineLogController c;
  prepare(c);
  c.setSessionPath(sessions);
  c.setIsCDP(true);
  c.setCdpcompllog("done\n/etc/passwd line");
  c.AppendOperationMessage("File: a\nb");
  c.AppendMessageSessionUpload("<record/>", upload_, kServerPath);
  c.waitForUploads();

  EXPECT_EQ(read(secret), "root only");
  EXPECT_EQ(read(victim), "victim");
  ASSERT_EQ(engine_.runs.size(), 1u);
  for (const auto& [name, text] : engine_.runs[0].staged) {
    EXPECT_EQ(text.find("root only"), std::string::npos) << name;
    EXPECT_EQ(text.find("victim"), std::string::npos) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Uploads of one folder in the same second get their own staging folders and their own lists.
TEST_F(SessionLogTest, ConcurrentUploadsIntoOneFolderKeepTheirOwnLists) {
  ClientOnlineLogController a, b;
  prepare(a);
  prepare(b);
  a.setSessionPath(sessions_ + "/a");
  b.setSessionPath(sessions_ + "/b");
  a.AppendOperationMessage("from a");
  b.AppendOperationMessage("from b");
  {
    std::lock_guard guard(engine_.lock);
    engine_.held = true;  // a's run cannot end while b prepares
  }
  a.AppendMessageSessionUpload("<record>a</record>", upload_, kServerPath);
  b.AppendMessageSessionUpload("<record>b</record>", upload_, kServerPath);
  {
    std::lock_guard guard(engine_.lock);
    engine_.held = false;
  }
  engine_.released.notify_all();
  a.waitForUploads();
  b.waitForUploads();
  ASSERT_EQ(engine_.runs.size(), 2u);
  EXPECT_NE(engine_.runs[0].settings.backupSetPath, engine_.runs[1].settings.backupSetPath);
  for (const EngineRun& run : engine_.runs) {
    // Every listed file is in that run's own staging folder.
    std::size_t from = 0;
    while (from < run.listText.size()) {
      std::size_t end = run.listText.find('\n', from);
      if (end == std::string::npos) end = run.listText.size();
      const std::string line = run.listText.substr(from, end - from);
      if (!line.empty()) {
        EXPECT_TRUE(run.staged.count(line.substr(1))) << line;
      }
      from = end + 1;
    }
  }
}

TEST_F(SessionLogTest, RemoveSuccessFileEntries) {
  ClientOnlineLogController c;
  prepare(c);
  for (const char* line : {"Start", "File: /a/b.txt copied", "File: /a/c.txt copied", "Error File: /a/b.txtx",
                           "File: /z failed"}) {
    c.AppendOperationMessage(line);
  }
  c.removeSuccessFileEntries({"/a/b.txt", "/a/c.txt"});
  EXPECT_EQ(read(c.OperationSessionFile()), "Start\r\nFile: /z failed\r\n");
}

// The session text stays open between lines; a line always lands in the file its name leads to
// at that moment, never in one replaced or moved away meanwhile.
TEST_F(SessionLogTest, EachLineLandsInTheFileTheSessionNameLeadsToNow) {
  struct Case {
    const char* what;
    std::function<void(ClientOnlineLogController&, const std::string& session, const std::string& aside)> change;
    const char* afterwards;  // the session file's text after "one", the change and "two"
    const char* aside;       // what the moved-away file holds, when one was moved
  };
  const Case cases[] = {
      {"pruned of its success lines",
       [](ClientOnlineLogController& c, const std::string&, const std::string&) {
         c.removeSuccessFileEntries({"/a/b.txt"});
       },
       "one\r\ntwo\r\n", nullptr},
      {"replaced by another writer",
       [](ClientOnlineLogController&, const std::string& session, const std::string&) {
         ASSERT_TRUE(platform::fileio::atomicWrite(session, "other\r\n"));
       },
       "other\r\ntwo\r\n", nullptr},
      {"renamed away",
       [](ClientOnlineLogController&, const std::string& session, const std::string& aside) {
         ASSERT_EQ(::rename(session.c_str(), aside.c_str()), 0);
       },
       nullptr, "one\r\nFile: /a/b.txt copied\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClientOnlineLogController c;
    prepare(c);
    c.AppendOperationMessage("one");
    c.AppendOperationMessage("File: /a/b.txt copied");
    const std::string session = c.OperationSessionFile();
    const std::string aside = sessions_ + "/aside.txt";
    k.change(c, session, aside);
    c.AppendOperationMessage("two");
    if (k.afterwards) {
      EXPECT_EQ(read(session), k.afterwards);
    } else {
      EXPECT_FALSE(platform::fileio::exists(session));
    }
    if (k.aside) {
      EXPECT_EQ(read(aside), k.aside);
    }
    platform::fileio::removeFile(session);
    platform::fileio::removeFile(aside);
  }
}

TEST(ClientOnlineLogControllerTest, OperationTypes) {
  const std::pair<const char*, long> cases[] = {
      {"Backup", 1},          {"Schedule Backup", 2},    {"Restore", 3},         {"Search", 4},
      {"Delete", 5},          {"Rename", 6},             {"Continuous Backup", 7}, {"Archive Cleanup", 8},
      {"PutBack", 9},         {"Periodic Cleanup", 10},  {"Schedule Restore", 11}, {"Scheduled Backup", 0},
      {"backup", 0},          {"", 0}};
  for (const auto& [name, type] : cases) EXPECT_EQ(ClientOnlineLogController::getOperationType(name), type) << name;
}

}  // namespace

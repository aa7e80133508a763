// The one-shot upload run against the engine stand-in, and the session-log uploaders that use it.

#include "qarn/uploads/Backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/OnlineLogController.h"
#include "logging/StateUpdater.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/ChildProcessView.h"
#include "testing/TempKeyTable.h"
#include "testing/TestAccount.h"
#include "testing/TmpfsDrives.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using plomartest::readWholeFile;
using plomartest::writeWholeFile;

using qarntest::ScopedEnv;

struct RecordingDelegate : StateUpdater {
  void OperationState(int s) override { states.push_back(s); }
  void errorOccuredDuringOperation(const std::string& e) override { errors.push_back(e); }
  std::vector<int> states;
  std::vector<std::string> errors;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string valueAfter(const std::vector<std::string>& args, const std::string& prefix) {
  for (const std::string& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ENGINE_SIM_STORE", store());
    for (const char* k : {"ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_ARGS_LOG"}) env_.unset(k);
    src_ = dir_ / "src";
    ASSERT_TRUE(writeWholeFile(src_ + "/Mac/log/a.txt", "first log\n"));
    ASSERT_TRUE(writeWholeFile(src_ + "/Mac/log/b.txt", "second log\n"));
    ASSERT_TRUE(writeWholeFile(dir_ / "up/list.txt", "/Mac/log/a.txt\n/Mac/log/b.txt\n"));
  }

  std::string store() const { return dir_ / "store"; }
  std::string engine() const { return keys_.value("ExecuterPathQarn"); }
  std::string userFolder(const std::string& user) const {
    return platform::text::appendingPathComponent(keys_.value("ApplicationRootFolderPath"), user);
  }
  void writeKeyFile(const std::string& user, const char* name, const std::string& key) {
    ASSERT_TRUE(writeWholeFile(userFolder(user) + "/" + name, *NSStringHalvernExtension::encryptedString(key)));
  }

  std::unique_ptr<Backup> make(const std::string& user, bool qarn, bool defaultKey, bool local,
                               const std::string& serverFolder, const std::string& keyPath = "") {
    return std::make_unique<Backup>(engine(), user, "s3cret", "--port=443", "storage.test", dir_ / "up/error.rtf",
                                    src_, serverFolder, false, qarn, defaultKey, keyPath, local);
  }

  plomartest::TempKeyTable keys_;
  plomartest::TempDir dir_{"qarn-backup"};
  ScopedEnv env_;
  std::string src_;
};

// Every upload kind and account kind, with the options that must and must not be there.
TEST_F(BackupTest, ArgumentSetsFollowTheAccountAndTheUploadKind) {
  const std::string list = dir_ / "up/list.txt";
  const std::string tmp = "--temp=" + (dir_ / "up");
  const std::string files = "--files-from=" + list;
  const std::string errlog = "--errlog-from=" + (dir_ / "up/error.rtf");
  const std::string dest = "anna@storage.test::home/logs/Mac";
  struct Case {
    const char* what;
    bool ownKeyFile, defaultKey, logFlag, thumbFlag;
    std::string nick;
    std::vector<std::string> expected;  // "PW" stands for the password option
  };
  const Case cases[] = {
      {"session log without the own key file", false, true, true, false, "",
       {"--backup-log", "--relative", "--timeout=90", errlog, "--proxy=", tmp, files, src_, "--port=443", dest}},
      {"session log with the own key file", true, true, true, false, "",
       {"--backup-log", "--relative", "--timeout=90", "--encode", "PW", errlog, "--proxy=", tmp, files, src_,
        "--port=443", dest}},
      {"thumbnail with nick name and private key", true, false, false, true, "My Mac",
       {"--relative", "--timeout=90", "--encode", "PW", "--pvt-key=/keys/k.pem", errlog, "--thumbnail", "--proxy=",
        tmp, files, src_, "--nick-name=My Mac", "--device-id=dev-7", "--port=443", dest}},
      {"image metadata", true, true, false, false, "",
       {"--relative", "--timeout=90", "--encode", "PW", errlog, "--proxy=", tmp, files, src_, "--port=443", dest}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto b = make("Anna", true, k.defaultKey, false, "/logs/Mac", "/keys/k.pem");
    b->setUploadLogFlag(k.logFlag);
    b->setThumbnailUploadFlag(k.thumbFlag);
    b->setNickName(k.nick);
    b->setDeviceID("dev-7");
    // The key folder is the user's as given; the destination's user is lower-cased.
    if (k.ownKeyFile) writeKeyFile("Anna", Backup::kOwnKeyFileName, "own key");
    std::vector<std::string> args = b->argumentsFor(list, "/ignored");
    const std::string pwFile = valueAfter(args, "--password-file=");
    for (std::string& a : args) {
      if (a.rfind("--password-file=", 0) == 0) a = "PW";
    }
    EXPECT_EQ(args, k.expected);
    if (!pwFile.empty()) {
      EXPECT_EQ(readWholeFile(pwFile), "s3cret");
      EXPECT_EQ(modeOf(pwFile), 0600u);
      EXPECT_EQ(modeOf(platform::text::deletingLastPathComponent(pwFile)), 0700u);
    }
    platform::fileio::removeAll(userFolder("Anna"));
  }
}

// The factory's upload takes the flags, nick name and device ID from the settings.
TEST_F(BackupTest, SettingsCarryTheThumbnailFlagsAndTheNickName) {
  const std::string list = dir_ / "up/list.txt";
  EngineUploadSettings s;
  s.executablePath = engine();
  s.userName = "Anna";
  s.password = "s3cret";
  s.portOption = "--port=443";
  s.serverIP = "storage.test";
  s.errorFile = dir_ / "up/error.rtf";
  s.backupSetPath = src_;
  s.serverPath = "/";
  s.isQarnUser = true;
  s.isDefaultKey = true;
  s.uploadLog = false;
  s.thumbnail = true;
  s.nickName = "MyMac";
  s.deviceID = "dev-7";
  Backup b(s);
  EXPECT_FALSE(b.uploadLogFlag());
  EXPECT_TRUE(b.thumbnailUploadFlag());
  EXPECT_EQ(b.argumentsFor(list, "/ignored"),
            (std::vector<std::string>{"--relative", "--timeout=90", "--errlog-from=" + (dir_ / "up/error.rtf"),
                                      "--thumbnail", "--proxy=", "--temp=" + (dir_ / "up"), "--files-from=" + list,
                                      src_, "--nick-name=MyMac", "--device-id=dev-7", "--port=443",
                                      "anna@storage.test::home/"}));
  // Left alone, the settings give a session-log upload.
  Backup plain(EngineUploadSettings{});
  EXPECT_TRUE(plain.uploadLogFlag());
  EXPECT_FALSE(plain.thumbnailUploadFlag());
}

TEST_F(BackupTest, RsyncUploadsCarryTheBandwidthCapAndTheTablePortWhateverTheCallersPort) {
  auto b = make("Bob", false, true, false, "/docs");
  const std::string list = dir_ / "up/list.txt";
  std::vector<std::string> args = b->argumentsFor(list, "/docs");
  const std::string pwFile = valueAfter(args, "--password-file=");
  for (std::string& a : args) {
    if (a.rfind("--password-file=", 0) == 0) a = "PW";
  }
  EXPECT_EQ(args, (std::vector<std::string>{"--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=32765",
                                            "--timeout=900", "--progress", "--block-size=30720", "--files-from=" + list,
                                            "PW", src_, "--port=65368", "bob@storage.test::halvern/docs"}));
  EXPECT_EQ(readWholeFile(pwFile), "s3cret");
  EXPECT_EQ(modeOf(pwFile), 0600u);
  EXPECT_EQ(b->pvtKeySessionFileForUser("Bob"), "");
}

// The rsync password reaches the engine in an owner-only file only: neither its arguments nor its
// environment hold it.
TEST_F(BackupTest, RsyncPasswordTravelsInAnOwnerOnlyFileOnly) {
  const std::string script = dir_ / "engine.sh";
  ASSERT_TRUE(writeWholeFile(script, "#!/bin/sh\nseen=\"$(dirname \"$0\")/seen\"\n"
                                     "for a in \"$@\"; do case \"$a\" in --password-file=*) cat \"${a#--password-file=}\" > \"$seen\";; "
                                     "*rs-pass*) echo argument >> \"$seen\";; esac; done\n"
                                     "env | grep -q rs-pass && echo environment >> \"$seen\"\nexit 0\n"));
  fs::permissions(script, fs::perms::owner_all);
  Backup b(script, "bob", "rs-pass", "--port=1", "storage.test", dir_ / "up/error.rtf", src_, "/docs", false, false,
           true, "", false);
  EXPECT_EQ(b.BackupData(dir_ / "up/list.txt", "/docs"), 0);
  EXPECT_EQ(readWholeFile(dir_ / "seen"), "rs-pass");
  EXPECT_EQ(::getenv("RSYNC_PASSWORD"), nullptr);
}

TEST_F(BackupTest, LocalUploadsUseThePortableDestinationBelowTheUserFolder) {
  struct Case {
    std::string folder, portable, origin;
  };
  const Case cases[] = {{"/Drive/jdoe/Mac1/Sub", "/Drive/jdoe/Mac1", "/Mac1/Sub"},
                        {"/Drive/jdoe", "/Drive/jdoe/jdoe", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    for (bool defaultKey : {true, false}) {
      auto b = make("jdoe", true, defaultKey, true, k.folder, "/keys/k.pem");
      const std::string list = dir_ / "up/list.txt";
      std::vector<std::string> args = b->argumentsFor(list, "/ignored");
      ASSERT_FALSE(args.empty());
      EXPECT_EQ(valueAfter(args, "--portable-dest="), k.portable);
      EXPECT_EQ(b->tmpOriginPath(), k.origin);
      EXPECT_EQ(args.front(), "--encode");
      EXPECT_EQ(args[2], defaultKey ? "--def-local=1" : "--def-local=0");
      EXPECT_EQ(valueAfter(args, "--pvt-key="), defaultKey ? "" : "/keys/k.pem");
      EXPECT_EQ(args.back(), "jdoe@storage.test::home" + k.folder);
      EXPECT_EQ(valueAfter(args, "--password-file=").empty(), false);
    }
  }
  // A server folder without the user's folder gives no run.
  RecordingDelegate d;
  auto b = make("jdoe", true, true, true, "/Drive/other");
  b->SetDelegate(&d);
  EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", "/Drive/other"), -1);
  EXPECT_EQ(d.states, std::vector<int>{0});
  ASSERT_EQ(d.errors.size(), 1u);
}

TEST_F(BackupTest, LocalOutputSkipsTheFirstLineAndNamesFilesBelowTheOrigin) {
  auto b = make("jdoe", true, true, true, "/Drive/jdoe/Mac1/Sub");
  ASSERT_FALSE(b->argumentsFor(dir_ / "up/list.txt", "/x").empty());
  const std::string line = "<f fname=\"a.txt\" size=\"2000\" rate_trf=\"1 KB\" mpc=\"Mac1\" enc_name=\"E1\" folder_id=\"7\" />";
  const std::string out = line + "\n" + line + "\n" +
                          "<f fname=\"b.txt\" size=\"500\" rate_trf=\"2 KB\" mpc=\"Mac1\" enc_name=\"E2\" "
                          "folder_id=\"8\" file_ver=\"3\" />";
  const std::vector<platform::Value> records = b->parseServerOutput(out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["totalFileCount"].asInt(), 2);
  EXPECT_EQ(records[0]["filename"].asString(), "/Sub/a.txt");
  EXPECT_EQ(records[0]["VersionNumber"].asString(), "1");
  EXPECT_EQ(records[1]["filename"].asString(), "/Sub/b.txt");
  EXPECT_EQ(records[1]["VersionNumber"].asString(), "3");
  EXPECT_EQ(records[1]["encFilename"].asString(), "E2");
  EXPECT_EQ(records[1]["folderID"].asString(), "8");
  EXPECT_EQ(records[1]["speed"].asString(), "2 KB/s");
  EXPECT_EQ(records[1]["showPercentage"].asString(), "No");
  EXPECT_EQ(records[1]["totalsize"].asString(), records[1]["cumulativetransfersize"].asString());
}

// A real local upload onto the drive of the account it works for: the engine writes the portable
// destination and every file it names reaches the local index recorder. Anywhere else, or for no
// account, it is refused before an engine runs.
TEST_F(BackupTest, ALocalUploadWritesOnlyOntoItsAccountsOwnDriveAndRecordsEveryUploadedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test mounts the account's drive";
  plomartest::TestAccount owner("o", keys_.homeRoot()), other("b", keys_.homeRoot());
  if (!owner.ready() || !other.ready()) GTEST_SKIP() << "no test accounts can be made here";
  keys_.makeHome(owner.name());
  keys_.makeHome(other.name());
  env_.set("PLOMAR_MEDIA_ROOTS", keys_.mediaRoot());
  plomartest::TmpfsDrives drives;
  auto mountDrive = [&](const std::string& at, uid_t uid, gid_t gid, const char* mode) {
    const std::string options = std::string("size=8m,mode=") + mode + ",uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
    ASSERT_TRUE(drives.mount(at, options)) << std::strerror(errno);
  };
  const std::string own = keys_.mediaRoot() + "/Backup1", others = keys_.mediaRoot() + "/Others";
  ASSERT_NO_FATAL_FAILURE(mountDrive(own, owner.uid(), owner.gid(), "0755"));
  ASSERT_NO_FATAL_FAILURE(mountDrive(others, other.uid(), other.gid(), "0700"));
  const std::string plain = dir_ / "drive";  // a folder of the boot volume
  fs::create_directories(plain);

  struct Case {
    const char* name;
    std::string drive, account;
  };
  const Case refused[] = {
      {"no account named", own, ""},
      {"the boot volume", plain, owner.name()},
      {"another account's drive", others, owner.name()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto b = make("jdoe", true, true, true, c.drive + "/jdoe/Mac1/Sub");
    b->setLocalAccount(c.account);
    RecordingDelegate d;
    b->SetDelegate(&d);
    EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", "/x"), -1);
    EXPECT_EQ(d.states, std::vector<int>{0});
    EXPECT_EQ(d.errors.size(), 1u);
    EXPECT_FALSE(fs::exists(c.drive + "/jdoe"));
  }

  std::vector<platform::Value> recorded;
  std::string recordedUser;
  Backup::setLocalIndexRecorder([&](const std::string& user, const std::vector<platform::Value>& records) {
    recordedUser = user;
    recorded = records;
  });
  auto b = make("jdoe", true, true, true, own + "/jdoe/Mac1/Sub");
  b->setLocalAccount(owner.name());
  RecordingDelegate d;
  b->SetDelegate(&d);
  EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", "/x"), 0) << (d.errors.empty() ? "" : d.errors[0]);
  Backup::setLocalIndexRecorder({});
  EXPECT_EQ(recordedUser, "jdoe");
  std::vector<std::string> names;
  for (const platform::Value& r : recorded) names.push_back(r["filename"].asString());
  // The engine's first line is its header; every file after it is recorded.
  EXPECT_EQ(names, (std::vector<std::string>{"/Mac1/Sub/Mac/log/a.txt", "/Mac1/Sub/Mac/log/b.txt"}));
  ASSERT_EQ(recorded.size(), 2u);
  // The pieces after the first of the output split at line ends: the last line end leaves one.
  EXPECT_EQ(recorded[0]["totalFileCount"].asInt(), 3);
  EXPECT_EQ(recorded[0]["fileTransferedStatus"].asString(), "Done");
  EXPECT_TRUE(fs::exists(own + "/jdoe/Mac1"));
}

// The engine really runs: the files land in the store and no secret file outlives the run.
TEST_F(BackupTest, AnUploadLandsInTheStoreAndLeavesNoSecretBehind) {
  writeKeyFile("anna", Backup::kOwnKeyFileName, "own key");
  ASSERT_TRUE(writeWholeFile(store() + "/anna/password", "s3cret"));
  RecordingDelegate d;
  auto b = make("anna", true, false, false, "/logs");
  b->SetPrivateKeyPath("");
  const std::string keyFile = b->privateKeyPath();
  ASSERT_FALSE(keyFile.empty());
  EXPECT_EQ(readWholeFile(keyFile), "own key");
  EXPECT_EQ(modeOf(keyFile), 0600u);
  b->SetDelegate(&d);
  const std::string secrets = keys_.value("EngineSecretsFolder");
  EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", "/logs"), 0);
  EXPECT_EQ(d.states, std::vector<int>{1});
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(readWholeFile(store() + "/anna/home/logs/Mac/log/a.txt"), "first log\n");
  EXPECT_EQ(readWholeFile(store() + "/anna/home/logs/Mac/log/b.txt"), "second log\n");
  EXPECT_FALSE(fs::exists(keyFile));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(secrets, ec) || !fs::exists(secrets)) << secrets;
}

// The key in clear lies 0600 in a 0700 folder while it is needed, and is gone after the call
// whether the engine ran, failed, or could not be started at all.
TEST_F(BackupTest, TheKeyInClearIsOwnerOnlyAndGoneAfterEveryCall) {
  writeKeyFile("jdoe", Backup::kOwnKeyFileName, "own key");
  ASSERT_TRUE(writeWholeFile(store() + "/jdoe/password", "s3cret"));
  const struct {
    const char* what;
    bool local;
    std::string folder;
    const char* networkError;
    int result;
  } cases[] = {{"a clean run", false, "/logs", nullptr, 0},
               {"an engine failure", false, "/logs", "1", -1},
               {"no portable destination, so no run", true, "/Drive/other", nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.networkError) env_.set("ENGINE_SIM_NETWORK_ERROR", c.networkError);
    else env_.unset("ENGINE_SIM_NETWORK_ERROR");
    auto b = make("jdoe", true, false, c.local, c.folder);
    b->SetPrivateKeyPath("");
    const std::string keyFile = b->privateKeyPath();
    ASSERT_FALSE(keyFile.empty());
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(platform::text::deletingLastPathComponent(keyFile)), 0700u);
    EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", c.folder), c.result);
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_FALSE(fs::exists(platform::text::deletingLastPathComponent(keyFile)));
  }
}

TEST_F(BackupTest, EngineErrorsReachTheDelegateAndFailTheCall) {
  writeKeyFile("anna", Backup::kOwnKeyFileName, "own key");
  ASSERT_TRUE(writeWholeFile(store() + "/anna/password", "another"));
  RecordingDelegate d;
  const std::string callersKey = dir_ / "callers.pem";
  ASSERT_TRUE(writeWholeFile(callersKey, "k"));
  auto b = make("anna", true, false, false, "/logs", callersKey);
  b->SetDelegate(&d);
  EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", "/logs"), -1);
  EXPECT_EQ(d.states, std::vector<int>{0});
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("password mismatch"), std::string::npos) << d.errors[0];
  EXPECT_TRUE(fs::exists(callersKey)) << "a key file the caller handed in is not the run's to remove";
  EXPECT_FALSE(fs::exists(store() + "/anna/home/logs/Mac/log/a.txt"));
}

TEST_F(BackupTest, AProxyPasswordNeverStandsOnTheEnginesCommandLine) {
  platform::Value proxy = platform::Value::dictionary(
      {{"ProxyEnable", 1}, {"ProxyAddress", "10.1.1.1"}, {"ProxyPort", "3128"}, {"ProxyAuthEnable", 1},
       {"ProxyUserName", "p"}, {"ProxyPassword", *NSStringHalvernExtension::encryptedString("proxy-pass")}});
  ASSERT_TRUE(platform::plist::writeFile(keys_.value("ProxySetting"), proxy));
  RecordingDelegate d;
  auto b = make("anna", true, true, false, "/logs");
  b->SetDelegate(&d);
  const std::string log = dir_ / "args.log";
  env_.set("ENGINE_SIM_ARGS_LOG", log);
  EXPECT_EQ(b->BackupData(dir_ / "up/list.txt", "/logs"), 0) << (d.errors.empty() ? "" : d.errors[0]);
  EXPECT_EQ(d.states, std::vector<int>{1});
  const std::string logged = readWholeFile(log);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.find("proxy-pass"), std::string::npos) << logged;
  EXPECT_NE(logged.find("--utf8-cmd="), std::string::npos) << logged;
  EXPECT_NE(logged.find("--backup-log"), std::string::npos) << "the options reach the engine through the file";
  EXPECT_EQ(readWholeFile(store() + "/anna/home/logs/Mac/log/a.txt"), "first log\n");
  std::error_code ec;
  const std::string secrets = keys_.value("EngineSecretsFolder");
  EXPECT_TRUE(!fs::exists(secrets) || fs::is_empty(secrets, ec)) << "the option file goes with the run";
}

// ---- the session-log uploaders over the real upload ------------------------------------------

class SessionUploadTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    platform::Clock::setNowForTesting([] { return plomartest::localTime(2026, 3, 7, 14, 5, 9); });
    Backup::registerAsEngineUpload();
    sessions_ = keys_.path("home/anna/.local/share/plomar/session-logs");
    upload_ = keys_.path("users/anna/SessionUpload/Mac") + "/";
    ASSERT_TRUE(platform::fileio::createDirectories(keys_.path("home/anna")));
    writeKeyFile("anna", Backup::kOwnKeyFileName, "own key");
    ASSERT_TRUE(writeWholeFile(store() + "/anna/password", "s3cret"));
  }
  void TearDown() override {
    OnlineLogController::SharedOnlineLogController().waitForUploads();
    setEngineUploadFactory({});
    platform::Clock::setNowForTesting({});
  }
  template <class Controller>
  void prepare(Controller& c) {
    c.setUserName("anna");
    c.setPassword("s3cret");
    c.setServerIP("storage.test");
    c.setExecuterPath(engine());
    c.setProfileName("anna");
    c.setSessionPath(sessions_);
    c.setOperationSessionFile("");
    c.setIsCDP(false);
    c.setIsQarnUser(true);
    c.setIsDefaultKey(true);
  }
  std::string landed(const std::string& name) const {
    return store() + "/anna/home/backup_restore_logs_do_not_delete/Mac/" + name;
  }

  static constexpr const char* kServerPath = "/backup_restore_logs_do_not_delete/Mac";
  static constexpr const char* kRecordName = "03-07-2026_03072026140509.xml";
  static constexpr const char* kSessionName = "03-07-2026_03072026140509.txt";
  std::string sessions_, upload_;
};

TEST_F(SessionUploadTest, TheSharedUploaderLandsTheDayRecordAndTheSessionTextInTheStore) {
  auto& shared = OnlineLogController::SharedOnlineLogController();
  prepare(shared);
  shared.AppendOperationMessage("File: /a");
  EXPECT_EQ(shared.AppendMessageSessionUpload("<record>new</record>", upload_, kServerPath), 0);
  shared.waitForUploads();
  EXPECT_NE(readWholeFile(landed(kRecordName)).find("<record>new</record>"), std::string::npos);
  EXPECT_NE(readWholeFile(landed(std::string("log/") + kSessionName)).find("File: /a"), std::string::npos);
  EXPECT_EQ(shared.state(), 1);
  EXPECT_FALSE(fs::exists(upload_ + "TEMP03072026140509"));
}

// Texts of an upload the service could not take now (network, password, maintenance) are kept in
// FailedUploads and go up with the next upload; other failures drop them.
TEST_F(SessionUploadTest, EngineFailuresReachTheUploaderAndDecideWhatFailedUploadsKeeps) {
  struct Case {
    const char* what;
    const char* variable;
    std::string value;
    bool kept;
  };
  const Case cases[] = {
      {"network", "ENGINE_SIM_NETWORK_ERROR", "Network is unreachable", true},
      {"password", nullptr, "", true},
      {"another error", "ENGINE_SIM_ERROR_TEXT", "file vanished", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    platform::fileio::removeAll(upload_);
    platform::fileio::removeAll(store() + "/anna/home");
    ASSERT_TRUE(writeWholeFile(store() + "/anna/password", k.variable ? "s3cret" : "changed"));
    {
      ScopedEnv fault;
      if (k.variable) fault.set(k.variable, k.value);
      ClientOnlineLogController c;
      prepare(c);
      c.setMpcName("Mac");
      c.AppendOperationMessage("first");
      c.AppendMessageSessionUpload("<record>1</record>", upload_, kServerPath);
      c.waitForUploads();
      EXPECT_FALSE(c.errorText().empty());
      EXPECT_EQ(c.shouldConsiderFailedUpload(), k.kept) << c.errorText();
    }
    EXPECT_EQ(fs::exists(upload_ + "FailedUploads/" + kSessionName), k.kept);
    if (!k.kept) continue;

    ASSERT_TRUE(writeWholeFile(store() + "/anna/password", "s3cret"));
    platform::Clock::setNowForTesting([] { return plomartest::localTime(2026, 3, 7, 15, 0, 0); });
    {
      ClientOnlineLogController next;
      prepare(next);
      next.setMpcName("Mac");
      next.AppendOperationMessage("second");
      next.AppendMessageSessionUpload("<record>2</record>", upload_, kServerPath);
      next.waitForUploads();
      EXPECT_TRUE(next.errorText().empty()) << next.errorText();
    }
    EXPECT_EQ(readWholeFile(landed(std::string("log/") + kSessionName)), "first\r\n");
    EXPECT_EQ(readWholeFile(landed("log/03-07-2026_03072026150000.txt")), "second\r\n");
    EXPECT_FALSE(fs::exists(upload_ + "FailedUploads"));
    platform::Clock::setNowForTesting([] { return plomartest::localTime(2026, 3, 7, 14, 5, 9); });
  }
}

// A session upload of an account with its own key behind a proxy that asks for a password: the
// engine gets every secret from an owner-only file, and while it runs neither its argument vector
// nor its environment holds one.
TEST_F(SessionUploadTest, ARunningSessionUploadShowsNoSecretInItsArgumentsOrEnvironment) {
  const std::string key = "pvt-KEY-4711";
  platform::Value proxy = platform::Value::dictionary(
      {{"ProxyEnable", 1}, {"ProxyAddress", "10.1.1.1"}, {"ProxyPort", "3128"}, {"ProxyAuthEnable", 1},
       {"ProxyUserName", "p"}, {"ProxyPassword", *NSStringHalvernExtension::encryptedString("proxy-pass")}});
  ASSERT_TRUE(platform::plist::writeFile(keys_.value("ProxySetting"), proxy));
  ASSERT_TRUE(writeWholeFile(store() + "/anna/pvtkey", key));
  auto upload = [&](ClientOnlineLogController& c, const std::string& record) {
    prepare(c);
    c.setIsDefaultKey(false);
    c.setPrivateKeyPath(key);  // the key itself, as the callers hold it
    c.setMpcName("Mac");
    c.AppendOperationMessage("text");
    c.AppendMessageSessionUpload(record, upload_, kServerPath);
  };
  {
    // The engine checks the key it reads from the file against the account's.
    ClientOnlineLogController c;
    upload(c, "<record>keyed</record>");
    c.waitForUploads();
    EXPECT_TRUE(c.errorText().empty()) << c.errorText();
    EXPECT_NE(readWholeFile(landed(kRecordName)).find("<record>keyed</record>"), std::string::npos);
  }
  ScopedEnv hang;
  hang.set("ENGINE_SIM_HANG", "end");
  ClientOnlineLogController c;
  upload(c, "<record>watched</record>");
  const std::vector<plomartest::ChildView> running = plomartest::waitForDescendants(engine(), 1);
  ASSERT_EQ(running.size(), 1u);
  for (const std::string& secret : {std::string("s3cret"), key, std::string("proxy-pass")}) {
    EXPECT_EQ(plomartest::findSecret(running, secret), "") << secret;
  }
  EXPECT_FALSE(running[0].argv.empty());
  for (const plomartest::ChildView& v : running) ::kill(v.pid, SIGKILL);
  c.waitForUploads();
}

}  // namespace

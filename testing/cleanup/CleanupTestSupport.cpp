#include "testing/cleanup/CleanupTestSupport.h"

#include <sys/stat.h>

#include <thread>
#include <unistd.h>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "testing/AccountFiles.h"

namespace cleanuptest {

using platform::Value;
using platform::text::format;

void CleanupTest::SetUp() {
  keys_ = std::make_unique<plomartest::TempKeyTable>();
  mountPoints_ = {"/"};
  home_ = keys_->makeHome(kProfile);
  store_ = keys_->path("store");
  platform::fileio::createDirectories(store_ + "/" + kUser, 0700);
  ::setenv("ENGINE_SIM_STORE", store_.c_str(), 1);
  ::setenv("PLOMAR_MEDIA_ROOTS", keys_->mediaRoot().c_str(), 1);
  accounts_ = std::make_shared<bsdbtest::FakeAccountServices>();
  accounts_->kind = 1;
  accounts_->mpc = kMachine;
  db_ = std::make_shared<DataBaseController>(kUser, kProfile, accounts_);
  ASSERT_TRUE(db_->initializeMainDataBase(true));

  const std::string login = format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home_});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(login), 0700);
  ASSERT_TRUE(platform::plist::writeFile(
      login, Value::dictionary({{"Username", kUser},
                                {"isQarn", true},
                                {"serverName", "storage.test"},
                                {kUser, "storage.test"},
                                {"EncType", "DEFAULT"},
                                {"EPassword", NSStringHalvernExtension::encryptedString(kPassword).value_or("")}})));
  const std::string state = HVLocalizedString("MultiplePCStateFilePath");
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(state), 0700);
  ASSERT_TRUE(platform::plist::writeFile(state, Value::dictionary({{kUser, Value::dictionary({{"MultipleMacFolderName", kMachine}})}})));

  CleanupServices& s = CleanupServices::shared();
  s.typeOfUser = [this](const std::string&) { return static_cast<long>(accounts_->kind); };
  s.qarnServerPort = [](const std::string&) { return std::string("443"); };
  s.dataBase = [this](const std::string&, const std::string&) { return db_; };
  s.profiles = [this] { return std::map<std::string, std::string>{{kProfile, home_}}; };
  s.mountPoints = [this] { return mountPoints_; };
  s.deviceId = [](const std::string&) { return kDevice; };
  s.consoleHome = [this] { return home_; };
  if (std::getenv("CLEANUP_TEST_TRACE")) platform::setTraceSink([](platform::TraceKind, const std::string& m, bool) { fprintf(stderr, "TRACE %s\n", m.c_str()); });
}

void CleanupTest::TearDown() {
  OnlineLogController::SharedOnlineLogController().waitForUploads();
  db_.reset();
  keys_.reset();
  CleanupServices::resetForTesting();
  ::unsetenv("ENGINE_SIM_STORE");
  ::unsetenv("PLOMAR_MEDIA_ROOTS");
}

std::string CleanupTest::serverCopy(const std::string& local) const {
  if (accounts_->kind == 1 || accounts_->kind == 2)
    return store_ + "/" + kUser + "/device-" + kDevice + "/home/" + kMachine + local;
  return store_ + "/" + kUser + "/halvern/" + kMachine + local;
}

void CleanupTest::backUp(const std::string& local) {
  writeLocalFile(local, "content of " + local);
  const std::string server = serverCopy(local);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(server), 0700);
  ASSERT_TRUE(platform::fileio::atomicWrite(server, "content of " + local));
}

void CleanupTest::makeLocalFolders(const std::string& path) {
  // The folders on the way below the test root are the account's, as a disk or folder it owns
  // (the homes' and media roots stay root's, as /home and /media do); in the home the account
  // makes them itself.
  const plomartest::AccountIds owner = plomartest::ownerOfHome(home_);
  const std::string root = keys_->root();
  ASSERT_TRUE(platform::text::startsWith(path, root + "/")) << path;
  if (path == home_ || platform::text::startsWith(path, home_ + "/")) {
    std::string error;
    ASSERT_TRUE(plomartest::runAsAccount(owner, {{plomartest::AccountStep::Kind::Folders, path, {}, 0}}, &error)) << error;
    return;
  }
  std::string folder = root;
  for (const std::string& part : platform::text::split(path.substr(root.size()), "/")) {
    if (part.empty()) continue;
    folder += "/" + part;
    if (folder == keys_->mediaRoot() || folder == keys_->homeRoot()) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    else if (st.st_uid == owner.uid) continue;
    ASSERT_EQ(::lchown(folder.c_str(), owner.uid, owner.gid), 0) << folder;
  }
}

void CleanupTest::writeLocalFile(const std::string& local, const std::string& bytes) {
  makeLocalFolders(platform::text::deletingLastPathComponent(local));
  std::string error;
  ASSERT_TRUE(plomartest::runAsAccount(plomartest::ownerOfHome(home_),
                                       {{plomartest::AccountStep::Kind::File, local, bytes, 0}}, &error))
      << error;
}

void CleanupTest::setBackupSet(const std::vector<std::string>& folders) {
  Value sizes = Value::dictionary({});
  for (const std::string& f : folders) sizes.set(f, Value::dictionary({{"IsFile", "0"}}));
  const std::string path = format(HVLocalizedString("DedupBackupsetSize"), {home_, kUser});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0700);
  ASSERT_TRUE(platform::plist::writeFile(path, sizes));
}

void CleanupTest::setSettings(bool automaticSync, long long days, long long percent) {
  const std::string path = format(HVLocalizedString("ApplicationUserDefault"), {home_});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0700);
  ASSERT_TRUE(platform::plist::writeFile(
      path, Value::dictionary({{kUser, Value::dictionary({{"AutomaticSync", automaticSync},
                                                          {"mNumberOfDays", days},
                                                          {"mPercentageOfFiles", percent}})}})));
}

std::vector<std::string> CleanupTest::cleanupRows() {
  std::vector<std::string> out;
  SQLConnection c(db_->cleanupDBPath());
  if (!c.openWithOutKey()) return out;
  SQLResultSet rs = c.executeQuery(
      "SELECT hvfolder.NAME, hvfile_cleanup.NAME FROM hvfile_cleanup JOIN hvfolder ON hvfile_cleanup.DIRID = "
      "hvfolder.DIRID ORDER BY 1, 2");
  while (rs.next()) out.push_back(DBFileUtility::rowPath(rs.stringForColumnIndex(0), rs.stringForColumnIndex(1)));
  return out;
}

std::string CleanupTest::cleanupRowCountOnceSettled(std::size_t expected) {
  // Cleanup-table changes are queued; wait (without a time limit of the test's own) until the
  // expected count shows or the queue has been idle for a while.
  db_->waitUntilQueuedWorkFinished();
  std::size_t n = 0;
  for (int i = 0; i < 400; ++i) {
    n = cleanupRows().size();
    if (n == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::to_string(n);
}

}  // namespace cleanuptest

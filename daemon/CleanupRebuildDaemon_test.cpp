// The cleanup-database rebuild through the real daemon: the desktop peer asks for it, engine-sim
// plays the server. A daemon killed with SIGKILL at any moment of a rebuild leaves the cleanup
// table whole, as it was before the rebuild or as the rebuild made it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;
constexpr int kServerFiles = 6000;

class CleanupRebuildDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome("alice");
    auto write = [&](const std::string& path, const Value& value) {
      fs::create_directories(fs::path(path).parent_path());
      ASSERT_TRUE(platform::plist::writeFile(path, value));
    };
    // A deduplicating account with its login details and device id.
    write(platform::text::format(keys.value("UserInfoPath"), {"svc"}), Value::dictionary({{"dedup", "on"}}));
    write(platform::text::format(keys.value("DeduplicationSettingFilePath"), {"svc"}),
          Value::dictionary({{"deduplicationEnabled", true}}));
    write(platform::text::format(platform::text::format(keys.value("LoginDetailsFilePath"), {home, "%@"}), {"svc"}),
          Value::dictionary({{"serverName", "127.0.0.1"},
                             {"EPassword", NSStringHalvernExtension::encryptedString("engine-password").value_or("")}}));
    write(platform::text::format(keys.value("DeviceInfoPath"), {"svc"}), Value::dictionary({{"device_id", "dev1"}}));
    const std::string data = store + "/svc/device-dev1/home/Mac/docs";
    for (int d = 0; d < kServerFiles / 500; ++d) {
      const std::string folder = data + "/d" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < 500; ++f) std::ofstream(folder + "/f" + std::to_string(f)) << "x";
    }
    // The table before any rebuild: three rows of files the server no longer has.
    auto services = std::make_shared<bsdbtest::FakeAccountServices>();
    services->kind = 1;
    DataBaseController db("svc", "alice", services);
    ASSERT_TRUE(db.initializeMainDataBase(true));
    db.updateCleanupTableWithFilePaths({"/old/a", "/old/b", "/old/c"}, "alice", "Online");
    table = db.cleanupDBPath();
  }
  void TearDown() override { stop(); }

  void stop() {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
    daemon.reset();
  }

  // Starts the daemon, signs the account in and asks for the rebuild.
  bool startRebuild(FakePeer& app) {
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
    EXPECT_TRUE(daemon) << error;
    return daemon && app.connectWhenListening(keys.value("TCPPortFile"), 20s) && app.ping("svc", "alice", false) &&
           app.sendMessage("AutoLogin", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", "alice"}})) &&
           app.sendMessage("RecreateArchiveCleanupDB",
                           Value::dictionary({{"ProfileName", "alice"}, {"UserName", "svc"}, {"isDedup", true}}));
  }

  // The table's rows, after SQLite has settled what a killed daemon left.
  std::vector<std::string> rows(std::string* integrity = nullptr) const {
    std::vector<std::string> out;
    SQLConnection c(table);
    if (!c.openWithOutKey()) return out;
    if (integrity) {
      SQLResultSet check = c.executeQuery("PRAGMA integrity_check");
      *integrity = check.next() ? check.stringForColumnIndex(0) : "no answer";
    }
    SQLResultSet rs = c.executeQuery(
        "SELECT hvfolder.NAME || hvfile_cleanup.NAME FROM hvfile_cleanup JOIN hvfolder ON hvfile_cleanup.DIRID = "
        "hvfolder.DIRID ORDER BY 1");
    while (rs.next()) out.push_back(rs.stringForColumnIndex(0));
    return out;
  }

  std::string trace() const {
    return platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("") +
           platform::fileio::readFile(keys.value("DeduplicationTraceFilePath")).value_or("");
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  std::string store = dir / "store";
  std::string home, table;
  std::unique_ptr<platform::Process> daemon;
};

TEST_F(CleanupRebuildDaemon, ADaemonKilledAtRandomMomentsOfARebuildLeavesTheTableAsBeforeOrAsAfterIt) {
  const std::vector<std::string> before = rows();
  ASSERT_EQ(before.size(), 3u);
  const std::string saved = dir / "saved.hv";
  fs::copy_file(table, saved);

  // One whole rebuild: the application hears of its end, and its span gives the moments to kill in.
  std::vector<std::string> after;
  std::chrono::microseconds span{};
  {
    FakePeer app;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(startRebuild(app));
    std::optional<Value> done = app.readFrameOfType("ArchiveCleanupDBRecreationComplete", kWait);
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(done) << trace();
    EXPECT_TRUE((*done)["data"]["isSuccessFull"].toBool()) << trace();
    stop();
    after = rows();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(kServerFiles));
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0, span.count() * 11 / 10);
  for (int i = 0; i < 20; ++i) {
    fs::copy_file(saved, table, fs::copy_options::overwrite_existing);
    FakePeer app;
    ASSERT_TRUE(startRebuild(app));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    stop();
    std::string integrity;
    const std::vector<std::string> now = rows(&integrity);
    EXPECT_EQ(integrity, "ok") << "kill " << i;
    EXPECT_TRUE(now == before || now == after) << "kill " << i << ": " << now.size() << " rows";
  }
}

}  // namespace

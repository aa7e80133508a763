// The Wi-Fi disk's small-file uploads against a real WebDAV server (lighttpd with mod_webdav) and
// against loopback servers that drop or stall a request.

#include "backup/NuberoWifiWebDavTransferManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/settings/DeploymentSettings.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/WebDavServer.h"

namespace {

using namespace std::chrono_literals;

// The backup manager as the transfer reports to it.
class MainManager : public NuberoEngineOperationManagerProtocol {
 public:
  // All three callbacks append to the same `events` list under the mutex, so a test can compare
  // the whole sequence and catch a missing, extra or misplaced report. Error texts go to a
  // separate list, which keeps the event strings short and exact.
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record, const NuberoEngineRunDetails&) override {
    std::lock_guard lock(mutex);
    events.push_back("error " + record.errorFileName);
    errors.push_back(record.errorDescription);
  }
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails&) override {
    std::lock_guard lock(mutex);
    events.push_back("run end");
  }
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails&) override {
    std::lock_guard lock(mutex);
    events.push_back("done " + record->filename().value_or(""));
  }
  // Counts calls instead of setting a flag, so that a second completion shows up as 2 where a test
  // expects exactly 1.
  void transferCompleted() {
    std::lock_guard lock(mutex);
    ++completions;
    changed.notify_all();
  }
  // The predicate looks at the count, so a completion that came before the wait still returns at
  // once. The count is not reset: a second wait on the same object would also return at once.
  // False means 30 seconds passed without one.
  bool waitForCompletion() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return completions > 0; });
  }
  // Hands out a copy made under the lock, since callbacks may still be appending from the
  // transfer's side.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events, errors;
  int completions = 0;
};

// A loopback HTTP peer that misbehaves: it reads the request head and a little of the body, then
// either closes the connection or goes silent.
class RudeServer {
 public:
  enum class Mode { DropMidBody, Stall };
  // The listener is bound and its port known before the thread starts, so a client may connect as
  // soon as the constructor returns; the backlog holds it until the loop accepts.
  explicit RudeServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still zero here, so the kernel picks a free one at bind and
    // getsockname writes it back into the same structure.
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> clients;
      while (!stop_) {
        // The 50 ms limit brings the loop back to `stop_` when nobody connects; a plain blocking
        // accept would leave the destructor waiting in join.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        std::string got;
        char buf[4096];
        // Reads until the blank line that ends the head plus 1000 bytes of body are in. With a
        // 200-byte head the loop goes on until at least 1200 bytes have arrived. The npos test
        // comes first, so the sum is computed only once the blank line exists.
        while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 1000) {
          pollfd q{c, POLLIN, 0};
          // A client that sends less than that is given up on after 2 seconds of silence, and the
          // mode's ending is applied all the same.
          if (::poll(&q, 1, 2000) <= 0) break;
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        // Stall keeps the descriptor open, so the client sees a live connection without an answer;
        // these are closed only when the thread ends.
        if (mode_ == Mode::DropMidBody) ::close(c);
        else clients.push_back(c);
      }
      for (int c : clients) ::close(c);
    });
  }
  ~RudeServer() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the listening
    // socket closed, so the thread does not poll a descriptor that is gone.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts connections, not requests.
  int accepted() const { return accepted_; }

 private:
  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class WifiTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.makeHome("alice");
    transfer.setMainManager(&main, [this] { main.transferCompleted(); });
    // The last path component, "MyMac", comes back both as the staging folder's name and as the
    // collection below the account on the device.
    transfer.setAccount("svc", "alice", "/media/wifi/Plomar/MyMac");
  }
  // The four placeholders take account, computer, folder ID and file name:
  // "/dav/svc/MyMac/17/a1b2". Tests set this before they call initialize.
  void pointAt(const std::string& base) { keys.set("NuberoWifiWebdavURL", base + "/dav/%@/%@/%@/%@"); }
  // Stages one file as an engine run of a small-file list leaves it, and reports it.
  void stageAndReport(const std::string& folderID, const std::string& name, const std::string& bytes,
                      bool companion = false) {
    // A failed ASSERT leaves only this helper, not the test that called it; the file is then not
    // reported.
    const std::string dir = transfer.vuroZedazaTempDestination() + "/" + folderID;
    ASSERT_TRUE(platform::fileio::createDirectories(dir, 0700));
    ASSERT_TRUE(platform::fileio::atomicWrite(dir + "/" + name, bytes, 0600));
    // The companion has to be on disk before the report, because an upload can start as soon as
    // its file is reported, without waiting for the run's end.
    if (companion) {
      ASSERT_TRUE(platform::fileio::atomicWrite(dir + "/" + name + "_.chk", "chk:" + name, 0600));
    }
    report(folderID, name);
  }
  void report(const std::string& folderID, const std::string& name) {
    auto record = std::make_shared<NuberoCoreOperationProgressModel>();
    record->setFolderID(folderID);
    // The two names play different parts: "a1b2" is the staged file and its name on the device,
    // while "/home/alice/a1b2" is what the done and error events carry.
    record->setEncFilename(name);
    record->setFilename("/home/alice/" + name);
    NuberoEngineRunDetails details;
    details.syncFile = false;
    transfer.engineDidRecieveProgressForFileData(record, details);
  }
  std::string stored(const plomartest::WebDavServer& dav, const std::string& folderID, const std::string& name) const {
    return platform::fileio::readFile(dav.root() + "/dav/svc/MyMac/" + folderID + "/" + name).value_or("<none>");
  }

  plomartest::TempKeyTable keys;
  MainManager main;
  NuberoWifiWebDavTransferManager transfer;
};

TEST_F(WifiTransfer, StagedFilesReachTheDeviceCompanionFirstAndOnlyThenCountAsBackedUp) {
  plomartest::WebDavServer dav;
  pointAt(dav.baseURL());
  transfer.initialize();
  EXPECT_EQ(transfer.vuroZedazaTempDestination(),
            platform::text::format(keys.value("RootUserFolder"), {"svc"}) + "/Operation/TempVuroZedazaLocation/MyMac");
  stageAndReport("17", "a1b2", std::string(5000, 'x'), true);
  stageAndReport("17", "with space", "second");
  stageAndReport("18", "c3d4", "third");
  // The run's end is reported while uploads may still be queued; the sequence expected below has
  // it passed on only after the last file.
  transfer.engineDidCompleteProcessingwithEngineDetails({});
  ASSERT_TRUE(main.waitForCompletion());
  transfer.drainQueue();

  EXPECT_EQ(stored(dav, "17", "a1b2"), std::string(5000, 'x'));
  EXPECT_EQ(stored(dav, "17", "a1b2_.chk"), "chk:a1b2");
  EXPECT_EQ(stored(dav, "17", "with space"), "second");
  EXPECT_EQ(stored(dav, "18", "c3d4"), "third");
  const std::string log = dav.accessLog();
  // The space after the second name keeps it from matching the companion's line. A missing
  // companion gives npos, the largest value, and so fails the comparison.
  EXPECT_LT(log.find("PUT /dav/svc/MyMac/17/a1b2_.chk"), log.find("PUT /dav/svc/MyMac/17/a1b2 "));
  // The name is percent-encoded in the request, yet the device stores it with a plain space, as
  // checked above.
  EXPECT_NE(log.find("/dav/svc/MyMac/17/with%20space"), std::string::npos) << "[" << log << "]";
  EXPECT_EQ(main.snapshot(), (std::vector<std::string>{"done /home/alice/a1b2", "done /home/alice/with space",
                                                       "done /home/alice/c3d4", "run end"}))
      << (main.errors.empty() ? std::string() : main.errors.front());
  EXPECT_TRUE(transfer.didCompleteTransfer());
  // Four PUTs but three files: a companion is not counted by itself.
  EXPECT_EQ(transfer.filesCompletedTransfer(), 3u);
  EXPECT_EQ(transfer.sessionsMade(), 1u);
}

TEST_F(WifiTransfer, ADeviceThatRefusesOrDropsAFileLeavesItFailedNeverDone) {
  plomartest::WebDavServer dav;
  RudeServer dropping(RudeServer::Mode::DropMidBody);
  // The account's collection is a plain file on the device: every PUT below it is refused.
  ASSERT_TRUE(platform::fileio::createDirectories(dav.root() + "/dav", 0755));
  ASSERT_TRUE(platform::fileio::atomicWrite(dav.root() + "/dav/svc", "not a folder", 0644));
  for (const auto& [name, base] : std::vector<std::pair<const char*, std::string>>{
           {"refused with an HTTP error", dav.baseURL()}, {"connection dropped mid-file", dropping.baseURL()}}) {
    // A fresh manager for each case starts the counters at zero. `m` is declared before `t` so
    // that it outlives the transfer that calls it.
    MainManager m;
    NuberoWifiWebDavTransferManager t;
    t.setMainManager(&m, [&m] { m.transferCompleted(); });
    t.setAccount("svc", "alice", "/media/wifi/Plomar/MyMac");
    pointAt(base);
    t.initialize();
    const std::string dir = t.vuroZedazaTempDestination() + "/20";
    ASSERT_TRUE(platform::fileio::createDirectories(dir, 0700));
    // 2 MiB is far more than the dropping server reads before it closes, so the connection breaks
    // with the body unfinished.
    ASSERT_TRUE(platform::fileio::atomicWrite(dir + "/big", std::string(2 << 20, 'b'), 0600));
    auto record = std::make_shared<NuberoCoreOperationProgressModel>();
    record->setFolderID("20");
    record->setEncFilename("big");
    record->setFilename("/home/alice/big");
    NuberoEngineRunDetails details;
    details.syncFile = false;
    t.engineDidRecieveProgressForFileData(record, details);
    // No run end is reported in this test: completion comes from the only file being settled,
    // hence no "run end" in the events.
    ASSERT_TRUE(m.waitForCompletion()) << name;
    t.drainQueue();
    EXPECT_EQ(m.snapshot(), std::vector<std::string>{"error /home/alice/big"}) << name;
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_NE(m.errors[0].find("could not be sent to the Wi-Fi disk"), std::string::npos) << m.errors[0];
    EXPECT_EQ(t.filesFailedTransfer(), 1u) << name;
    EXPECT_EQ(t.filesCompletedTransfer(), 0u) << name;
    // Complete means that nothing is left to do, not that all went well: a failed file counts as
    // settled.
    EXPECT_TRUE(t.didCompleteTransfer()) << name;
  }
  // Shows that the second case failed on a connection the server had accepted, not on one that
  // could not be made.
  EXPECT_GE(dropping.accepted(), 1);
}

TEST_F(WifiTransfer, AStopLeavesWaitingUploadsUndoneAndTellsTheBackupManagerOnce) {
  RudeServer stalling(RudeServer::Mode::Stall);
  pointAt(stalling.baseURL());
  transfer.initialize();
  // One upload gets stuck at the silent server while three wait behind it; the loop below holds
  // the stop back until that first connection exists.
  for (int i = 0; i < 4; ++i) stageAndReport("30", "f" + std::to_string(i), std::string(4000, 'q'));
  while (stalling.accepted() == 0) std::this_thread::sleep_for(5ms);
  transfer.stopTransferOperation();
  // The second stop and the late run end must add neither a completion nor an event.
  transfer.stopTransferOperation();
  transfer.engineDidCompleteProcessingwithEngineDetails({});
  ASSERT_TRUE(main.waitForCompletion());
  transfer.drainQueue();
  EXPECT_EQ(main.completions, 1);
  EXPECT_TRUE(main.snapshot().empty());
  // The upload cut off in flight counts as neither done nor failed.
  EXPECT_EQ(transfer.filesCompletedTransfer() + transfer.filesFailedTransfer(), 0u);
  EXPECT_FALSE(transfer.didCompleteTransfer());
  // A single connection shows that the three waiting files were not started after the stop.
  EXPECT_EQ(stalling.accepted(), 1);
}

TEST_F(WifiTransfer, TheFiveHundredthCompletedUploadIsFollowedByAFreshSession) {
  plomartest::WebDavServer dav;
  pointAt(dav.baseURL());
  transfer.initialize();
  // 501 is the smallest number that puts a file after the five-hundredth. A renewal every 250
  // uploads would give 3 sessions instead of 2.
  for (int i = 0; i < 501; ++i) stageAndReport("40", "n" + std::to_string(i), "x");
  ASSERT_TRUE(main.waitForCompletion());
  transfer.drainQueue();
  EXPECT_EQ(transfer.filesCompletedTransfer(), 501u);
  EXPECT_EQ(transfer.sessionsMade(), 2u);
}

TEST_F(WifiTransfer, AnHttpsDeviceIsUsedOnlyWhenItsCertificateVerifies) {
  for (const auto certificate : {plomartest::FixtureHttpsServer::Certificate::Trusted,
                                 plomartest::FixtureHttpsServer::Certificate::SelfSigned,
                                 plomartest::FixtureHttpsServer::Certificate::WrongHost}) {
    plomartest::FixtureHttpsServer device({certificate});
    const std::string deployment = keys.value("DeploymentSettingsFile");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(deployment), 0700);
    ASSERT_TRUE(platform::plist::writeFile(deployment, platform::Value::dictionary({{"WifiDeviceCAFile", device.caFile()}})));
    // The reload follows the write so that the manager created below works with this round's CA
    // file, not the one of the round before.
    DeploymentSettings::reload();
    MainManager m;
    NuberoWifiWebDavTransferManager t;
    t.setMainManager(&m, [&m] { m.transferCompleted(); });
    t.setAccount("svc", "alice", "/media/wifi/Plomar/MyMac");
    keys.set("NuberoWifiWebdavURL", "https://127.0.0.1:" + std::to_string(device.port()) + "/dav/%@/%@/%@/%@");
    t.initialize();
    const std::string dir = t.vuroZedazaTempDestination() + "/50";
    ASSERT_TRUE(platform::fileio::createDirectories(dir, 0700));
    ASSERT_TRUE(platform::fileio::atomicWrite(dir + "/f", "over tls", 0600));
    auto record = std::make_shared<NuberoCoreOperationProgressModel>();
    record->setFolderID("50");
    record->setEncFilename("f");
    record->setFilename("/home/alice/f");
    NuberoEngineRunDetails details;
    details.syncFile = false;
    t.engineDidRecieveProgressForFileData(record, details);
    ASSERT_TRUE(m.waitForCompletion());
    t.drainQueue();
    const auto puts = device.requests("/dav/svc/MyMac/50/f");
    if (certificate == plomartest::FixtureHttpsServer::Certificate::Trusted) {
      EXPECT_EQ(m.snapshot(), std::vector<std::string>{"done /home/alice/f"});
      ASSERT_FALSE(puts.empty());
      EXPECT_EQ(puts.front().method, "PUT");
      EXPECT_EQ(puts.front().body, "over tls");
    } else {
      EXPECT_EQ(m.snapshot(), std::vector<std::string>{"error /home/alice/f"});
      // No request arrived at all: the connection is given up before any of the file's bytes are
      // sent.
      EXPECT_TRUE(puts.empty());
    }
  }
  DeploymentSettings::reload();
}

}  // namespace

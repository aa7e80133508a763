// The request and websock poll channels against tools/dashboard-sim: commands queued through its
// control are handled once per sequence number, also when the server repeats them and restarts
// in between; answers go back once.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/http/URLTransfer.h"
#include "platform/Json.h"
#include "testing/remote/DashboardSimChild.h"
#include "remote/session/PollPause.h"
#include "remote/channels/RequestPollChannel.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "testing/TempKeyTable.h"
#include "testing/TraceCapture.h"

namespace {

using namespace std::chrono_literals;
using remotetest::waitUntil;

// The session side the channels read: identity, the server time dashboard-sim issued, the real
// HTTPS transport.
class TestSession : public remote::ChannelSession {
 public:
  TestSession(std::string port, std::string serverTime) : port_(std::move(port)), serverTime_(std::move(serverTime)) {}
  ~TestSession() override { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    queue_.stopAll();
  }
  std::string userName() const override { return "alice"; }
  std::string profileName() const override { return "Home"; }
  std::string macID() const override { return "mac1"; }
  std::string machineName() const override { return "desk"; }
  std::string serverIP() const override { return "127.0.0.1"; }
  std::string portNo() const override { return port_; }
  std::string parentName() const override { return ""; }
  std::string serverTime() const override { return serverTime_; }
  void resetServerTime() override {}
  bool stopOperation() const override { return stop_; }
  bool disableState() const override { return false; }
  bool shouldFollowPollingFlow() const override { return true; }
  bool isNetworkReachability() const override { return true; }
  bool waitUnlessStopped(std::chrono::milliseconds d) const override {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, d, [this] { return stop_.load(); });
  }
  remote::ChannelTransport& transport() override { return transport_; }
  void receivedCoreOperationMessage(const platform::Value&) override {}
  int typeOfUser() const override { return 0; }
  std::optional<std::string> httpsServerDomainName() const override { return std::nullopt; }
  remote::ChannelOperationQueue& channelsOperationQueue() override { return queue_; }
  void startMachineChannels() override {}
  void stoptMachineChannels() override {}
  bool timeMacActive() const override { return false; }
  void stopProgressWeb(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void registerMac() override {}

 private:
  std::string port_;
  std::string serverTime_;
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  remote::HttpsChannelTransport transport_;
  remote::ChannelOperationQueue queue_;
};

// What the dispatchers handed to the handlers, in order.
struct Handled {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> items;
  bool holdFirst = false;  // the first handler waits until release()
  void add(const std::string& s) {
    std::unique_lock lock(mutex);
    items.push_back(s);
    changed.notify_all();
    if (items.size() == 1 && holdFirst) changed.wait_for(lock, std::chrono::seconds(60), [this] { return !holdFirst; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holdFirst = false;
    changed.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return items;
  }
};

class CountingRequestChannel : public remote::RequestChannel {
 public:
  CountingRequestChannel(const remote::ChannelParams& p, remote::PollTiming t, Handled& h) : RequestChannel(p, t), handled_(h) {}

 protected:
  void StartStopParseData(const platform::Value&, const platform::Value& item) override { handled_.add(item["cmd"].toString()); }

 private:
  Handled& handled_;
};

class AnsweringWebSockChannel : public remote::WebSockChannel {
 public:
  AnsweringWebSockChannel(const remote::ChannelParams& p, remote::PollTiming t, Handled& h) : WebSockChannel(p, t), handled_(h) {}

 protected:
  std::optional<platform::Value> websockHandler(const platform::Value& item, const platform::Value&) override {
    handled_.add(item["channel"].toString() + ":" + item["name"].toString());
    if (item["channel"].toString() == "treeview") return platform::Value("<item listed=\"" + item["name"].toString() + "\"/>");
    return std::nullopt;
  }

 private:
  Handled& handled_;
};

class PollChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim_.caFile());
    session_ = std::make_unique<TestSession>(sim_.port(), token());
    params_.userName = "alice";
    params_.profileName = "Home";
    params_.serverIP = "127.0.0.1";
    params_.portNo = sim_.port();
    params_.machineID = "mac1";
    params_.browserID = "b1";
  }
  void TearDown() override {
    if (session_) session_->stop();
    URLTransfer::setExtraCABundleFile(std::nullopt);
  }
  // The control command's answer as a value (null when it printed none).
  platform::Value control(const std::vector<std::string>& arguments) {
    return platform::json::parse(sim_.control(arguments).dump()).value_or(platform::Value());
  }
  std::string token() { return control({"token"})["token"].asString(); }

  template <typename Channel>
  std::shared_ptr<Channel> startChannel() {
    auto channel = std::make_shared<Channel>(params_, timing_, handled_);
    channel->setConnectedChannelDelegates(session_.get());
    session_->channelsOperationQueue().addOperation(channel);
    return channel;
  }
  int handedOut(const std::string& channel) { return static_cast<int>(control({"read", channel})["handedOut"].asInt()); }
  // Waits until the channel has failed a few requests against the stopped server.
  bool failedWhileDown(const std::string& what) {
    return waitUntil([&] { return traces_.countContaining(platform::TraceKind::Remote, what) >= 2; });
  }

  plomartest::TempDir dir_{"poll-channels"};
  plomartest::TraceCapture traces_;
  remotetest::DashboardSimChild sim_{dir_ / "sim", {"--user", "alice:pw", "--repeat-commands", "--hold-reads", "2"}};
  std::unique_ptr<TestSession> session_;
  remote::ChannelParams params_;
  remote::PollTiming timing_{50ms, 50ms, 50ms, 400ms};
  Handled handled_;
};

TEST_F(PollChannels, ARequestIsHandledOnceThoughTheServerRepeatsItAcrossARestart) {
  const std::string channel = "alicemac1Homeb1_req";
  startChannel<CountingRequestChannel>();
  control({"command", "alice", "mac1", "Home", "b1", "startstop", "cmd=start"});
  ASSERT_TRUE(waitUntil([&] { return handled_.all().size() == 1; }));
  ASSERT_EQ(handedOut(channel), 1);  // the server will hand it out once more

  sim_.stop();
  ASSERT_TRUE(failedWhileDown("while polling request channel"));
  ASSERT_TRUE(sim_.start(nullptr));
  ASSERT_TRUE(waitUntil([&] { return handedOut(channel) == 2; }));
  control({"command", "alice", "mac1", "Home", "b1", "startstop", "cmd=stop"});
  ASSERT_TRUE(waitUntil([&] { return handled_.all().size() >= 2; }));
  EXPECT_EQ(handled_.all(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(PollChannels, AWebsockCommandIsAnsweredOnceThoughTheServerRepeatsItAcrossARestart) {
  const std::string channel = "alicemac1Homeb1_websock";
  handled_.holdFirst = true;
  startChannel<AnsweringWebSockChannel>();
  // The dashboard writes the folder name unescaped; the dispatcher still reads it whole.
  control({"command", "--raw", "alice", "mac1", "Home", "b1", "treeview", "name=/home/a & \"b\" <c>"});
  ASSERT_TRUE(waitUntil([&] { return handled_.all().size() == 1; }));
  EXPECT_EQ(handled_.all().front(), "treeview:/home/a & \"b\" <c>");
  // The server goes down before the answer is sent: the answer waits, the command is not forgotten.
  sim_.stop();
  handled_.release();
  ASSERT_TRUE(failedWhileDown("while polling/fetching data from websock channel"));
  ASSERT_TRUE(sim_.start(nullptr));
  ASSERT_TRUE(waitUntil([&] { return handedOut(channel) == 2; }));
  // A command without an answer, then one more: each handled once, in order.
  control({"command", "alice", "mac1", "Home", "b1", "restore", "cmd=stop", "name=r"});
  control({"command", "alice", "mac1", "Home", "b1", "treeview", "name=/srv"});
  ASSERT_TRUE(waitUntil([&] { return handled_.all().size() >= 3 && handedOut(channel) == 6; }));
  EXPECT_EQ(handled_.all(),
            (std::vector<std::string>{"treeview:/home/a & \"b\" <c>", "restore:r", "treeview:/srv"}));

  std::vector<std::string> answers;
  ASSERT_TRUE(waitUntil([&] {
    answers.clear();
    const platform::Value seen = control({"read", channel});
    for (const auto& item : seen["items"].asArray())
      if (item["kind"].asString() == "answer") answers.push_back(item["content"].asString());
    return answers.size() >= 2;
  }));
  EXPECT_EQ(answers, (std::vector<std::string>{"<item listed=\"/home/a & \"b\" <c>\"/>", "<item listed=\"/srv\"/>"}));
}

// Pushes of local changes: each queued request sends the store's whole current record to its
// channel on the channel server; a schedule request of another type sends nothing.
class ChannelPushes : public PollChannels {
 protected:
  std::vector<std::string> pushed(const std::string& channel) {
    std::vector<std::string> out;
    const platform::Value read = control({"read", channel});
    for (const auto& item : read["items"].asArray())
      if (item["kind"].asString() == "push") out.push_back(item["content"].asString());
    return out;
  }
  plomartest::TempKeyTable keys_;
};

TEST_F(ChannelPushes, QueuedLocalChangesReachTheirChannelsAsWholeRecords) {
  const std::string home = keys_.makeHome("Home");
  platform::fileio::createDirectories(home + "/Pictures & \"Sea\"");
  ASSERT_TRUE(platform::fileio::atomicWrite(home + "/notes.txt", "n"));
  const std::string setFile = remote::persistentStorageReadWrite::backupsetReferenceFile(true, "Home", "alice");
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(setFile));
  ASSERT_TRUE(platform::plist::writeFile(setFile, platform::Value::array({home + "/Pictures & \"Sea\"", home + "/notes.txt"})));

  CountingRequestChannel channel(params_, timing_, handled_);
  channel.setConnectedChannelDelegates(session_.get());
  for (const platform::Value& request :
       {platform::Value::dictionary({{"channelName", "Backupset"}, {"type", "OnlineBackupSet"}}),
        platform::Value::dictionary({{"channelName", "Scheduler"}, {"type", "Settings"}, {"BackupType", "online"}}),
        platform::Value::dictionary({{"channelName", "archivecleanup"}, {"type", "archivecleanup"}}),
        platform::Value::dictionary({{"channelName", "Backupset"}, {"type", "Neither"}})})
    channel.queueRequest(request);
  channel.sendRequestQueueData("Backupset");

  EXPECT_EQ(pushed("alicemac1HomeDefault BackupSet_Home"),
            (std::vector<std::string>{home + "/Pictures & \"Sea\"/\r\n" + home + "/notes.txt\r\n"}));
  EXPECT_EQ(pushed("alicemac1Home_archivecleanup"),
            (std::vector<std::string>{"<item arch_cleanup_checked=\"0\" freq_days=\"0\" freq_percent=\"0\"/>"}));
  EXPECT_TRUE(pushed("alicemac1Home_sch").empty());
  EXPECT_TRUE(pushed("alicemac1HomeLocalBackupSet_Home").empty());

  // The server gone: the push is traced with its error and not repeated.
  sim_.stop();
  channel.queueRequest(platform::Value::dictionary({{"channelName", "Backupset"}, {"type", "LocalBackupSet"}}));
  channel.sendRequestQueueData("Backupset");
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "while updating backupset in remote User: alice"), 1);
}

TEST(PollBackoff, AFailingRequestWaitsLongerEachTimeUpToTheCapAndAReplyStartsAgain) {
  remote::FailureBackoff backoff(5s, 60s);
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.next());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 5s);
}

}  // namespace

// The Wi-Fi device's upload queue against lighttpd's WebDAV: uploads in order on sessions of 500
// after the first, a file's checksum companion ahead of it without a settle of its own, and
// uploads added after a stop settled as stopped without a request.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/WifiUploadQueue.h"
#include "platform/FileIO.h"
#include "testing/FixtureSupport.h"
#include "testing/WebDavServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Settled {
  std::mutex m;
  std::vector<std::pair<WifiUploadQueue::Outcome, std::string>> list;
  std::size_t size() {
    std::lock_guard lock(m);
    return list.size();
  }
};

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WifiUploadQueueOnTheDevice, The502ndUploadRunsOnANewSessionAndACompanionGoesAheadUnsettled) {
  plomartest::WebDavServer dav;
  const std::string staging = plomartest::makeFixtureFolder("wifi-staging");
  Settled settled;
  WifiUploadQueue queue("wifi-test", [&](WifiUploadQueue::Outcome o, const WifiUploadQueue::Upload& u, const std::string&) {
    std::lock_guard lock(settled.m);
    settled.list.emplace_back(o, u.stagedPath);
  });
  std::vector<std::string> order;
  for (int i = 0; i < 502; ++i) {
    const std::string path = staging + "/f" + std::to_string(i);
    ASSERT_TRUE(platform::fileio::atomicWrite(path, "body " + std::to_string(i), 0600));
    if (i == 0) {
      ASSERT_TRUE(platform::fileio::atomicWrite(path + "_.chk", "checksum", 0600));
    }
    order.push_back(path);
    queue.add({path, dav.baseURL() + "/dev/f" + std::to_string(i), "line"});
  }
  ASSERT_TRUE(waitUntil([&] { return queue.pending() == 0 && settled.size() == 502; })) << settled.size();
  EXPECT_EQ(queue.sessionsMade(), 2u);
  std::lock_guard lock(settled.m);
  for (std::size_t i = 0; i < settled.list.size(); ++i) {
    EXPECT_EQ(settled.list[i].first, WifiUploadQueue::Outcome::Arrived) << i;
    EXPECT_EQ(settled.list[i].second, order[i]);
  }
  EXPECT_EQ(platform::fileio::readFile(dav.root() + "/dev/f501"), "body 501");
  EXPECT_EQ(platform::fileio::readFile(dav.root() + "/dev/f0_.chk"), "checksum");
  fs::remove_all(staging);
}

TEST(WifiUploadQueueOnTheDevice, UploadsAfterAStopSettleAsStoppedWithoutARequest) {
  plomartest::WebDavServer dav;
  const std::string staging = plomartest::makeFixtureFolder("wifi-staging");
  ASSERT_TRUE(platform::fileio::atomicWrite(staging + "/f", "x", 0600));
  Settled settled;
  WifiUploadQueue queue("wifi-test", [&](WifiUploadQueue::Outcome o, const WifiUploadQueue::Upload& u, const std::string&) {
    std::lock_guard lock(settled.m);
    settled.list.emplace_back(o, u.stagedPath);
  });
  queue.stop();
  for (int i = 0; i < 3; ++i) queue.add({staging + "/f", dav.baseURL() + "/dev/f" + std::to_string(i), "line"});
  ASSERT_TRUE(waitUntil([&] { return settled.size() == 3; }));
  EXPECT_EQ(queue.pending(), 0);
  for (const auto& [o, path] : settled.list) EXPECT_EQ(o, WifiUploadQueue::Outcome::Stopped);
  EXPECT_EQ(dav.requests("PUT"), 0u);
  fs::remove_all(staging);
}

}  // namespace

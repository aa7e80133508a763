#pragma once
// Uploads of staged small files to the Wi-Fi storage device's WebDAV server, one at a time in the
// order added, each file's "_.chk" companion first. The HTTP session is renewed after a number of
// uploads. Each upload settles once, on the queue's thread, with what became of it; an upload
// added after stop() settles as Stopped without a request.
//
// Threads: add() and stop() from any thread; the settle callback runs on the queue's thread.
// The destructor stops the queue and waits for the upload in flight.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "backup/WifiWebDavSession.h"
#include "platform/Dispatch.h"

class WifiUploadQueue {
 public:
  enum class Outcome { Arrived, Refused, LoginRefused, Full, Unreachable, Stopped };
  struct Upload {
    std::string stagedPath, url, line;  // `line`: the engine's output line of the file
  };
  using Settle = std::function<void(Outcome, const Upload&, const std::string& reason)>;

  WifiUploadQueue(std::string label, Settle settle, std::uint64_t uploadsPerSession = 500);
  ~WifiUploadQueue();
  WifiUploadQueue(const WifiUploadQueue&) = delete;
  WifiUploadQueue& operator=(const WifiUploadQueue&) = delete;

  void setCredentials(std::string user, std::string password);
  void add(Upload upload);
  void stop();
  // Added and not yet settled (an upload counts as settled when its callback starts).
  int pending() const { return pending_.load(); }
  std::uint64_t sessionsMade() const { return sessions_.load(); }

 private:
  void run(const Upload& upload);
  Settle settle_;
  std::uint64_t perSession_;
  std::string user_, password_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pending_{0};
  std::atomic<std::uint64_t> sessions_{0};
  std::uint64_t onSession_ = 0;  // queue thread only
  std::unique_ptr<WifiWebDavSession> session_;
  std::set<std::string> collections_;
  std::unique_ptr<platform::ThreadQueue> queue_;  // last: stopped first
};

#pragma once
// The daemon's scripting commands ("cancel" the running scheduled job, "showprogress") on a
// Unix-domain socket of the run folder. The peer's user id comes from the kernel (SO_PEERCRED):
// only root may give them; any other peer is answered "refused" and nothing happens. One command
// line (at most 64 bytes) per connection, answered "ok", "refused" or "unknown".
//
// The backup-failure window's error report comes the same way from the monitor that shows the
// window: the line "errorreport", then a JSON object ("email", "phone", "ticket", "msg") of at
// most 256 KiB up to the end of the peer's sending; any local user may send it, and its handler
// decides by the peer's user id. It is answered "sent", "refused" or the alert text.
//
// Threads: one thread of its own accepts and runs the handlers; an error report runs on a thread
// of its own (one at a time), so a slow service never holds a cancel back. The destructor stops
// both.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace legacy {

class ScriptingEntry {
 public:
  struct Handlers {
    std::function<void()> cancelBackupProcess;
    std::function<void()> showProgress;
    // The error report of the peer `uid` with its JSON text: the answer.
    std::function<std::string(uid_t uid, const std::string& body)> errorReport;
  };
  ScriptingEntry(std::string socketPath, Handlers handlers);
  ~ScriptingEntry();
  ScriptingEntry(const ScriptingEntry&) = delete;
  ScriptingEntry& operator=(const ScriptingEntry&) = delete;

  // Binds the socket (0666: every local user may ask; commands are obeyed for root only, the
  // error report as its handler decides); false when it cannot.
  bool start(std::string* error = nullptr);
  const std::string& socketPath() const { return path_; }

  // A client's request (tests and tools): the answer, or "" when the daemon could not be reached.
  static std::string send(const std::string& socketPath, const std::string& command);
  // The same with a body after the command line (the error report's JSON).
  static std::string send(const std::string& socketPath, const std::string& command, const std::string& body);

 private:
  void serve();
  std::string path_;
  Handlers handlers_;
  int listenFd_ = -1;
  void report(int client, uid_t uid, std::string body);
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  std::thread report_;
  std::atomic<bool> reporting_{false};
};

}  // namespace legacy

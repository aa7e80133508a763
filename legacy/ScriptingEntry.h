#pragma once
// The daemon's scripting commands ("cancel" the running scheduled job, "showprogress") on a
// Unix-domain socket of the run folder. The peer's user id comes from the kernel (SO_PEERCRED):
// only root may give them; any other peer is answered "refused" and nothing happens. One command
// line (at most 64 bytes) per connection, answered "ok", "refused" or "unknown".
//
// Threads: one thread of its own accepts and runs the handlers; the destructor stops it.

#include <functional>
#include <string>
#include <thread>

namespace legacy {

class ScriptingEntry {
 public:
  struct Handlers {
    std::function<void()> cancelBackupProcess;
    std::function<void()> showProgress;
  };
  ScriptingEntry(std::string socketPath, Handlers handlers);
  ~ScriptingEntry();
  ScriptingEntry(const ScriptingEntry&) = delete;
  ScriptingEntry& operator=(const ScriptingEntry&) = delete;

  // Binds the socket (0666: every local user may ask, only root is obeyed); false when it cannot.
  bool start(std::string* error = nullptr);
  const std::string& socketPath() const { return path_; }

  // A client's request (tests and tools): the answer, or "" when the daemon could not be reached.
  static std::string send(const std::string& socketPath, const std::string& command);

 private:
  void serve();
  std::string path_;
  Handlers handlers_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace legacy

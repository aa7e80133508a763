#include "testing/DaemonProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"

namespace plomartest {

namespace {

// A daemon killed by a test leaves its port file behind, naming a port any other program on the
// machine may hold by now: a peer that reads it before the next daemon has written its own would
// talk to that program. The file goes while no daemon holds the instance lock beside it.
void removeStalePortFile(const TempKeyTable& keys) {
  const std::string portFile = keys.value("TCPPortFile");
  const std::size_t slash = portFile.rfind('/');
  if (portFile.empty() || slash == std::string::npos) return;
  const std::string lockFile = portFile.substr(0, slash) + "/PlomarDaemon.lock";
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // no daemon ever ran on these keys
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(portFile.c_str());
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

}  // namespace

std::unique_ptr<platform::Process> spawnDaemon(const std::string& program, const TempKeyTable& keys,
                                               const std::map<std::string, std::string>& extra, std::string* error) {
  removeStalePortFile(keys);
  platform::ProcessOptions o;
  o.executable = program;
  o.extraEnvironment = keys.environment();
  for (const auto& [k, v] : extra) o.extraEnvironment[k] = v;
  o.standardOutput = platform::ProcessOutput::null();
  o.standardError = platform::ProcessOutput::null();
  // A test program that is killed or crashes takes its daemon, and with it the daemon's engines,
  // along: none is left running after the test.
  o.endWithParent = true;
  return platform::Process::spawn(o, error);
}

bool recordRecentDaemonStart(const TempKeyTable& keys) {
  return platform::plist::writeFile(keys.value("RemoteLoginCount"),
                                    platform::Value::dictionary({{"lastTimeDaemonStarted", platform::Date::now()}}));
}

std::map<std::string, std::string> accountAtTheConsole(const TempKeyTable& keys, const std::string& account) {
  const std::string folder = keys.path("login-records");
  if (!platform::fileio::createDirectories(folder, 0755)) return {};
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = USER_PROCESS;
  u.ut_pid = ::getpid();
  std::strncpy(u.ut_user, account.c_str(), sizeof u.ut_user - 1);
  std::strcpy(u.ut_line, "tty1");
  if (!platform::fileio::atomicWrite(folder + "/utmp", std::string(reinterpret_cast<const char*>(&u), sizeof u)))
    return {};
  return {{"PLOMAR_LOGIN_RECORDS", folder}};
}

}  // namespace plomartest

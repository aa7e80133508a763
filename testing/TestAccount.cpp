/*
 * Adds a system account with the machine's own tools and takes it away again, each tool run
 * waiting on an exclusive file lock. The constructor runs useradd and then reads the ids back from
 * the account database; the destructor deletes what useradd added.
 */
#include "testing/TestAccount.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/Process.h"

namespace plomartest {

bool runAccountTool(const std::string& program, const std::vector<std::string>& arguments) {
  // Held for the tool's run; the kernel lets it go with the descriptor, however this process ends.
  int lock = ::open("/run/lock/plomar-test-account-tools", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Used when the file under /run/lock cannot be opened; if neither opens, the tool still runs,
  // without the lock.
  if (lock < 0) lock = ::open("/tmp/.plomar-test-account-tools", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0)
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  platform::ProcessOptions o;
  o.executable = program;
  o.arguments = arguments;
  const bool ok = platform::runProcess(o, std::chrono::milliseconds(30000)).exitCode == 0;
  if (lock >= 0) ::close(lock);
  return ok;
}

TestAccount::TestAccount(const std::string& role, const std::string& homeRoot)
    : name_("pta" + role + std::to_string(::getpid())) {
  if (!::getgrnam("plomar")) runAccountTool("/usr/sbin/groupadd", {"-f", "-r", "plomar"});
  made_ = runAccountTool("/usr/sbin/useradd",
                         {"-r", "-M", "-N", "-g", "plomar", "-d", homeRoot + "/" + name_, "-s", "/usr/sbin/nologin", name_});
  if (!made_) return;
  // The account exists from here on, so a failed lookup leaves ready_ false while made_ still has
  // the destructor delete it.
  const passwd* entry = ::getpwnam(name_.c_str());
  if (!entry) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  ready_ = true;
}

TestAccount::~TestAccount() {
  if (made_) runAccountTool("/usr/sbin/userdel", {"-f", name_});
}

}  // namespace plomartest

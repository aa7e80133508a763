#include "testing/TestAccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/Process.h"

namespace plomartest {

namespace {

bool runTool(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessOptions o;
  o.executable = program;
  o.arguments = arguments;
  return platform::runProcess(o, std::chrono::milliseconds(30000)).exitCode == 0;
}

}  // namespace

TestAccount::TestAccount(const std::string& role, const std::string& homeRoot)
    : name_("pta" + role + std::to_string(::getpid())) {
  if (!::getgrnam("plomar")) runTool("/usr/sbin/groupadd", {"-f", "-r", "plomar"});
  // Other tests of the machine change the account files too: a locked passwd file fails one try.
  for (int attempt = 0; attempt < 5 && !made_; ++attempt) {
    made_ = runTool("/usr/sbin/useradd",
                    {"-r", "-M", "-N", "-g", "plomar", "-d", homeRoot + "/" + name_, "-s", "/usr/sbin/nologin", name_});
  }
  if (!made_) return;
  const passwd* entry = ::getpwnam(name_.c_str());
  if (!entry) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  ready_ = true;
}

TestAccount::~TestAccount() {
  if (made_) runTool("/usr/sbin/userdel", {"-f", name_});
}

}  // namespace plomartest

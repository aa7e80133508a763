#pragma once
// A system account made for one test: group "plomar" (made when missing, as the install step makes
// it), no login shell, its home below the root the test gives (not made here: the key table's
// makeHome makes it the account's). Removed with the object. Root only; one thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace plomartest {

// An account tool of the system (useradd, userdel, groupadd) run for a test, one at a time among
// all the test programs of the machine: programs running side by side change the same account
// files, and a tool that finds them locked by another gives up. True when it exited 0.
bool runAccountTool(const std::string& program, const std::vector<std::string>& arguments);

class TestAccount {
 public:
  // `role` tells two accounts of one test apart; the name also carries the test's process id.
  TestAccount(const std::string& role, const std::string& homeRoot);
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false, ready_ = false;
};

}  // namespace plomartest

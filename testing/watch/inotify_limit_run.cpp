// Runs a program (root) in a user namespace of its own whose inotify watch limit is set low, so a
// test can give the real daemon the per-user watch limit of a busy machine without changing the
// machine's settings: the limits of a user namespace are its own and end with it.
//
//   inotify-limit-run LIMIT PROGRAM [ARG...]
//
// Every user and group id maps to itself, so the program keeps root's rights over every account's
// files; it takes the pid of this process, so whoever started it can stop it. The limit can be
// raised while it runs: nsenter --user --target PID, then write /proc/sys/user/max_inotify_watches.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  return !f.fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIMIT PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t self = ::getpid();
  // The id maps are written from outside the new namespace, by a helper that has root's rights there.
  const pid_t helper = ::fork();
  if (helper < 0) return 1;
  if (helper == 0) {
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) ::_exit(1);
    const std::string base = "/proc/" + std::to_string(self);
    const bool ok = writeText(base + "/uid_map", "0 0 4294967295\n") && writeText(base + "/gid_map", "0 0 4294967295\n");
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[0]);
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
    return 1;
  }
  if (::write(ready[1], "x", 1) != 1) return 1;
  ::close(ready[1]);
  int status = 0;
  if (::waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cannot map the ids of the new namespace\n");
    return 1;
  }
  if (!writeText("/proc/sys/user/max_inotify_watches", argv[1])) {
    std::fprintf(stderr, "cannot set the watch limit\n");
    return 1;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
  return 127;
}

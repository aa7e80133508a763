/*
 * Prepares the launch of an engine under an account's uid and gid, with root's run folders
 * reachable only through open descriptors. prepare() first rewrites the lines of an argument file,
 * then checks each folder, hands it over with handOver() and rewrites the arguments that name it.
 * The path for folder i is built from its index, so folders_, passedDescriptors and held_ must
 * keep the same order. The object has to outlive the launch, because held_ owns the descriptors
 * whose bare numbers the options carry.
 */
#include "engine/EngineRunAccount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/EngineSecretFiles.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace fileio = platform::fileio;

namespace {

// The run folder is depth 0, so folders down to four levels below it are handed over; a deeper one
// stays root's and does not count as an error.
constexpr int kMaxDepth = 4;
constexpr const char* kArgumentFileOption = "--utf8-cmd=";

// Hands `dirFd` and what root made in it to the account: plain files with one name and folders of
// root's, each opened without following a link and changed through its own descriptor. The folder
// itself goes last, so nothing in it changes hands while the account can already change it.
bool handOver(int dirFd, const platform::AccountRights& to, int depth, std::string* why) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  ::rewinddir(dir);
  // One failed item does not stop the loop: the rest is still handed over, and the result is false
  // at the end.
  bool ok = true;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    fileio::UniqueFd item(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!item.valid()) continue;  // a link or something else the engine has no use for
    struct stat st {};
    // Items that are not root's are skipped, which includes those an earlier launch already gave
    // to the account.
    if (::fstat(item.get(), &st) != 0 || st.st_uid != 0) continue;
    // A second hard link would mean the same inode is also reachable under another name, and
    // fchown would change the owner there too.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (::fchown(item.get(), to.uid, to.gid) != 0) ok = false;
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      if (!handOver(item.get(), to, depth + 1, why)) ok = false;
    }
  }
  ::closedir(dir);
  if (::fchown(dirFd, to.uid, to.gid) != 0 || ::fchmod(dirFd, 0700) != 0) ok = false;
  if (!ok && why && why->empty()) *why = "an item of the engine's folder could not be given to the account";
  return ok;
}

}  // namespace

EngineRunAccount::EngineRunAccount(platform::AccountRights rights, std::vector<std::string> folders)
    : rights_(std::move(rights)), folders_(std::move(folders)) {}

std::string EngineRunAccount::rewritten(const std::string& argument, const std::string& folder,
                                        const std::string& replacement) {
  if (folder.empty()) return argument;
  const std::size_t eq = argument.find('=');
  // With folder "/s/run", "--o=/s/run/x" has its "=" at 3, so the path starts at 4 and ends at 10,
  // where "/" follows; only characters 4 to 9 are replaced.
  const std::size_t start = argument.rfind(folder, 0) == 0 ? 0 : (eq == std::string::npos ? std::string::npos : eq + 1);
  if (start == std::string::npos || argument.compare(start, folder.size(), folder) != 0) return argument;
  const std::size_t end = start + folder.size();
  // The match must end at a whole path component: "/s/run2/x" is not below "/s/run" and stays as
  // it is.
  if (end != argument.size() && argument[end] != '/') return argument;
  return argument.substr(0, start) + replacement + argument.substr(end);
}

bool EngineRunAccount::prepare(platform::ProcessOptions& options, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    held_.clear();
    return false;
  };
  if (rights_.isRoot()) return fail("an engine of an account's local run never runs as root");
  if (folders_.size() > platform::kMaxPassedDescriptors) return fail("too many engine folders");
  held_.clear();
  options.passedDescriptors.clear();
  // An argument file names the run's files too: its lines are rewritten the same way.
  for (const std::string& a : options.arguments) {
    // This has to come before the folder loop: the option still holds the file's real path here,
    // and the new file is handed over with the rest of its folder.
    if (a.rfind(kArgumentFileOption, 0) != 0) continue;
    const std::string file = a.substr(std::strlen(kArgumentFileOption));
    std::optional<std::string> text = platform::safefile::readFile(file);
    if (!text) return fail("the engine's argument file could not be read");
    std::vector<std::string> lines = platform::text::split(*text, "\n");
    for (std::string& line : lines) {
      for (std::size_t i = 0; i < folders_.size(); ++i) {
        std::string folder = folders_[i];
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        line = rewritten(line, folder, platform::passedDescriptorPath(i));
      }
    }
    if (!writeEngineRunFile(file, platform::text::join(lines, "\n")))
      return fail("the engine's argument file could not be written");
  }
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    std::string folder = folders_[i];
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string parent = platform::text::deletingLastPathComponent(folder);
    const std::string name = platform::text::lastPathComponent(folder);
    fileio::UniqueFd parentFd = platform::safefile::openFolder(parent);
    struct stat ps {};
    // Whoever can write to the parent could swap the folder by name, so group or other write
    // refuses it: 0755 & 022 is 0, while 0775 & 022 is 020.
    if (!parentFd.valid() || ::fstat(parentFd.get(), &ps) != 0 || ps.st_uid != 0 || (ps.st_mode & 022) != 0)
      return fail("the folder above " + folder + " is not root's own");
    fileio::UniqueFd fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The account's own uid is accepted because a second launch finds the folder already handed
    // over.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != rights_.uid))
      return fail("the engine folder " + folder + " is not root's own");
    std::string error;
    if (!handOver(fd.get(), rights_, 0, &error)) return fail(error);
    const std::string path = platform::passedDescriptorPath(i);
    folders_[i] = folder;
    for (std::string& a : options.arguments) a = rewritten(a, folder, path);
    // The number stays valid only while held_ keeps the descriptor, until the next prepare() or
    // the object's end.
    options.passedDescriptors.push_back(fd.get());
    held_.push_back(std::move(fd));
  }
  options.uid = rights_.uid;
  options.gid = rights_.gid;
  return true;
}

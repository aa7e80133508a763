// Two real accounts of group plomar against the real daemon: after A signs in and backs up, a look
// at the daemon's folders from outside, as B's own process, finds nothing of A's that B can create,
// replace or write, and an install an older build left open to the group is closed at start with
// nothing lost.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/accounts/DesktopAccountFolder.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/DesktopSession.h"
#include "testing/TempKeyTable.h"
#include "testing/TestAccount.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef DESKTOP_SIM_PROGRAM
#error "DESKTOP_SIM_PROGRAM must name desktop-sim"
#endif
#ifndef SCHEDULE_STORE_EDITOR
#error "SCHEDULE_STORE_EDITOR must name schedule_store_editor"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

// A desktop account of this machine for the test's length: group plomar, as every desktop user is.
class TestAccount {
 public:
  TestAccount(const std::string& name, const std::string& homeRoot) : name_(name) {
    if (!::getgrnam("plomar")) plomartest::runAccountTool("/usr/sbin/groupadd", {"-f", "-r", "plomar"});
    made_ = plomartest::runAccountTool("/usr/sbin/useradd", {"-r", "-M", "-N", "-g", "plomar", "-d", homeRoot + "/" + name, "-s", "/usr/sbin/nologin", name});
    if (const passwd* entry = made_ ? ::getpwnam(name.c_str()) : nullptr) ids_ = {entry->pw_uid, entry->pw_gid};
  }
  ~TestAccount() {
    if (made_) plomartest::runAccountTool("/usr/sbin/userdel", {"-f", name_});
  }
  bool made() const { return made_ && ids_.uid != 0; }
  const std::string& name() const { return name_; }
  const plomartest::AccountIds& ids() const { return ids_; }

 private:
  std::string name_;
  bool made_ = false;
  plomartest::AccountIds ids_;
};

struct Found {
  std::vector<std::string> folders, files;
};

// Every folder and plain file below the roots, as root sees them; links are not followed.
Found walk(const std::vector<std::string>& roots) {
  Found found;
  for (const std::string& root : roots) {
    if (!fs::is_directory(fs::symlink_status(root))) continue;
    found.folders.push_back(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::file_status s = it->symlink_status();
      if (fs::is_directory(s)) found.folders.push_back(it->path());
      else if (fs::is_regular_file(s)) found.files.push_back(it->path());
    }
  }
  return found;
}

// What a process of `who` manages to do in what root found: make a file or a folder in a folder
// (and so replace any entry there), or open a file for writing. One line per success.
std::vector<std::string> whatCanBeChanged(const plomartest::AccountIds& who, const Found& found) {
  // Prepared whole before fork: the child makes system calls only.
  std::vector<std::string> probes, probeFolders;
  for (const std::string& folder : found.folders) {
    probes.push_back(folder + "/.probe-of-another-account");
    probeFolders.push_back(folder + "/.probe-folder-of-another-account");
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {"no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const gid_t groups[] = {who.gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0)
      ::_exit(120);
    const auto report = [&](const char* what, const std::string& path) {
      (void)!::write(pipeFds[1], what, std::char_traits<char>::length(what));
      (void)!::write(pipeFds[1], path.data(), path.size());
      (void)!::write(pipeFds[1], "\n", 1);
    };
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const int fd = ::open(probes[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        report("CREATE ", found.folders[i]);
      }
      if (::mkdir(probeFolders[i].c_str(), 0700) == 0) report("MKDIR ", found.folders[i]);
    }
    for (const std::string& file : found.files) {
      // Opened for writing, nothing written: enough to show it could be changed.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        report("WRITE ", file);
      }
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the account's process failed"};
  std::vector<std::string> lines;
  for (const std::string& line : text::split(out, "\n"))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Runs `step` (system calls only: it runs in a child after fork) as `who`; its answer.
bool asAccount(const plomartest::AccountIds& who, const std::function<bool()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {who.gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0)
      ::_exit(120);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The files of `files` a process of `who` manages to open for reading.
std::vector<std::string> whatCanBeRead(const plomartest::AccountIds& who, const std::vector<std::string>& files) {
  std::vector<std::string> read;
  for (const std::string& file : files) {
    const char* path = file.c_str();
    if (asAccount(who, [path] {
          const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
          return fd >= 0 && ::close(fd) == 0;
        }))
      read.push_back(file);
  }
  return read;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

TEST(AccountIsolation, AnotherAccountChangesNothingOfAnAccountsStateAndAnOlderInstallIsClosedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root and the test makes accounts";
  plomartest::TempKeyTable keys;
  const std::string tag = std::to_string(::getpid());
  TestAccount a("pisoa" + tag, keys.homeRoot()), b("pisob" + tag, keys.homeRoot());
  ASSERT_TRUE(a.made() && b.made());
  const group* plomar = ::getgrnam("plomar");
  ASSERT_TRUE(plomar);
  const gid_t group = plomar->gr_gid;
  ASSERT_TRUE(plomartest::applyInstalledModes(keys, group));

  // The folders as an older build left them: open to the group, the account folders sticky.
  const std::string users = keys.mapped("/var/lib/plomar/users");
  const std::string logs = keys.mapped("/var/log/plomar");
  const std::string svc = "svc" + tag;
  const std::string folderA = users + "/" + svc;
  fs::create_directories(folderA);
  for (const auto& [folder, mode] : {std::pair{users, 01770}, std::pair{folderA, 01770},
                                     std::pair{keys.mapped("/var/lib/plomar/schedule"), 02770}, std::pair{logs, 0770}}) {
    ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
  }
  const std::string retain = keys.value("RetainDetailsFile");
  const std::string retainBytes = *platform::plist::serialize(
      Value::dictionary({{"ShouldRetainLogs", "1"}, {"ShouldRetainCoreOperationFiles", "0"}}), platform::plist::Format::Xml);
  const std::string throttle = text::format(keys.value("BandwidthThrottleFilePath"), {svc});
  for (const auto& [path, bytes] : {std::pair{retain, retainBytes}, std::pair{throttle, std::string("50")}}) {
    ASSERT_TRUE(platform::fileio::atomicWrite(path, bytes, 0660));
    ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  }
  // The quota record as the older build kept it, readable by the group.
  const std::string quota = text::format(keys.value("UserDetailsPath"), {svc});
  const std::string quotaBytes = *platform::plist::serialize(Value::dictionary({{"TOTALQUOTASIZE", 100}}), platform::plist::Format::Xml);
  ASSERT_TRUE(platform::fileio::atomicWrite(quota, quotaBytes, 0640));
  ASSERT_EQ(::chown(quota.c_str(), 0, group), 0);
  // What B planted there then (the administrator's locks, a folder root would work in), and A's
  // own cut-off choice, written by A's monitor.
  const std::string locks = text::format(keys.value("lockDetailsPath"), {svc});
  const std::string lockingAll = *platform::plist::serialize(
      Value::dictionary({{"freqDB", "1"}, {"cutoffDB", "1"}, {"chk_cdp", "1"}}), platform::plist::Format::Xml);
  const std::string cutoff = text::format(keys.value("NotificationDetailsRootFilePath"), {svc});
  const std::string cutoffBytes = *platform::plist::serialize(Value::dictionary({{"EnableCutoffTimeKey", "0"}}), platform::plist::Format::Xml);
  std::string error;
  ASSERT_TRUE(plomartest::runAsAccount(b.ids(), {{plomartest::AccountStep::Kind::File, locks, lockingAll, 0644},
                                                 {plomartest::AccountStep::Kind::Folders, folderA + "/CheckSum", {}, 0777}},
                                       &error))
      << error;
  ASSERT_TRUE(plomartest::runAsAccount(a.ids(), {{plomartest::AccountStep::Kind::File, cutoff, cutoffBytes, 0660}}, &error)) << error;

  const std::string homeA = keys.makeHome(a.name());
  keys.makeHome(b.name());
  const std::string tree = homeA + "/Documents";
  ASSERT_TRUE(plomartest::makeAccountFolders(homeA, tree + "/notes"));
  ASSERT_TRUE(plomartest::writeAccountFile(homeA, tree + "/notes/a.txt", "content of a", 0644));
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string store = keys.path("store");
  fs::create_directories(store);
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;
  auto sim = [&](const TestAccount& who, std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    o.arguments = {"--user", who.name()};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    return platform::runProcess(o, 300s);
  };
  const platform::RunResult signIn = sim(a, {"sign-in", svc, tree});
  ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  const platform::RunResult backup = sim(a, {"backup", svc});
  ASSERT_EQ(backup.exitCode, 0) << backup.standardOutput << backup.standardError;
  const platform::RunResult ping = sim(a, {"ping", svc});
  ASSERT_EQ(ping.exitCode, 0) << ping.standardOutput << ping.standardError;

  // The account's state is where the audit looks: its folder, its index folder (where its journals
  // are written, the daemon's alone), its session uploads.
  const Found found = walk({keys.mapped("/var/lib/plomar"), logs, keys.mapped("/run/plomar")});
  const auto has = [](const std::vector<std::string>& list, const auto& match) {
    return std::any_of(list.begin(), list.end(), match);
  };
  EXPECT_TRUE(has(found.folders, [&](const std::string& p) { return p == folderA + "/ldb"; }));
  EXPECT_TRUE(has(found.folders, [&](const std::string& p) { return text::startsWith(p, folderA + "/SessionUpload/"); }));
  EXPECT_TRUE(has(found.files, [&](const std::string& p) { return text::startsWith(p, folderA + "/SessionUpload/"); }))
      << text::join(found.files, "\n");
  EXPECT_EQ(statOf(folderA + "/ldb").st_mode & 07777, 0700u);

  // From outside, as B: nothing to create, replace or write, the folder of the accounts' folders
  // and the traces included.
  // B's own leftovers of the older build, put aside where nothing reads them, are B's.
  Found others;
  for (const std::string& f : found.folders)
    if (statOf(f).st_uid != b.ids().uid) others.folders.push_back(f);
  for (const std::string& f : found.files)
    if (statOf(f).st_uid != b.ids().uid) others.files.push_back(f);
  const std::vector<std::string> changed = whatCanBeChanged(b.ids(), others);
  EXPECT_TRUE(changed.empty()) << text::join(changed, "\n");
  // The same look does find what B may write: its own leftover.
  const std::string leftover = locks + ".from-" + std::to_string(b.ids().uid);
  EXPECT_EQ(whatCanBeChanged(b.ids(), Found{{}, {leftover}}), std::vector<std::string>{"WRITE " + leftover});
  // A's own cut-off file is A's alone: A changes it (in the daemon's folder, where A adds no name),
  // B does not.
  const struct stat cutoffStat = statOf(cutoff);
  EXPECT_EQ(cutoffStat.st_uid, a.ids().uid);
  EXPECT_EQ(cutoffStat.st_mode & 077, 0u);
  const auto editAs = [&](const TestAccount& who, const std::string& value) {
    platform::ProcessOptions o;
    o.executable = "/usr/sbin/runuser";
    o.arguments = {"-u", who.name(), "--", SCHEDULE_STORE_EDITOR, "setting", cutoff, "CutoffTimeKey", value};
    return platform::runProcess(o, 60s).exitCode;
  };
  EXPECT_EQ(editAs(a, "a's own change"), 0);
  EXPECT_NE(editAs(b, "b's change"), 0);
  const std::optional<Value> cutoffNow = platform::plist::readFile(cutoff);
  ASSERT_TRUE(cutoffNow);
  EXPECT_EQ((*cutoffNow)["CutoffTimeKey"].toString(), "a's own change");
  EXPECT_EQ((*cutoffNow)["EnableCutoffTimeKey"].toString(), "0");  // kept from the older build
  EXPECT_EQ(statOf(cutoff).st_uid, a.ids().uid);

  // The older build's items: closed, their contents kept; what B planted is put aside, never taken
  // for the daemon's.
  for (const std::string& folder : {folderA, keys.mapped("/var/lib/plomar/schedule"), logs}) {
    const struct stat st = statOf(folder);
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX | S_ISGID), 0u) << folder;
  }
  EXPECT_EQ(statOf(users).st_mode & 07777, 0750u);
  EXPECT_EQ(platform::fileio::readFile(retain).value_or(""), retainBytes);
  EXPECT_EQ(platform::fileio::readFile(throttle).value_or(""), "50");
  for (const std::string& file : {retain, throttle}) EXPECT_EQ(statOf(file).st_mode & (S_IWGRP | S_IWOTH), 0u) << file;
  EXPECT_EQ(statOf(quota).st_mode & 077, 0u);
  EXPECT_EQ(statOf(quota).st_uid, 0u);
  const struct stat planted = statOf(locks);
  EXPECT_TRUE(planted.st_mode == 0 || planted.st_uid == 0) << "B's lock file is still in place";
  if (planted.st_mode != 0) {
    EXPECT_NE(platform::fileio::readFile(locks).value_or(""), lockingAll);
  }
  EXPECT_EQ(platform::fileio::readFile(locks + ".from-" + std::to_string(b.ids().uid)).value_or(""), lockingAll);
  EXPECT_EQ(statOf(folderA + "/CheckSum").st_uid, 0u);
  daemon->kill(9);
  daemon->wait(10s);
}

TEST(AccountIsolation, ASquatOrALinkWhereAnOlderBuildLetAccountsAddEntriesStopsNoBackupAndNoAccountReadsAnothersTracesOrQuota) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root and the test makes accounts";
  plomartest::TempKeyTable keys;
  const std::string tag = std::to_string(::getpid());
  TestAccount a("pisqa" + tag, keys.homeRoot()), b("pisqb" + tag, keys.homeRoot());
  ASSERT_TRUE(a.made() && b.made());
  const group* plomar = ::getgrnam("plomar");
  ASSERT_TRUE(plomar);
  ASSERT_TRUE(plomartest::applyInstalledModes(keys, plomar->gr_gid));
  // The folder of the service users' folders as an older build left it, open to the group; B
  // took the names of A's two service users there: its own folder under one, a link to a folder
  // only root may write under the other, and left a marker beside them.
  const std::string users = keys.mapped("/var/lib/plomar/users");
  ASSERT_EQ(::chmod(users.c_str(), 01770), 0);
  const std::string squatted = "sq" + tag, linked = "ln" + tag;
  const std::string rootsOnly = keys.path("roots-only");
  ASSERT_TRUE(platform::fileio::createDirectories(rootsOnly, 0700));
  const std::string squat = users + "/" + squatted, link = users + "/" + linked, marker = users + "/viewLogs";
  ASSERT_TRUE(asAccount(b.ids(), [&] {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return ::mkdir(squat.c_str(), 0755) == 0 && ::symlink(rootsOnly.c_str(), link.c_str()) == 0 && fd >= 0 && ::close(fd) == 0;
  }));

  const std::string homeA = keys.makeHome(a.name());
  keys.makeHome(b.name());
  const std::string tree = homeA + "/Documents";
  ASSERT_TRUE(plomartest::makeAccountFolders(homeA, tree));
  ASSERT_TRUE(plomartest::writeAccountFile(homeA, tree + "/only-a-knows-this-name.txt", "content of a", 0644));
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string store = keys.path("store");
  fs::create_directories(store);
  std::string error;
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;
  const auto sim = [&](const std::vector<std::string>& args) {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    o.arguments = {"--user", a.name()};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    return platform::runProcess(o, 300s);
  };
  // A signs in on each service user and backs up: neither name taken stops it.
  for (const std::string& svc : {squatted, linked}) {
    SCOPED_TRACE(svc);
    for (const std::vector<std::string>& step : {std::vector<std::string>{"sign-in", svc, tree}, std::vector<std::string>{"backup", svc},
                                                 std::vector<std::string>{"ping", svc}}) {
      const platform::RunResult r = sim(step);
      ASSERT_EQ(r.exitCode, 0) << step[0] << "\n" << r.standardOutput << r.standardError;
    }
    const struct stat own = statOf(users + "/" + svc);
    EXPECT_TRUE(S_ISDIR(own.st_mode));
    EXPECT_EQ(own.st_uid, 0u);
  }
  // What B left is put aside, never taken for an account's; nothing was written through the link.
  const std::string fromB = ".from-" + std::to_string(b.ids().uid);
  EXPECT_EQ(statOf(squat + fromB).st_uid, b.ids().uid);
  EXPECT_TRUE(S_ISLNK(statOf(link + fromB).st_mode));
  EXPECT_EQ(statOf(marker + fromB).st_uid, b.ids().uid);
  EXPECT_TRUE(fs::is_empty(rootsOnly));
  // The folder is root's alone to add to now: B makes nothing there, nor in A's own folder.
  EXPECT_EQ(statOf(users).st_mode & 07777, 0750u);
  const std::string ownFolderA = DesktopAccountFolder::path(a.name());
  EXPECT_EQ(statOf(ownFolderA).st_uid, a.ids().uid);
  EXPECT_EQ(statOf(ownFolderA).st_mode & 07777, 0700u);
  // A's monitor keeps its trace in A's home, where B adds nothing.
  const std::string monitorTraceFolder =
      text::deletingLastPathComponent(text::standardizePath(text::format(keys.value("MonitorTraceFilePath"), {homeA})));
  ASSERT_TRUE(fs::is_directory(monitorTraceFolder));
  const std::vector<std::string> changed = whatCanBeChanged(b.ids(), Found{{users, ownFolderA, monitorTraceFolder}, {}});
  EXPECT_TRUE(changed.empty()) << text::join(changed, "\n");

  // The daemon's traces name A's files; B reads none of them.
  std::vector<std::string> traces;
  bool namesA = false;
  for (const auto& entry : fs::directory_iterator(keys.mapped("/var/log/plomar"))) {
    if (!entry.is_regular_file()) continue;
    traces.push_back(entry.path());
    namesA = namesA || platform::fileio::readFile(entry.path()).value_or("").find("only-a-knows-this-name") != std::string::npos;
  }
  EXPECT_TRUE(namesA) << text::join(traces, "\n");
  EXPECT_EQ(whatCanBeRead(b.ids(), traces), std::vector<std::string>{});
  // The quota record is root's; A reads its figures in the copy root handed it, B in neither.
  const std::string record = text::format(keys.value("UserDetailsPath"), {squatted});
  const std::string copy = text::format(keys.value("AccountUserDetailsPath"), {squatted});
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(statOf(copy).st_uid, a.ids().uid);
  EXPECT_EQ(platform::fileio::readFile(copy), platform::fileio::readFile(record));
  EXPECT_EQ(whatCanBeRead(b.ids(), {record, copy}), std::vector<std::string>{});
  EXPECT_EQ(whatCanBeRead(a.ids(), {record, copy}), std::vector<std::string>{copy});

  // A restart keeps A's own folder and what A's programs left in it, and takes nothing of B's.
  const std::string leftByA = ownFolderA + "/silentInstall.txt";
  ASSERT_TRUE(asAccount(a.ids(), [&] {
    const int fd = ::open(leftByA.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
  }));
  const ino_t folderBefore = statOf(ownFolderA).st_ino;
  daemon->kill(SIGTERM);
  daemon->wait(30s);
  daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;
  const platform::RunResult again = sim({"ping", squatted});
  ASSERT_EQ(again.exitCode, 0) << again.standardOutput << again.standardError;
  EXPECT_EQ(statOf(ownFolderA).st_ino, folderBefore);
  EXPECT_EQ(statOf(ownFolderA).st_uid, a.ids().uid);
  EXPECT_EQ(statOf(leftByA).st_uid, a.ids().uid);
  EXPECT_EQ(statOf(copy).st_uid, a.ids().uid);
  EXPECT_EQ(statOf(users).st_mode & 07777, 0750u);
  daemon->kill(9);
  daemon->wait(10s);
}

}  // namespace

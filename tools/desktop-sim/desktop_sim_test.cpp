// desktop-sim against the real daemon, as a desktop user would run it: sign in, back a folder
// up, restore it elsewhere.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/DesktopSession.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef DESKTOP_SIM_PROGRAM
#error "DESKTOP_SIM_PROGRAM must name desktop-sim"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = platform::fileio::readFile(e.path()).value_or("?");
  return files;
}

TEST(DesktopSim, ADesktopUserSignsInBacksAFolderUpAndRestoresItElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  plomartest::TempKeyTable keys;
  const group* plomar = ::getgrnam("plomar");
  ASSERT_TRUE(plomartest::applyInstalledModes(keys, plomar ? plomar->gr_gid : 0));
  const std::string account = ::getpwuid(kNobody)->pw_name;
  const std::string home = keys.makeHome(account);
  const std::string tree = home + "/Documents";
  for (const char* name : {"notes/a.txt", "notes/b b.txt", "photos/c.txt"}) {
    fs::create_directories(fs::path(tree + "/" + name).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/" + name, std::string("content of ") + name, 0644));
  }
  for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kNobody, kNobody);
  ::chown(home.c_str(), kNobody, kNobody);
  // What the daemon keeps of the account (written by the sign-in's server side).
  const std::string info = platform::text::format(keys.value("UserInfoPath"), {"svc"});
  fs::create_directories(fs::path(info).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"dedup", "off"}})));
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string store = keys.path("store");
  fs::create_directories(store);
  std::string error;
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;

  auto sim = [&](std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.executable = DESKTOP_SIM_PROGRAM;
    o.arguments = {"--user", account};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.extraEnvironment = keys.environment();
    return platform::runProcess(o, 300s);
  };
  const platform::RunResult signIn = sim({"sign-in", "svc", tree});
  ASSERT_EQ(signIn.exitCode, 0) << signIn.standardOutput << signIn.standardError;
  EXPECT_NE(signIn.standardOutput.find("SIGNED-IN svc " + account), std::string::npos);
  // The sign-in files are the account's own, readable by it alone.
  const std::string details = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
  struct stat st {};
  ASSERT_EQ(::stat(details.c_str(), &st), 0) << details;
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const platform::RunResult backup = sim({"backup", "svc"});
  ASSERT_EQ(backup.exitCode, 0) << backup.standardOutput << backup.standardError;
  EXPECT_NE(backup.standardOutput.find("PROGRESS "), std::string::npos);

  // The backed-up tree lies in the account's module of the store under its own path.
  std::string serverPath;
  const std::string module = store + "/svc/home";
  for (const auto& e : fs::recursive_directory_iterator(module))
    if (e.is_directory() && e.path().filename() == "Documents" && fs::exists(e.path() / "notes/a.txt"))
      serverPath = "/" + fs::relative(e.path(), module).string();
  ASSERT_FALSE(serverPath.empty()) << backup.standardOutput;

  // A changed backup set: the next backup takes the new folder.
  const std::string more = home + "/Pictures";
  fs::create_directories(more);
  ASSERT_TRUE(platform::fileio::atomicWrite(more + "/d.txt", "a picture", 0644));
  ::chown(more.c_str(), kNobody, kNobody);
  ::chown((more + "/d.txt").c_str(), kNobody, kNobody);
  const platform::RunResult changed = sim({"backup-set", "svc", tree, more});
  ASSERT_EQ(changed.exitCode, 0) << changed.standardOutput << changed.standardError;
  EXPECT_NE(changed.standardOutput.find("BACKUP-SET 2"), std::string::npos);
  const platform::RunResult second = sim({"backup", "svc"});
  ASSERT_EQ(second.exitCode, 0) << second.standardOutput << second.standardError;
  bool pictureStored = false;
  for (const auto& e : fs::recursive_directory_iterator(module))
    if (e.path().filename() == "d.txt" && platform::fileio::readFile(e.path()).value_or("") == "a picture") pictureStored = true;
  EXPECT_TRUE(pictureStored) << second.standardOutput;
  const platform::RunResult ping = sim({"ping", "svc"});
  EXPECT_EQ(ping.exitCode, 0) << ping.standardError;
  EXPECT_NE(ping.standardOutput.find("PINGED svc " + account), std::string::npos);

  const std::string target = home + "/Restored";
  fs::create_directories(target);
  ::chown(target.c_str(), kNobody, kNobody);
  const platform::RunResult restore = sim({"restore", "svc", serverPath, target});
  ASSERT_EQ(restore.exitCode, 0) << restore.standardOutput << restore.standardError;
  std::string restored;
  for (const auto& e : fs::recursive_directory_iterator(target))
    if (e.is_directory() && e.path().filename() == "Documents") restored = e.path();
  ASSERT_FALSE(restored.empty()) << restore.standardOutput;
  EXPECT_EQ(treeOf(restored), treeOf(tree));
  daemon->kill(9);
  daemon->wait(10s);
}

}  // namespace

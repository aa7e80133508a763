// Continuous protection through the real daemon: after a first online backup of a small tree the
// desktop application signs in and switches protection on (the state file, then "CDPTimer"); files
// changed in the tree are then seen by the kernel watch and, on the owner's timer, backed up
// through the engine stand-in, and nothing else is. With the whole home as the backup set, the
// daemon's own writes there (its logs, session logs and state) never start a protection run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Value.h"
#include "testing/TestSupport.h"
#include "testing/watch/MountTestSupport.h"

namespace {

using namespace std::chrono_literals;
using onlinebackuptest::kWait;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

// The first tick comes one interval (30 s at "Frequency" 1) after the timer's start delay; two
// ticks' worth leaves room for a busy machine.
constexpr std::chrono::seconds kTickWait = 2 * kWait;

class CDPBackupThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  // The paths of the daemon's `n`th protection request (from 0), as its trace names them.
  std::set<std::string> requestedPaths(std::size_t n) const {
    const std::string t = trace("DaemonTraceFilePath"), needle = "Starting Qarn CDP backup: ";
    std::size_t at = t.find(needle);
    for (std::size_t i = 0; i < n && at != std::string::npos; ++i) at = t.find(needle, at + needle.size());
    if (at == std::string::npos) return {};
    at += needle.size();
    std::set<std::string> out;
    for (const std::string& p : text::split(text::trim(t.substr(at, t.find('\n', at) - at)), ",")) out.insert(p);
    return out;
  }

  // The engine stand-in's change journal of the account: one "index\tF|D\tpath" line per stored
  // file or folder.
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    for (const std::string& l : text::split(platform::fileio::readFile(store + "/" + user + "/journal").value_or(""), "\n"))
      if (!l.empty()) lines.push_back(l);
    return lines;
  }

  // The files (F lines) of the journal from line `from` on, as local paths: the server path
  // without its first component, the engine's module.
  static std::set<std::string> uploadedFiles(const std::vector<std::string>& lines, std::size_t from) {
    std::set<std::string> out;
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::vector<std::string> parts = text::split(lines[i], "\t");
      if (parts.size() != 3 || parts[1] != "F") continue;
      const std::size_t slash = parts[2].find('/', 1);
      if (slash != std::string::npos) out.insert(parts[2].substr(slash));
    }
    return out;
  }
};

TEST_F(CDPBackupThroughTheDaemon, ThreeChangedFilesOfABackedUpTreeAreBackedUpAloneOnTheProtectionTimer) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"notes", "photos", "photos/2024"})
    for (int i = 0; i < 4; ++i) {
      const std::string path = tree + "/" + folder + "/item" + std::to_string(i) + ".txt";
      files[path] = std::string("first content of ") + path;
      ASSERT_TRUE(plomartest::writeWholeFile(path, files[path]));
    }
  ASSERT_NO_FATAL_FAILURE(launch());
  // The desktop application's sign-in gives the protection owner its account and profile.
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));

  const Value first = backup();
  ASSERT_EQ(first["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(first) << traces();
  std::vector<std::string> before = journal();
  for (const auto& [path, body] : files)
    ASSERT_TRUE(uploadedFiles(before, 0).count(path)) << path << text::join(before, "\n") << traces();

  // Protection on, as the desktop application turns it on: the state file, then "CDPTimer".
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Initialize CDPController for user:" + user + " and profile: " + profile))
      << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: ", watches)) << traces();

  const std::vector<std::string> changed = {tree + "/notes/item1.txt", tree + "/photos/item3.txt",
                                            tree + "/photos/2024/item0.txt"};
  before = journal();
  for (const std::string& path : changed) {
    files[path] = "changed content of " + path;
    ASSERT_TRUE(plomartest::writeWholeFile(path, files[path]));
  }

  // The owner's next tick asks for a backup of exactly those files.
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Starting Qarn CDP backup: ", 0, kTickWait)) << traces();
  EXPECT_EQ(requestedPaths(0), std::set<std::string>(changed.begin(), changed.end()));

  // Its end: the day's continuous-protection record of the view logs.
  const std::optional<std::string> record = waitForProtectionRecord();
  ASSERT_TRUE(record) << traces();
  EXPECT_NE(record->find("<status>Success</status>"), std::string::npos) << *record;
  EXPECT_NE(record->find("<backedupfiles>3</backedupfiles>"), std::string::npos) << *record;

  // The store received those three files with their new contents, and no other file of the machine.
  std::set<std::string> uploaded;
  for (const std::string& path : uploadedFiles(journal(), before.size()))
    if (text::startsWith(path, keys.root() + "/")) uploaded.insert(path);
  EXPECT_EQ(uploaded, std::set<std::string>(changed.begin(), changed.end())) << text::join(journal(), "\n");
  for (const std::string& path : changed) {
    std::string stored;
    for (const auto& e : fs::recursive_directory_iterator(store + "/" + user))
      if (e.is_regular_file() && text::endsWith(e.path().string(), path) &&
          e.path().string().find("/versions/") == std::string::npos)
        stored = plomartest::readWholeFile(e.path());
    EXPECT_EQ(stored, files[path]) << path;
  }

  // A protection run tells no peer about itself.
  for (std::optional<Value> m = app.readFrame(500ms); m; m = app.readFrame(500ms))
    EXPECT_NE((*m)["type"].asString(), "operationProgress") << platform::json::serialize(*m);
}

TEST_F(CDPBackupThroughTheDaemon, AProtectionRunThatFailsKeepsItsFileForTheNextTickWhichBacksItUp) {
  const std::string changed = tree + "/notes/a.txt";
  ASSERT_TRUE(plomartest::writeWholeFile(changed, "first content"));
  // The engine stand-in fails the engine runs while its count in the store is at most 1: the
  // count starts above it, and is set back once the first backup is over.
  const std::string faults = store + "/.faults";
  fs::create_directories(faults);
  ASSERT_TRUE(plomartest::writeWholeFile(faults + "/default", "1"));
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAIL_FIRST", "1"},
                                  {"ENGINE_SIM_NETWORK_ERROR", "protocol version mismatch"},
                                  {"ENGINE_SIM_FAULT_AFTER", "1000000"}}));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  const Value first = backup();
  ASSERT_EQ(first["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(first) << traces();
  // The first backup's logs go up after it: once they are stored, no engine run is left of it.
  const auto logsStored = [&] {
    for (const std::string& l : journal())
      if (l.find("\tF\t") != std::string::npos && l.find("/log/") != std::string::npos) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + kWait; !logsStored() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(logsStored()) << text::join(journal(), "\n");

  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Initialize CDPController for user:" + user + " and profile: " + profile))
      << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: ", watches)) << traces();

  ASSERT_TRUE(plomartest::writeWholeFile(faults + "/default", "0"));  // the next engine run fails
  ASSERT_TRUE(plomartest::writeWholeFile(changed, "changed content"));
  const std::string asked = "Starting Qarn CDP backup: " + changed;
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", asked, 0, kTickWait)) << traces();
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Qarn CDP backup did not complete; its 1 items stay pending", 0))
      << traces();
  // The next tick asks for the same file again, and that run stores it.
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", asked, 1, kTickWait)) << traces();
  std::string stored;
  for (auto until = std::chrono::steady_clock::now() + kWait; stored != "changed content" && std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store + "/" + user, ec))
      if (e.is_regular_file() && text::endsWith(e.path().string(), changed) &&
          e.path().string().find("/versions/") == std::string::npos)
        stored = plomartest::readWholeFile(e.path());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stored, "changed content") << traces();
}

// The daemon runs in a user namespace of its own whose inotify watch limit is 0 (the machine's
// stays as it is), so its change watch can take no folder of the tree at first. It says so, and
// once watches are free it takes the tree, backs the whole of it up again for what changed while
// it was not watched, and protects later changes as usual.
class CDPPastTheWatchLimitThroughTheDaemon : public CDPBackupThroughTheDaemon {
 protected:
  void launchWithWatchLimit(int limit) {
    platform::ProcessOptions o;
    o.executable = PLOMAR_INOTIFY_LIMIT_RUN;
    o.arguments = {std::to_string(limit), PLOMAR_DAEMON_PROGRAM};
    o.extraEnvironment = keys.environment();
    o.extraEnvironment["ENGINE_SIM_STORE"] = store;
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    std::string error;
    daemon = platform::Process::spawn(o, &error);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), onlinebackuptest::kWait))
        << "the daemon did not open its port";
    ASSERT_TRUE(app.ping(user, profile, false));
  }
  // Sets the watch limit of the daemon's namespace, from inside it.
  bool setWatchLimit(int limit) const {
    const std::string command = "nsenter --user --target " + std::to_string(daemon->pid()) +
                                " sh -c 'echo " + std::to_string(limit) + " > /proc/sys/user/max_inotify_watches'";
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(CDPPastTheWatchLimitThroughTheDaemon, TheTreeIsWatchedOnceWatchesAreFreeAndWhatChangedMeanwhileIsBackedUp) {
  if (std::system("unshare --user true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespace here";
  const std::string early = tree + "/notes/early.txt", later = tree + "/photos/later.txt";
  for (const std::string& path : {early, later}) ASSERT_TRUE(plomartest::writeWholeFile(path, "first content"));
  ASSERT_NO_FATAL_FAILURE(launchWithWatchLimit(0));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  const Value first = backup();
  ASSERT_EQ(first["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(first) << traces();

  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Initialize CDPController for user:" + user + " and profile: " + profile))
      << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: inotify", watches)) << traces();
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch: inotify watch limit reached (fs.inotify.max_user_watches); changes in " + tree))
      << traces();

  // Changed while nothing watches it, then watches are free again.
  ASSERT_TRUE(plomartest::writeWholeFile(early, "changed while not watched"));
  ASSERT_TRUE(setWatchLimit(1000));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch: now watching " + tree)) << traces();
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Starting Qarn CDP backup: ", 0, kTickWait)) << traces();
  EXPECT_EQ(requestedPaths(0), std::set<std::string>{tree}) << traces();
  const auto storedContent = [&](const std::string& path) {
    std::string stored;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store + "/" + user, ec))
      if (e.is_regular_file() && text::endsWith(e.path().string(), path) &&
          e.path().string().find("/versions/") == std::string::npos)
        stored = plomartest::readWholeFile(e.path());
    return stored;
  };
  const auto waitForStored = [&](const std::string& path, const std::string& content) {
    for (auto until = std::chrono::steady_clock::now() + kWait;
         storedContent(path) != content && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(200ms);
    return storedContent(path) == content;
  };
  EXPECT_TRUE(waitForStored(early, "changed while not watched")) << traces();

  // From now on a change is seen as it is made and backed up alone.
  ASSERT_TRUE(plomartest::writeWholeFile(later, "changed while watched"));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Starting Qarn CDP backup: ", 1, kTickWait)) << traces();
  EXPECT_EQ(requestedPaths(1), std::set<std::string>{later}) << traces();
  EXPECT_TRUE(waitForStored(later, "changed while watched")) << traces();
}

// The whole home is the backup set and hidden items are not excluded, so the daemon's own folders
// in the home (logs, session logs, the account's state) lie inside the watched set; one folder is
// excluded by the user's rules. Each reader.
class CDPOfAWholeHomeThroughTheDaemon : public CDPBackupThroughTheDaemon,
                                        public ::testing::WithParamInterface<const char*> {};

TEST_P(CDPOfAWholeHomeThroughTheDaemon, OneChangedFileGivesOneProtectionBackupOfItAndThenNoneWhileNothingChanges) {
  const std::string reader = GetParam();
  writeUserFile("BackupsetPath", Value::array({home}));
  // The user excludes one folder of the tree.
  writeUserFile("ApplicationUserDefault",
                Value::dictionary({{user, Value::dictionary({{"enableExcludeHiddenFilesKey", false},
                                                             {"User specified Exclusion",
                                                              Value::dictionary({{tree + "/private", true}})}})}}));
  for (const char* name : {"notes/a.txt", "notes/b.txt", "photos/c.txt", "private/p.txt"})
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/" + name, std::string("first content of ") + name));
  std::map<std::string, std::string> extra;
  if (reader == "inotify") extra["PLOMAR_WATCH_READER"] = "inotify";
  ASSERT_NO_FATAL_FAILURE(launch(extra));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  const Value first = backup();
  ASSERT_EQ(first["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(first) << traces();

  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Initialize CDPController for user:" + user + " and profile: " + profile))
      << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: ", watches)) << traces();
  if (occurrences("DaemonTraceFilePath", "File watch reader: " + reader) == 0)
    GTEST_SKIP() << "the " << reader << " reader is refused here";
  // The watch knows the daemon and the engine by their executables.
  const std::string daemonTrace = trace("DaemonTraceFilePath");
  const std::size_t at = daemonTrace.find("Own programs for file watching: ");
  ASSERT_NE(at, std::string::npos) << traces();
  const std::string ownLine = daemonTrace.substr(at, daemonTrace.find('\n', at) - at);
  for (const std::string& program : {std::string(PLOMAR_DAEMON_PROGRAM), keys.value("ExecuterPathQarn")})
    EXPECT_NE(ownLine.find(fs::canonical(program).string()), std::string::npos) << program << "\n" << ownLine;

  const std::vector<std::string> before = journal();
  const std::string changed = tree + "/notes/b.txt";
  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/private/p.txt", "an excluded change"));
  ASSERT_TRUE(plomartest::writeWholeFile(changed, "changed content"));

  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Starting Qarn CDP backup: ", 0, kTickWait)) << traces();
  EXPECT_EQ(requestedPaths(0), std::set<std::string>{changed}) << traces();
  const std::optional<std::string> record = waitForProtectionRecord();
  ASSERT_TRUE(record) << traces();
  EXPECT_NE(record->find("<status>Success</status>"), std::string::npos) << *record;
  EXPECT_NE(record->find("<backedupfiles>1</backedupfiles>"), std::string::npos) << *record;
  // The files of this machine stored since the change (the store also receives the run's logs).
  auto storedSinceTheChange = [&] {
    std::set<std::string> out;
    for (const std::string& path : uploadedFiles(journal(), before.size()))
      if (text::startsWith(path, keys.root() + "/")) out.insert(path);
    return out;
  };
  EXPECT_EQ(storedSinceTheChange(), std::set<std::string>{changed}) << text::join(journal(), "\n");

  // Nothing else changes: the run's own logs and state must not start another one. Three ticks'
  // time; a busy machine that ticks less often only makes the check weaker, never wrong.
  const auto until = std::chrono::steady_clock::now() + 3 * 30s + 10s;
  while (std::chrono::steady_clock::now() < until &&
         occurrences("DaemonTraceFilePath", "Starting Qarn CDP backup: ") == 1)
    std::this_thread::sleep_for(500ms);
  EXPECT_EQ(occurrences("DaemonTraceFilePath", "Starting Qarn CDP backup: "), 1u) << traces();
  EXPECT_EQ(storedSinceTheChange(), std::set<std::string>{changed}) << text::join(journal(), "\n");
}

INSTANTIATE_TEST_SUITE_P(EachReader, CDPOfAWholeHomeThroughTheDaemon, ::testing::Values("fanotify", "inotify"),
                         [](const auto& info) { return std::string(info.param); });

// A disk (a memory file system) mounted inside the backed-up tree is backed up with it, and its
// changes are protected like the rest, also on one mounted while the watch runs; each of them can
// still be unmounted while the daemon watches. A kernel interface mounted in the tree is neither
// backed up nor watched. Each reader.
class CDPOfMountsInTheTreeThroughTheDaemon : public CDPBackupThroughTheDaemon,
                                             public ::testing::WithParamInterface<const char*> {};

TEST_P(CDPOfMountsInTheTreeThroughTheDaemon, ADiskInTheTreeIsBackedUpAndProtectedAndAKernelInterfaceIsNot) {
  const std::string reader = GetParam();
  for (const char* folder : {"disk", "queues", "later", "notes"}) fs::create_directories(tree + "/" + folder);
  watchtest::ScopedMount disk(tree + "/disk", "tmpfs");
  watchtest::ScopedMount queues(tree + "/queues", "mqueue");
  if (!disk.mounted() || !queues.mounted()) GTEST_SKIP() << "cannot mount here";
  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/notes/a.txt", "first content"));
  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/disk/d.txt", "first content"));
  ASSERT_TRUE(watchtest::createEmptyFile(tree + "/queues/q"));
  std::map<std::string, std::string> extra;
  if (reader == "inotify") extra["PLOMAR_WATCH_READER"] = "inotify";
  ASSERT_NO_FATAL_FAILURE(launch(extra));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  const Value first = backup();
  ASSERT_EQ(first["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(first) << traces();
  const std::set<std::string> backedUp = uploadedFiles(journal(), 0);
  EXPECT_TRUE(backedUp.count(tree + "/notes/a.txt")) << text::join(journal(), "\n");
  EXPECT_TRUE(backedUp.count(tree + "/disk/d.txt")) << text::join(journal(), "\n");
  EXPECT_FALSE(backedUp.count(tree + "/queues/q")) << text::join(journal(), "\n");

  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Initialize CDPController for user:" + user + " and profile: " + profile))
      << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch reader: ", watches)) << traces();
  if (occurrences("DaemonTraceFilePath", "File watch reader: " + reader) == 0)
    GTEST_SKIP() << "the " << reader << " reader is refused here";

  watchtest::ScopedMount later(tree + "/later", "tmpfs");
  ASSERT_TRUE(later.mounted());
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "File watch: watching the file system mounted at " + tree + "/later"))
      << traces();
  const std::vector<std::string> before = journal();
  const std::set<std::string> changed = {tree + "/disk/d.txt", tree + "/later/new.txt"};
  for (const std::string& path : changed) ASSERT_TRUE(plomartest::writeWholeFile(path, "changed content"));

  // Both are asked for, by one tick or two.
  std::set<std::string> asked;
  for (auto until = std::chrono::steady_clock::now() + 2 * kTickWait;
       asked != changed && std::chrono::steady_clock::now() < until;) {
    asked.clear();
    for (std::size_t n = 0; n < occurrences("DaemonTraceFilePath", "Starting Qarn CDP backup: "); ++n)
      for (const std::string& p : requestedPaths(n)) asked.insert(p);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(asked, changed) << traces();
  std::set<std::string> stored;
  for (auto until = std::chrono::steady_clock::now() + kWait; stored != changed && std::chrono::steady_clock::now() < until;) {
    stored.clear();
    for (const std::string& path : uploadedFiles(journal(), before.size()))
      if (changed.count(path)) stored.insert(path);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(stored, changed) << text::join(journal(), "\n");

  for (watchtest::ScopedMount* m : {&later, &disk}) {
    const int error = m->unmount();
    EXPECT_EQ(error, 0) << std::strerror(error);
  }
}

INSTANTIATE_TEST_SUITE_P(EachReader, CDPOfMountsInTheTreeThroughTheDaemon, ::testing::Values("fanotify", "inotify"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

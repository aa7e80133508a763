// The overall progress ("progressData") the desktop application sees while the real daemon backs
// up and restores a tree of 10,000 small files through the engine stand-in, online and to a local
// disk. Every figure is checked against the others of its message and against the messages before
// it: percentages, bytes, times and file counts must agree and never go back.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/backup/LocalDiskDaemonFixture.h"
#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TestSupport.h"
#include "testing/TinyProxy.h"

namespace {

using namespace onlinebackuptest;
using platform::Value;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::uint64_t kFiles = kFolders * kFilesPerFolder;

// Seconds of an "hh:mm:ss" text; -1 when the text is not of that form.
std::int64_t secondsOf(const std::string& text) {
  unsigned long long h = 0, m = 0, s = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%llu:%2llu:%2llu%c", &h, &m, &s, &end) != 3 || m > 59 || s > 59) return -1;
  return static_cast<std::int64_t>(h * 3600 + m * 60 + s);
}

// A whole decimal number of a text; -1 when it is not one.
std::int64_t wholeOf(const Value& v) {
  const std::string text = v.isString() ? v.asString() : std::string();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(text);
}

// 10,000 files of 1 to 200 bytes in 100 folders; their bytes together.
std::uint64_t makeTree(const std::string& tree) {
  std::uint64_t bytes = 0;
  const std::string content(200, 'p');
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = tree + "/folder " + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::size_t size = 1 + static_cast<std::size_t>((d * kFilesPerFolder + f) % 200);
      const std::string path = folder + "/file-" + std::to_string(f) + ".txt";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0) << path;
      if (fd < 0) return bytes;
      EXPECT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
      ::close(fd);
      bytes += size;
    }
  }
  return bytes;
}

struct Seen {
  std::vector<Value> progress;  // every "progressData", in the order sent
  Value completion;
};

// Runs one operation (asking again while the daemon still records the previous one's end) and
// keeps the progress it sends; `traces` tells what the daemon did when it does not end.
Seen run(plomartest::FakePeer& app, const Value& request, const std::function<std::string()>& traces) {
  Seen seen;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!app.sendMessage("clientCoreOperation", request)) break;
    const auto deadline = std::chrono::steady_clock::now() + 4 * kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("operationProgress", kWait);
      if (!m) break;
      const Value& data = (*m)["operationData"];
      if ((*m)["progressType"].asInt() == 1 && data.contains("progressData")) seen.progress.push_back(data["progressData"]);
      if ((*m)["progressType"].asInt() != 6) continue;
      if (data["isRefused"].asBool()) break;
      seen.completion = *m;
      return seen;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no completion; trace:\n" << traces();
  return seen;
}

// What each message must show by itself and next to the one before it.
void expectConsistentAndRising(const std::vector<Value>& records, std::uint64_t treeBytes) {
  ASSERT_GE(records.size(), 2u) << "the peer saw no progress to compare";
  // The total grows while the input lists are still being written; the percentage of one total
  // never goes back.
  std::int64_t lastTotal = -1, lastPercent = -1, lastCumulative = -1, lastElapsed = -1, lastCompleted = -1;
  std::vector<std::int64_t> percentsOfFinalTotal;
  bool measuredSpeed = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value& r = records[i];
    SCOPED_TRACE("message " + std::to_string(i) + ": " + platform::json::serialize(r));
    ASSERT_TRUE(r.isDictionary());
    EXPECT_FALSE(r["filename"].asString().empty());
    // Bytes and percentage.
    const std::int64_t total = r["totalsize"].asInt();
    const std::int64_t cumulative = wholeOf(r["RemoteCumulativeSize"]);
    const std::int64_t percent = wholeOf(r["percentage"]);
    EXPECT_EQ(wholeOf(r["RemoteTotalSize"]), total);
    EXPECT_GT(total, 0);
    EXPECT_LE(static_cast<std::uint64_t>(total), treeBytes);
    ASSERT_GE(cumulative, 0);
    EXPECT_LE(cumulative, total);
    ASSERT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    EXPECT_EQ(r["RemotePercentage"], r["percentage"]);
    if (total > 0) {
      EXPECT_LE(std::fabs(static_cast<double>(percent) - 100.0 * cumulative / total), 1.0);
    }
    EXPECT_EQ(percent == 100, cumulative == total && total > 0);
    EXPECT_NE(r["transferSpeed"].asString().find(" out of "), std::string::npos);
    // The speed is the engine's own text.
    const std::string speed = r["speed"].asString();
    EXPECT_EQ(r["RemoteTransferSpeed"].asString(), speed);
    char unit[8] = {};
    double rate = -1;
    EXPECT_EQ(std::sscanf(speed.c_str(), "%lf%7s", &rate, unit), 2) << speed;
    EXPECT_STREQ(unit, "kB/s");
    if (rate > 0) measuredSpeed = true;
    // Times: the estimate extrapolates the bytes done over the whole seconds elapsed.
    const std::int64_t elapsed = secondsOf(r["elapsedtime"].asString());
    EXPECT_GE(elapsed, 1);
    const std::string estimate = r["estimatedTime"].asString();
    if (cumulative == 0) {
      EXPECT_EQ(estimate, "--:--:--");
    } else {
      const double expected = std::floor(static_cast<double>(elapsed) * (total - cumulative) / cumulative);
      EXPECT_LE(std::fabs(static_cast<double>(secondsOf(estimate)) - expected), 1.0) << estimate;
    }
    // File counts: the completed and the remaining make up the files handed to the engines.
    const std::int64_t completed = wholeOf(r["dedupCompletedFiles"]);
    const std::int64_t remaining = wholeOf(r["dedupRemainingFiles"]);
    ASSERT_GE(completed, 0);
    ASSERT_GE(remaining, 0);
    EXPECT_LE(static_cast<std::uint64_t>(completed), kFiles);
    if (r.contains("totalFileCount")) {
      EXPECT_LE(static_cast<std::uint64_t>(r["totalFileCount"].asInt()), kFiles);
      EXPECT_EQ(completed + remaining, r["totalFileCount"].asInt());
    }
    // Nothing goes back.
    EXPECT_GE(total, lastTotal);
    if (total == lastTotal) {
      EXPECT_GE(percent, lastPercent);
    }
    EXPECT_GE(cumulative, lastCumulative);
    EXPECT_GE(elapsed, lastElapsed);
    EXPECT_GE(completed, lastCompleted);
    if (total == records.back()["totalsize"].asInt()) percentsOfFinalTotal.push_back(percent);
    lastTotal = total;
    lastPercent = percent;
    lastCumulative = cumulative;
    lastElapsed = elapsed;
    lastCompleted = completed;
  }
  ASSERT_GE(percentsOfFinalTotal.size(), 2u);
  EXPECT_GT(percentsOfFinalTotal.back(), percentsOfFinalTotal.front());
  EXPECT_GT(wholeOf(records.back()["dedupCompletedFiles"]), wholeOf(records.front()["dedupCompletedFiles"]));
  EXPECT_TRUE(measuredSpeed) << "no message carried a transfer rate";
}

Value operationRequest(int type, int detailed, Value data = Value()) {
  Value request = Value::dictionary({{"userName", "svc"},
                                     {"profileName", "alice"},
                                     {"operationType", type},
                                     {"operationDetailedType", detailed},
                                     {"operationStartType", 0},
                                     {"serverType", 0},
                                     {"actionType", 0}});
  if (!data.isNull()) request.set("operationData", data);
  return request;
}

class OperationProgressThroughTheDaemon : public OnlineBackupThroughTheDaemon {};

class LocalOperationProgressThroughTheDaemon : public livewalktest::LocalDiskDaemonTest {
 protected:
  void SetUp() override {
    setUpDisk("progress-test-pass");
    // Room for 10,000 files, each of which takes a page of the memory disk.
    if (mounted) {
      ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=256m,mode=0755"), 0);
    }
  }
  std::string trace() const { return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or(""); }
};

// Progress is paced for the display: an engine that ends within one pacing interval leaves one
// message, so each file line takes a millisecond and the runs last several seconds.
const std::map<std::string, std::string> kPacedEngine = {{"ENGINE_SIM_SLOW_MS", "1"}};

TEST_F(OperationProgressThroughTheDaemon, ABackupAndARestoreOfTenThousandFilesShowRisingConsistentProgress) {
  const std::uint64_t bytes = makeTree(tree);
  ASSERT_NO_FATAL_FAILURE(launch(kPacedEngine));

  Seen backedUp = run(app, operationRequest(0, 0), [&] { return traces(); });
  ASSERT_FALSE(backedUp.completion.isNull());
  ASSERT_EQ(backedUp.completion["operationData"]["completionStatus"].asInt(), 0) << traces();
  EXPECT_EQ(backedUp.completion["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(),
            static_cast<std::int64_t>(kFiles));
  {
    SCOPED_TRACE("backup");
    expectConsistentAndRising(backedUp.progress, bytes);
  }

  // The tree as the store keeps it below the account's module, restored whole.
  std::string serverPath;
  const std::string module = store + "/svc/home";
  for (const auto& e : fs::recursive_directory_iterator(module)) {
    if (e.is_directory() && e.path().filename() == "Documents" && fs::exists(e.path() / "folder 0")) {
      serverPath = "/" + fs::relative(e.path(), module).string();
    }
  }
  ASSERT_FALSE(serverPath.empty()) << traces();
  const std::string target = home + "/Restored";
  Value entries = Value::array(
      {Value::dictionary({{"FileName", serverPath}, {"FileType", "Folder"}, {"fileSize", std::to_string(bytes)}})});
  Seen restored = run(app, operationRequest(2, 2, Value::dictionary({{"restoreLocation", target}, {"restoreSetSize", entries}})),
                      [&] { return traces(); });
  ASSERT_FALSE(restored.completion.isNull());
  ASSERT_EQ(restored.completion["operationData"]["completionStatus"].asInt(), 0) << traces();
  {
    SCOPED_TRACE("restore");
    expectConsistentAndRising(restored.progress, bytes);
  }
  std::uint64_t arrived = 0;
  for (const auto& e : fs::recursive_directory_iterator(target))
    if (e.is_regular_file()) ++arrived;
  EXPECT_EQ(arrived, kFiles);
}

TEST_F(LocalOperationProgressThroughTheDaemon, ALocalBackupOfTenThousandFilesShowsRisingConsistentProgress) {
  const std::uint64_t bytes = makeTree(src);
  ASSERT_TRUE(start(kPacedEngine));
  Seen backedUp = run(app, localBackupRequest(), [&] { return trace(); });
  ASSERT_FALSE(backedUp.completion.isNull());
  ASSERT_EQ(backedUp.completion["operationData"]["completionStatus"].asInt(), 0) << trace();
  EXPECT_EQ(backedUp.completion["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(),
            static_cast<std::int64_t>(kFiles));
  expectConsistentAndRising(backedUp.progress, bytes);
}

// An rsync-protocol account's online backup, paused from the desktop application: the engine does
// not read the throttle file, so "paused" holds its transfer where it stands; the resume lets the
// same run go on to a whole backup.
class RsyncOperationThroughTheDaemon : public OnlineBackupThroughTheDaemon {
 protected:
  // The account becomes one of the rsync protocol whose storage server is the tunnel server on
  // `serverPort`; the daemon's own tunnel listens on a port of this test's.
  void useRsyncAccount(const plomartest::TestCertificateAuthority& ca, std::uint16_t serverPort) {
    const std::string caPath = keys.path("ca.pem");
    ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
    const std::string deployment = keys.value("DeploymentSettingsFile");
    fs::create_directories(fs::path(deployment).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}})));
    keys.set("STunnelServerPort", std::to_string(serverPort));
    keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"isQarn", false},
                                                             {"NuberoUsername", user},
                                                             {"Username", user},
                                                             {"Password", *NSStringHalvernExtension::encryptedString("pw-rsync")},
                                                             {"serverName", "127.0.0.1"}}));
  }
};

TEST_F(RsyncOperationThroughTheDaemon, APausedRsyncBackupMovesNoBytesUntilItIsResumedAndThenEndsWhole) {
  plomartest::RsyncDaemon rsyncd{user, "pw-rsync"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  // 1% of the bandwidth: the run lasts long enough to be paused in its middle.
  const std::string prefs = platform::text::standardizePath(keys.value("DeamonPreferencePath"));
  fs::create_directories(fs::path(prefs).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(prefs, Value::dictionary({{"BandwidthThrottleKey", 1}})));
  // Bytes that do not compress: the limit holds on the wire.
  std::vector<std::string> files;
  std::uint32_t seed = 7;
  for (int i = 0; i < 24; ++i) {
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    files.push_back(tree + "/part" + std::to_string(100 + i));
    ASSERT_TRUE(plomartest::writeWholeFile(files.back(), bytes));
  }
  // The module keeps the files below the computer's folder.
  auto stored = [&](const std::string& f) -> std::optional<std::string> {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rsyncd.moduleFolder(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && platform::text::endsWith(it->path().string(), f)) return platform::fileio::readFile(it->path().string());
    return std::nullopt;
  };
  auto storedBytes = [&] {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rsyncd.moduleFolder(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) total += it->file_size(ec);
    return total;
  };
  const std::string argsLog = keys.path("engine-args.log");
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", argsLog}}));
  ASSERT_TRUE(request(0, 3));
  const auto started = std::chrono::steady_clock::now() + kWait;
  while (storedBytes() == 0 && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(20ms);
  ASSERT_GT(storedBytes(), 0u) << platform::fileio::readFile(argsLog).value_or("") << traces();
  ASSERT_TRUE(request(1, 3));
  std::optional<Value> m;
  while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 4)
    ASSERT_NE((*m)["progressType"].asInt(), 6) << "the backup ended before the pause reached it";
  ASSERT_TRUE(m) << traces();
  // What was on its way when the hold came lands first.
  std::this_thread::sleep_for(1s);
  const std::uint64_t atPause = storedBytes();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(storedBytes(), atPause);
  EXPECT_LT(atPause, std::uint64_t{24} * 64 * 1024);
  ASSERT_TRUE(request(2, 3));
  const Value end = completion();
  EXPECT_EQ(end["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(end) << traces();
  for (const std::string& f : files) EXPECT_EQ(stored(f), platform::fileio::readFile(f)) << f;
}

// A server that refuses some files of the application's own backup: rsync ends with code 23 on a
// connection that held, so the run is not rerun (a rerun waits two minutes); it completes at once
// with the refused files as its failed files and the rest stored.
TEST_F(RsyncOperationThroughTheDaemon, FilesTheServerRefusesAreTheFailedFilesOfABackupThatEndsWithoutARerun) {
  plomartest::RsyncDaemon rsyncd{user, "pw-rsync", "*.refused"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  std::vector<std::string> kept;
  for (int i = 0; i < 30; ++i) {
    const bool refused = i % 3 == 0;
    const std::string f = tree + "/f" + std::to_string(i) + (refused ? ".refused" : ".txt");
    ASSERT_TRUE(plomartest::writeWholeFile(f, "bytes of " + f));
    if (!refused) kept.push_back(f);
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  const Value end = backup(3);
  ASSERT_FALSE(end.isNull());
  const Value& data = end["operationData"];
  // The verdict of failed files (a third of the set failed), not of a failed connection.
  EXPECT_EQ(data["completionStatus"].asInt(), 1) << platform::json::serialize(end) << traces();
  EXPECT_EQ(data["statsData"]["errorString"].asString(), "Backup operation failed.") << platform::json::serialize(end);
  EXPECT_EQ(data["statsData"]["fileCountFailureForEngine"].toInt(), 10) << platform::json::serialize(end);
  EXPECT_EQ(data["statsData"]["fileCountSuccessForEngine"].toInt(), 20) << platform::json::serialize(end);
  EXPECT_EQ(occurrences("InteractiveTraceFilePath", "Entered in retrying mode"), 0u) << traces();
  std::size_t stored = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(rsyncd.moduleFolder(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    EXPECT_TRUE(platform::text::endsWith(it->path().string(), ".txt")) << it->path();
    ++stored;
  }
  EXPECT_EQ(stored, kept.size());
}

// The application's own restore of an rsync-protocol account, half of whose files are gone from
// the server: rsync ends with code 23 on a connection that held, so nothing is rerun (a rerun
// waits two minutes); the files still there come back and the run ends with the verdict of files
// it could not restore.
TEST_F(RsyncOperationThroughTheDaemon, ARestoreOfFilesHalfGoneFromTheServerBringsBackTheRestWithoutARerun) {
  plomartest::RsyncDaemon rsyncd{user, "pw-rsync"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  // The plain port leads nowhere: the restore must take the tunnel.
  keys.set("NonSSLPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  Value entries = Value::array();
  std::map<std::string, std::string> there;
  for (int i = 0; i < 20; ++i) {
    const std::string serverPath = "/Users/alice/Docs/f" + std::to_string(i) + ".txt";
    const std::string bytes = "bytes of " + serverPath;
    if (i % 2 == 0) {
      fs::create_directories(fs::path(rsyncd.moduleFolder() + serverPath).parent_path());
      ASSERT_TRUE(plomartest::writeWholeFile(rsyncd.moduleFolder() + serverPath, bytes));
      there[serverPath] = bytes;
    }
    entries.push_back(Value::dictionary({{"FileName", serverPath}, {"FileType", "File"}, {"fileSize", std::to_string(bytes.size())}}));
  }
  const std::string target = home + "/Restored";
  ASSERT_NO_FATAL_FAILURE(launch());
  Value ask = Value::dictionary({{"userName", user},
                                 {"profileName", profile},
                                 {"operationType", 2},
                                 {"operationDetailedType", 2},
                                 {"operationStartType", 0},
                                 {"serverType", 3},
                                 {"actionType", 0},
                                 {"operationData", Value::dictionary({{"restoreLocation", target}, {"restoreSetSize", entries}})}});
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", ask));
  const Value end = completion();
  ASSERT_FALSE(end.isNull());
  const Value& data = end["operationData"];
  // The gone files are files the restore could not bring back: the verdict of failed files.
  EXPECT_EQ(data["statsData"]["fileCountSuccessForEngine"].toInt(), 10) << platform::json::serialize(end) << traces();
  EXPECT_EQ(data["completionStatus"].asInt(), 1) << platform::json::serialize(end);
  EXPECT_EQ(data["statsData"]["errorString"].asString().find("Connection"), std::string::npos) << platform::json::serialize(end);
  EXPECT_EQ(occurrences("InteractiveTraceFilePath", "Entered in retrying mode"), 0u) << traces();
  std::map<std::string, std::string> back;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) back[it->path().filename().string()] = plomartest::readWholeFile(it->path());
  }
  std::map<std::string, std::string> expected;
  for (const auto& [p, b] : there) expected[fs::path(p).filename().string()] = b;
  EXPECT_EQ(back, expected) << traces();
}

// A network error in the middle of the application's own rsync-protocol backup: after the engine
// run's two-minute wait the rerun goes to the same server through the account's tunnel (its server
// has no other port) and the backup ends whole.
TEST_F(RsyncOperationThroughTheDaemon, ARerunAfterANetworkErrorReachesTheServerThroughTheTunnelAndTheBackupEndsWhole) {
  plomartest::RsyncDaemon rsyncd{user, "pw-rsync"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(tree + "/f" + std::to_string(i) + ".txt");
    ASSERT_TRUE(plomartest::writeWholeFile(files.back(), "bytes of " + files.back()));
  }
  const std::string argsLog = keys.path("engine-args.log");
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAIL_FIRST", "1"}, {"ENGINE_SIM_ARGS_LOG", argsLog}}));
  ASSERT_TRUE(request(0, 3));
  // The engine run waits ENGINE_RETRY_TIME (120 s) before its rerun.
  std::optional<Value> end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("operationProgress", 5s);
    if (m && (*m)["progressType"].asInt() == 6) {
      end = m;
      break;
    }
  }
  ASSERT_TRUE(end) << traces();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end) << traces();
  // The module keeps the files below the computer's folder.
  std::map<std::string, std::string> stored;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(rsyncd.moduleFolder(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) stored[it->path().filename().string()] = plomartest::readWholeFile(it->path());
  }
  for (const std::string& f : files) EXPECT_EQ(stored[fs::path(f).filename().string()], plomartest::readWholeFile(f)) << f;
  // Every run of the engine, the rerun with it, went to the tunnel's port.
  std::size_t runs = 0;
  const std::string tunnelPort = "--port=" + keys.value("STunnelAcceptPort");
  for (const std::string& line : platform::text::split(platform::fileio::readFile(argsLog).value_or(""), "\n")) {
    std::optional<Value> j = platform::json::parse(line);
    if (!j) continue;
    const std::string all = platform::json::serialize((*j)["arguments"]);
    if (all.find("::halvern") == std::string::npos) continue;
    ++runs;
    EXPECT_NE(all.find(tunnelPort), std::string::npos) << all;
  }
  EXPECT_GE(runs, 2u) << "no rerun";
}

}  // namespace

// The rsync-protocol manager's backup of 10,000 files through its TLS tunnel to a real rsync daemon
// behind a real stunnel server, beside `rsync -a` over the same kind of tunnel to the same daemon.
// A third run is rsync given the manager's own argument form (every path in one "--files-from"
// list below "/") in one session: rsync pays per listed path for reading the list and opening each
// path's folders, which a tree walk does not, so that line separates rsync's cost of the list form
// from the manager's. Two more plain runs split that cost: `rsync -a` under the bandwidth limit the
// engines get at 100 % ("--bwlimit=32765"), and the list form with only "-t --relative" and no
// limit (rsync reads a "--files-from" list one byte per read call and opens every listed path one
// folder at a time from "/"). Each iteration starts with an empty store. The last line prints the
// ratios.

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "bench/QarnEndWaiter.h"
#include "engine/StunnelTunnel.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/rsync/RsyncOperationManager.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr int kFiles = 10000;

class Controller : public RsyncOperationMainController {
 public:
  std::shared_ptr<ClientUser> UserObject() override { return account; }
  NBSupportFileManager FileManager() override { return files; }
  std::shared_ptr<ClientUser> account = std::make_shared<ClientUser>();
  NBSupportFileManager files;
};

struct World {
  plomartest::TempKeyTable keys;
  plomartest::TestCertificateAuthority ca;
  plomartest::RsyncDaemon rsyncd{"svc", "pw-bench"};
  std::unique_ptr<plomartest::StunnelServer> server;
  std::unique_ptr<StunnelTunnel> floorTunnel;
  std::string tree, support;
  Controller controller;

  World() {
    const std::string caPath = keys.path("ca.pem");
    platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644);
    const std::string deployment = keys.value("DeploymentSettingsFile");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(deployment), 0700);
    platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}}));
    DeploymentSettings::reload();
    const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
    server = std::make_unique<plomartest::StunnelServer>(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
    keys.set("STunnelServerPort", std::to_string(server->port()));
    const std::string walk = keys.value("FileEnumerationSettings");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(walk));
    platform::plist::writeFile(walk, Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}}));
    support = keys.path("support");
    platform::fileio::createDirectories(support, 0700);
    tree = keys.makeHome("alice") + "/Documents";
    std::mt19937 random(11);
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = tree + "/f" + std::to_string(i % 40) + "/s" + std::to_string(i % 5);
      fs::create_directories(folder);
      std::string bytes(512 + random() % 4096, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      platform::fileio::atomicWrite(folder + "/file" + std::to_string(i), bytes, 0644);
    }
    controller.account->setUserName("svc");
    controller.account->setPassword(*NSStringHalvernExtension::encryptedString("pw-bench"));
    controller.account->setQarnServerIP("127.0.0.1");
    controller.files.setNuberoUserName("svc");
    controller.files.setProfileName("alice");
    // The floor's own tunnel: the same stunnel client form, to the same server.
    StunnelTunnelSettings s;
    s.configurationPath = keys.path("floor-tunnel/stunnel.conf");
    s.pidFilePath = keys.path("floor-tunnel/stunnel.pid");
    s.acceptPort = plomartest::TinyProxy::freeLoopbackPort();
    s.serverHost = "127.0.0.1";
    s.serverPort = server->port();
    floorTunnel = std::make_unique<StunnelTunnel>(s);
    std::string error;
    if (!floorTunnel->start(&error)) std::fprintf(stderr, "floor tunnel: %s\n", error.c_str());
  }
  void emptyStore() {
    fs::remove_all(rsyncd.moduleFolder());
    fs::create_directories(rsyncd.moduleFolder());
  }
};

World& world() {
  static World w;
  return w;
}

void BM_RsyncManagerBackup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.emptyStore();
    state.ResumeTiming();
    QarnEndWaiter waiter;
    RsyncOperationManager m;
    m.setMainController(&w.controller);
    m.setDelegate(&waiter);
    m.setApplicationSupportFolder(w.support);
    m.setExecutorPath(ENGINE_SIM_PATH);
    m.createTempFilePaths();
    m.initBandwidthThrottle();
    m.setFileFolderSetForOperation({Value(w.tree)});
    m.startBackup();
    if (!waiter.wait()) state.SkipWithError("the manager's backup failed");
    m.waitUntilIdle();
  }
}
BENCHMARK(BM_RsyncManagerBackup)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRsyncA(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.emptyStore();
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.executable = "/usr/bin/rsync";
    o.arguments = {"-a", "--relative", "--port=" + std::to_string(w.floorTunnel->settings().acceptPort), w.tree,
                   "svc@localhost::halvern/"};
    o.extraEnvironment = {{"RSYNC_PASSWORD", "pw-bench"}};
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    platform::RunResult r = platform::runProcess(o);
    if (r.exitCode != 0) state.SkipWithError("rsync -a failed");
  }
}
BENCHMARK(BM_FloorRsyncA)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One plain rsync run per iteration into an empty store; `what` names it in an error.
void plainRsyncRuns(benchmark::State& state, const std::vector<std::string>& arguments, const char* what) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.emptyStore();
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.executable = "/usr/bin/rsync";
    o.arguments = arguments;
    o.extraEnvironment = {{"RSYNC_PASSWORD", "pw-bench"}};
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    platform::RunResult r = platform::runProcess(o);
    if (r.exitCode != 0) state.SkipWithError(what);
  }
}

std::string floorPort() { return "--port=" + std::to_string(world().floorTunnel->settings().acceptPort); }

// Every file of the tree in one list, in the walk's order.
const std::string& oneSessionList() {
  static const std::string path = [] {
    World& w = world();
    std::string list;
    for (const auto& e : fs::recursive_directory_iterator(w.tree))
      if (e.is_regular_file()) list += e.path().string() + "\n";
    const std::string listPath = w.keys.path("one-session-list");
    platform::fileio::atomicWrite(listPath, list, 0600);
    return listPath;
  }();
  return path;
}

void BM_RsyncListFormOneSession(benchmark::State& state) {
  plainRsyncRuns(state,
                 {"--compress", "-v", "-t", "--inplace", "--bwlimit=32765", "--relative", "--timeout=900", floorPort(),
                  "--progress", "--block-size=30720", "--files-from=" + oneSessionList(), "/",
                  "svc@localhost::halvern/"},
                 "rsync of the list failed");
}
BENCHMARK(BM_RsyncListFormOneSession)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRsyncAUnderTheLimit(benchmark::State& state) {
  plainRsyncRuns(state, {"-a", "--relative", "--bwlimit=32765", floorPort(), world().tree, "svc@localhost::halvern/"},
                 "rsync -a under the limit failed");
}
BENCHMARK(BM_FloorRsyncAUnderTheLimit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RsyncBareListForm(benchmark::State& state) {
  plainRsyncRuns(state,
                 {"-t", "--relative", floorPort(), "--files-from=" + oneSessionList(), "/", "svc@localhost::halvern/"},
                 "rsync of the bare list failed");
}
BENCHMARK(BM_RsyncBareListForm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"backup of 10,000 files", "BM_RsyncManagerBackup/iterations:3/real_time", "BM_FloorRsyncA/iterations:3/real_time"},
       {"backup beside rsync's list form in one session", "BM_RsyncManagerBackup/iterations:3/real_time",
        "BM_RsyncListFormOneSession/iterations:3/real_time"},
       {"rsync -a under the engines' bandwidth limit beside rsync -a", "BM_FloorRsyncAUnderTheLimit/iterations:3/real_time",
        "BM_FloorRsyncA/iterations:3/real_time"},
       {"rsync's bare list form beside rsync -a", "BM_RsyncBareListForm/iterations:3/real_time",
        "BM_FloorRsyncA/iterations:3/real_time"}});
}

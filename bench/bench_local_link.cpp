// Round trips per second of a ping-sized frame through the local link: a peer sends a
// "PingFromMonitor" frame to the daemon's listener and waits for the one-frame answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "daemon/NuberoTCPServer.h"
#include "foundation/UserDS.h"
#include "platform/Dispatch.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;

// Answers every message on the main loop, as the dispatcher answers a ping.
class Answering : public NuberoTCPServerDelegate {
 public:
  void didReceiveIPCMessage(const IPCMessageRecord& record) override {
    record.connection->sendMessage(reply_, 3);
  }

 private:
  const Value reply_ = Value::dictionary({{"type", "PingMessage"}, {"data", ""}});
};

void BM_PingRoundTrip(benchmark::State& state) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  Answering delegate;
  auto server = std::make_unique<NuberoTCPServer>(&delegate, registry);
  server->initializeTCPServer();
  std::thread loop([] { platform::runMainLoop(); });

  plomartest::FakePeer peer;
  if (!peer.connectWithPortFile(NuberoTCPServer::portFilePath())) {
    state.SkipWithError("cannot connect");
  } else {
    const std::string ping = plomartest::FakePeer::frameBytes(
        R"({"type":"PingFromMonitor","data":{"nuberoUserName":"user@example.com","profileName":"alice"}})");
    Value answer;
    for (auto _ : state) {
      if (!peer.sendRaw(ping) ||
          peer.readFrame(answer, std::chrono::seconds(10)) != plomartest::FakePeer::ReadResult::Frame) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
    state.counters["round trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  peer.close();
  platform::mainQueue().sync([&] { server.reset(); });
  platform::stopMainLoop();
  loop.join();
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

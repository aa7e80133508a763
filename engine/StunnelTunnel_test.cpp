/*
 * Tests the configuration text and the proxy settings as plain functions, then real stunnel
 * processes on loopback ports. The StunnelPair fixture lets a tunnel talk to a stunnel server that
 * forwards to an echo server, so a text sent to the accept port comes back only when the whole
 * path works, and the byte and connection counts show that a refused one went no further.
 * settingsIn() keeps the configuration and pid file in the test's temporary folder. The last test
 * uses a copy of sleep in place of stunnel and is skipped unless run as root.
 */
#include "engine/StunnelTunnel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "testing/ProgramCopy.h"
#include "testing/StunnelServer.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TestSupport.h"
#include "testing/TinyProxy.h"

namespace {

using plomartest::TempDir;

// The "tunnel" folder is not made here, so start() has to create it unless a test does so first.
// Each call picks an accept port anew: tunnels meant to share port and files must be built from
// one settings object.
StunnelTunnelSettings settingsIn(const TempDir& dir, std::uint16_t serverPort, const std::string& caFile) {
  StunnelTunnelSettings s;
  s.configurationPath = dir / "tunnel/stunnel.conf";
  s.pidFilePath = dir / "tunnel/stunnel.pid";
  s.acceptPort = plomartest::TinyProxy::freeLoopbackPort();
  s.serverHost = "127.0.0.1";
  s.serverPort = serverPort;
  s.caFile = caFile;
  return s;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines = platform::text::split(text, "\n");
  // Drops the one empty piece behind the final line feed; an empty line elsewhere stays and would
  // fail a comparison.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(StunnelTunnelConfiguration, WritesTheServiceLinesWithVerificationAndLoopbackAcceptInEveryProxyCase) {
  struct Case {
    const char* name;
    std::optional<StunnelProxy> proxy;
    std::vector<std::string> tail;  // the lines after the verification lines
  };
  const std::vector<Case> cases = {
      {"no proxy", std::nullopt, {"connect = storage.example:10900"}},
      {"proxy without credentials",
       StunnelProxy{"10.0.0.9", "3128", "", ""},
       {"connect = 10.0.0.9:3128", "protocol=connect", "protocolHost = storage.example:10900"}},
      {"proxy with credentials",
       StunnelProxy{"10.0.0.9", "3128", "alice", "s3cret"},
       {"connect = 10.0.0.9:3128", "protocol=connect", "protocolPassword = s3cret", "protocolUsername = alice",
        "protocolHost = storage.example:10900"}},
  };
  for (const Case& c : cases) {
    // serverPort keeps its default, which is where the 10900 in the expected tails comes from.
    StunnelTunnelSettings s;
    s.pidFilePath = "/run/plomar/tunnel/stunnel.pid";
    s.acceptPort = 43721;
    s.serverHost = "storage.example";
    s.caFile = "/etc/plomar/storage-ca.pem";
    s.proxy = c.proxy;
    std::vector<std::string> expected = {"pid=/run/plomar/tunnel/stunnel.pid",
                                         "foreground=yes",
                                         "client=yes",
                                         "socket = r:TCP_NODELAY=1",
                                         "[Nubero]",
                                         "accept  = 127.0.0.1:43721",
                                         "verifyChain = yes",
                                         "CAfile = /etc/plomar/storage-ca.pem",
                                         "checkHost = storage.example"};
    // The first nine lines are the same in all cases and only the tail differs. Comparing whole
    // lists makes an added, missing or reordered line fail too.
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(linesOf(StunnelTunnel::configurationText(s)), expected) << c.name;
  }
  StunnelTunnelSettings numeric;
  numeric.acceptPort = 43721;
  numeric.serverHost = "192.0.2.7";
  numeric.caFile = "/ca.pem";
  // The line feeds around the searched text make it match a whole line only. The pid file path is
  // left empty here, which configurationText() accepts.
  EXPECT_NE(StunnelTunnel::configurationText(numeric).find("\ncheckIP = 192.0.2.7\n"), std::string::npos);
}

TEST(StunnelTunnelConfiguration, ALineBreakInAnyValueRefusesTheConfiguration) {
  StunnelTunnelSettings s;
  s.acceptPort = 43721;
  s.serverHost = "storage.example";
  s.caFile = "/ca.pem";
  // Without the refusal, the text behind the line break would become an option line of its own.
  s.proxy = StunnelProxy{"10.0.0.9", "3128", "alice", "pw\nexec = /bin/sh"};
  std::string error;
  EXPECT_EQ(StunnelTunnel::configurationText(s, &error), "");
  EXPECT_NE(error.find("line break"), std::string::npos);
  // With the proxy gone, only the host can cause the second refusal. That call passes no error
  // pointer, so the refusal must also work without one.
  s.proxy.reset();
  s.serverHost = "storage.example\r\nexec = /bin/sh";
  EXPECT_EQ(StunnelTunnel::configurationText(s), "");
}

TEST(StunnelTunnelConfiguration, ProxyCredentialsComeOnlyWithAStoredPasswordAndAuthenticationOn) {
  TempDir dir;
  const std::string path = dir / "proxy.plist";
  ASSERT_TRUE(plomartest::writeProxySettingsFile(path, 1, "10.0.0.9", "3128", 1, "alice", "s3cret"));
  std::optional<StunnelProxy> proxy = StunnelTunnel::proxyFromSettingsFile(path);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->address, "10.0.0.9");
  EXPECT_EQ(proxy->port, "3128");
  EXPECT_EQ(proxy->userName, "alice");
  EXPECT_EQ(proxy->password, "s3cret");

  // Name and password are stored but authentication is off: the proxy is still used, only without
  // credentials.
  ASSERT_TRUE(plomartest::writeProxySettingsFile(path, 1, "10.0.0.9", "3128", 0, "alice", "s3cret"));
  proxy = StunnelTunnel::proxyFromSettingsFile(path);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->password, "");

  // 2 is neither on nor an error: like a missing file, it means no proxy.
  ASSERT_TRUE(plomartest::writeProxySettingsFile(path, 2, "10.0.0.9", "3128"));
  EXPECT_FALSE(StunnelTunnel::proxyFromSettingsFile(path));
  EXPECT_FALSE(StunnelTunnel::proxyFromSettingsFile(dir / "missing.plist"));
}

// Each test gets a fresh authority, echo server and folder. The tunnels and servers are locals of
// the test body and are destroyed before these members, so the folder and the echo server outlast
// the processes that use them. caFile holds the root of this authority alone, which makes
// certificates of others fail the chain check.
class StunnelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    caFile = dir / "ca.pem";
    ASSERT_TRUE(platform::fileio::atomicWrite(caFile, ca.rootPEM(), 0644));
  }
  TempDir dir;
  plomartest::TestCertificateAuthority ca;
  plomartest::EchoServer echo;
  std::string caFile;
};

TEST_F(StunnelPair, TheTunnelCarriesBytesToAServerOfTheTrustedAuthority) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, echo.port());
  StunnelTunnel tunnel(settingsIn(dir, server.port(), caFile));
  std::string error;
  ASSERT_TRUE(tunnel.start(&error)) << error;
  EXPECT_TRUE(tunnel.isRunning());

  EXPECT_EQ(plomartest::exchangeOverLoopback(tunnel.settings().acceptPort, "through the tunnel"), "through the tunnel");
  // "through the tunnel" is 18 bytes long. The single forwarded connection below also shows that
  // start() opened none of its own: it learns from /proc that the tunnel listens.
  EXPECT_EQ(echo.bytesReceived(), 18u);
  EXPECT_EQ(server.forwardedConnections(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(tunnel.settings().configurationPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "tunnel").c_str(), &st), 0);
  // Looks at the bits of group and others only, where the file's check above compares all nine
  // permission bits.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  tunnel.stop();
  EXPECT_FALSE(tunnel.isRunning());
  // The same port answered a moment ago; an empty reply now shows that nothing listens there any
  // more.
  EXPECT_EQ(plomartest::exchangeOverLoopback(tunnel.settings().acceptPort, "x"), "");
}

TEST_F(StunnelPair, AServerOfAnotherAuthorityOrForAnotherHostIsRefusedAndNothingReachesIt) {
  plomartest::TestCertificateAuthority other("Another Root CA");
  // The first two fail on the chain. The third is issued by the trusted authority but for another
  // name and address, so only the checkIP line can refuse it.
  const std::vector<std::pair<const char*, plomartest::IssuedCertificate>> servers = {
      {"another authority", other.issueServer({"localhost"}, {"127.0.0.1"})},
      {"self-signed", plomartest::TestCertificateAuthority::selfSignedServer()},
      {"another host", ca.issueServer({"storage.example"}, {"192.0.2.7"})},
  };
  for (const auto& [name, cert] : servers) {
    plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, echo.port());
    StunnelTunnel tunnel(settingsIn(dir, server.port(), caFile));
    std::string error;
    // The start succeeds even for these servers, because the certificate is seen only once a local
    // connection makes stunnel contact the server. The refusal shows in the exchange below.
    ASSERT_TRUE(tunnel.start(&error)) << name << ": " << error;
    EXPECT_EQ(plomartest::exchangeOverLoopback(tunnel.settings().acceptPort, "secret bytes"), "") << name;
    EXPECT_EQ(server.forwardedConnections(), 0u) << name;
  }
  // Counted over all three servers, which share this echo server.
  EXPECT_EQ(echo.bytesReceived(), 0u);
}

TEST_F(StunnelPair, ATunnelThatCannotStartFailsWithStunnelsReasonAndLeavesNothingRunning) {
  // The local port is taken: stunnel cannot bind it.
  plomartest::EchoServer squatter;
  // The server port is only a placeholder here, since neither tunnel gets far enough to connect to
  // it.
  StunnelTunnelSettings s = settingsIn(dir, echo.port(), caFile);
  s.acceptPort = squatter.port();
  StunnelTunnel busy(s);
  std::string error;
  EXPECT_FALSE(busy.start(&error));
  EXPECT_NE(error.find("TLS tunnel exited at its start"), std::string::npos) << error;
  EXPECT_NE(error.find("Binding service [Nubero] failed"), std::string::npos) << error;
  EXPECT_FALSE(busy.isRunning());

  // No CA file: nothing is started at all.
  StunnelTunnelSettings noCA = settingsIn(dir, echo.port(), dir / "absent-ca.pem");
  StunnelTunnel unverifiable(noCA);
  // error still holds the first tunnel's text at this point; the failing start() replaces it.
  EXPECT_FALSE(unverifiable.start(&error));
  EXPECT_NE(error.find("no CA file"), std::string::npos) << error;
}

TEST_F(StunnelPair, AStartEndsTheEarlierTunnelOfItsPidFileButNoOtherProcess) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, echo.port());
  const StunnelTunnelSettings s = settingsIn(dir, server.port(), caFile);

  // A pid file naming some other process: it is left alone.
  ASSERT_TRUE(platform::fileio::createDirectories(dir / "tunnel", 0700));
  platform::ProcessOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"30"};
  std::unique_ptr<platform::Process> bystander = platform::Process::spawn(sleeper);
  ASSERT_TRUE(bystander);
  // The sleeper runs as the same user and also has two arguments, so what spares it is that "30"
  // is not the configuration path.
  ASSERT_TRUE(platform::fileio::atomicWrite(s.pidFilePath, std::to_string(bystander->pid()) + "\n", 0600));
  StunnelTunnel first(s);
  std::string error;
  ASSERT_TRUE(first.start(&error)) << error;
  EXPECT_TRUE(bystander->isRunning());

  // A second start from the same files (a restarted daemon) ends the earlier tunnel first.
  StunnelTunnel second(s);
  // Both tunnels use the same accept port, so the second can listen only after the first one's
  // process has ended.
  ASSERT_TRUE(second.start(&error)) << error;
  // The first object was never told to stop: it still holds its process and has to notice by
  // itself that it ended.
  EXPECT_FALSE(first.isRunning());
  EXPECT_TRUE(second.isRunning());
  EXPECT_EQ(plomartest::exchangeOverLoopback(s.acceptPort, "again"), "again");
  bystander->kill(9);
  bystander->wait();
}

// One run ends its tunnel and the next starts its own on the same files before the first run's
// objects are let go: stopping the first again, or letting it go, leaves the second's running.
TEST_F(StunnelPair, AnEndedRunsTunnelLeavesTheNextRunsTunnelOfTheSamePidFileRunning) {
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, echo.port());
  const StunnelTunnelSettings s = settingsIn(dir, server.port(), caFile);
  auto first = std::make_unique<StunnelTunnel>(s);
  std::string error;
  ASSERT_TRUE(first->start(&error)) << error;
  // This stop() removes the pid file as well, since it still names the first tunnel; the second
  // start finds none.
  first->stop();

  StunnelTunnel second(s);
  ASSERT_TRUE(second.start(&error)) << error;
  // The first object holds no process now but has started_ set, so this stop() touches neither the
  // pid file nor the process it names. Without that flag it would end the second tunnel, which has
  // the same program, file and user.
  first->stop();
  // The destructor calls stop() once more, with the same outcome.
  first.reset();
  EXPECT_TRUE(second.isRunning());
  // The pid file has to survive too: a later start finds the running tunnel only through it.
  EXPECT_TRUE(platform::fileio::exists(s.pidFilePath));
  EXPECT_EQ(plomartest::exchangeOverLoopback(s.acceptPort, "still there"), "still there");
}

// A pid file left by an earlier tunnel names a process that runs the tunnel's program with its
// file: it is ended when it is this user's, and left alone when another account runs it.
TEST(StunnelTunnelPidFile, OnlyTheDaemonsOwnProcessOfTheProgramAndFileIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's process can be started by root only";
  TempDir dir;
  // The program every account may run, and an argument it runs on as the tunnel runs on its file.
  plomartest::ProgramCopy program("/bin/sleep");
  ASSERT_FALSE(program.path().empty()) << program.error();
  // Plays the part of the configuration path, which stopTunnelOfPidFile() compares as text and
  // never opens. As an argument of sleep it keeps the process alive far longer than the waits
  // below.
  const std::string file = "3600";
  const std::string pidFile = dir / "stunnel.pid";
  struct Case {
    std::optional<uid_t> uid;
    bool ended;
  } cases[] = {{uid_t{65534}, false}, {std::nullopt, true}};
  // Program, argument and pid file are alike in both rounds and only the user differs, so the user
  // check alone decides the outcome. Without a uid the process runs as the test's own user.
  for (const Case& c : cases) {
    platform::ProcessOptions o;
    o.executable = program.path();
    o.arguments = {file};
    o.uid = c.uid;
    if (c.uid) o.gid = gid_t{65534};
    o.endWithParent = true;
    std::string error;
    std::unique_ptr<platform::Process> process = platform::Process::spawn(o, &error);
    ASSERT_TRUE(process) << error;
    // Past its exec: the process table shows the program.
    const std::string exe = "/proc/" + std::to_string(process->pid()) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    // Before its exec the child may still show another program. The first round could then pass
    // merely because the program did not match, without ever reaching the user check.
    while (std::filesystem::read_symlink(exe, ec) != std::filesystem::path(program.path()) &&
           std::chrono::steady_clock::now() < deadline && process->isRunning())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop also ends at the deadline or when the process exits, so the link is read once more
    // before the result counts.
    ASSERT_EQ(std::filesystem::read_symlink(exe, ec), std::filesystem::path(program.path()));
    ASSERT_TRUE(platform::fileio::atomicWrite(pidFile, std::to_string(process->pid()) + "\n", 0600));
    EXPECT_EQ(StunnelTunnel::stopTunnelOfPidFile(pidFile, program.path(), file), c.ended) << (c.uid ? "other" : "own");
    if (c.ended) {
      // The ended process is this test's child and stays a zombie until waited for; endProcess()
      // already counts it as gone.
      EXPECT_TRUE(process->wait(std::chrono::seconds(30)));
    } else {
      EXPECT_TRUE(process->isRunning());
      process->kill(9);
      process->wait();
    }
  }
}

}  // namespace

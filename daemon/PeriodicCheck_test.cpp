#include "daemon/PeriodicCheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace text = platform::text;

std::string sha256(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

class PeriodicCheckTest : public ::testing::Test {
 protected:
  PeriodicCheckTest() : home(keys.makeHome("alice")), root(keys.value("ApplicationRootFolderPath")) {
    platform::fileio::createDirectories(root, 0770);
    platform::fileio::createDirectories(accountFolder, 0700);
    marker = keys.path("installer-ran");
    script = "#!/bin/sh\necho \"$@\" > " + marker + "\n";
  }

  PeriodicCheck make() {
    PeriodicCheck::Environment env;
    env.applicationRoot = [this] { return root; };
    // The console account's own folder, as the account folder class reads and writes it.
    env.readAccountMarker = [this](const std::string& account, const std::string& name) {
      return account == "alice" ? platform::fileio::readFile(accountFolder + "/" + name) : std::nullopt;
    };
    env.writeAccountMarker = [this](const std::string& account, const std::string& name, const std::string& bytes) {
      return account == "alice" && platform::fileio::atomicWrite(accountFolder + "/" + name, bytes, 0600);
    };
    env.removeAccountMarker = [this](const std::string& account, const std::string& name) {
      return account == "alice" && platform::fileio::removeFile(accountFolder + "/" + name);
    };
    env.bundleResource = [this](const std::string& name) { return keys.path("bundle/" + name); };
    env.processNames = [this] { return processes; };
    env.homeDirProfile = [this] { return std::map<std::string, std::string>{{"alice", home}}; };
    env.consoleUser = [] { return std::optional<std::string>("alice"); };
    env.backupRestoreRunning = [this](const std::string&, const std::string&) { return jobRunning; };
    env.fetchSetupName = [this](const std::string& app) {
      return std::optional<std::string>(setupFile ? *setupFile : app + setupSuffix);
    };
    env.downloadSetup = [this](const std::string& name) {
      setupsAsked.push_back(name);
      return download ? download(name) : std::optional<std::string>(setupBytes);
    };
    env.setupDigests = [this] { return setupDigests; };
    env.sendToConsoleMonitor = [this](const Value& m) { monitor.push_back(m); };
    // The installer really runs, to its end.
    env.launch = [this](const std::string& exe, const std::vector<std::string>& args) {
      launched.push_back(exe);
      return platform::runProcess(exe, args, 10s).started;
    };
    env.installerDigests = [this] { return digests; };
    env.privateFolder = [this] { return keys.path("private"); };
    env.typeOfUser = [](const std::string&) { return 0L; };
    env.startFolderSize = [this](const std::string& location, const std::string&, const std::string&,
                                 const std::string&) { queries.push_back(location); };
    env.postLocalBackupInfo = [this](const std::string& body) {
      posts.push_back(body);
      return postSucceeds;
    };
    env.trace = [this](const std::string& line) { trace += line + "\n"; };
    env.now = [this] { return now; };
    return PeriodicCheck(env);
  }

  // The installer left in the application root folder, owned and moded as given.
  void plantInstaller(uid_t owner, mode_t mode) {
    const std::string path = root + "/installApp";
    ASSERT_TRUE(platform::fileio::atomicWrite(path, script, 0755));
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void requestInstall(const char* type = "Default") {
    ASSERT_TRUE(platform::plist::writeFile(accountFolder + "/checkfile.plist", Value::dictionary({{"InstallType", type}})));
  }

  plomartest::TempKeyTable keys;
  std::string home, root, marker, script;
  std::string accountFolder = keys.path("accounts/alice");
  std::string setupSuffix = "-setup.deb", setupBytes = "setup bytes";
  std::optional<std::string> setupFile;  // the server's name as given, in place of the suffixed one
  std::vector<std::string> setupDigests = {sha256("setup bytes")}, setupsAsked;
  std::function<std::optional<std::string>(const std::string&)> download;
  std::vector<std::string> processes, digests, launched, queries, posts;
  std::vector<Value> monitor;
  bool jobRunning = false, postSucceeds = true;
  std::string trace;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(PeriodicCheckTest, OnlyARootOwnedInstallerNobodyElseMayWriteAndWhoseDigestIsConfiguredRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "installer ownership needs root";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool configured, matching;
    const char* reason;
  };
  const std::vector<Case> refused = {
      {"no digest configured", 0, 0755, false, true, "no installer digest is configured"},
      {"writable by others", 0, 0777, true, true, "may be written by others"},
      {"writable by the group", 0, 0775, true, true, "may be written by others"},
      {"another owner", 65534, 0755, true, true, "does not belong to root"},
      {"unsigned", 0, 0755, true, false, "does not match a digest"},
  };
  PeriodicCheck check = make();
  for (const Case& c : refused) {
    plantInstaller(c.owner, c.mode);
    digests.clear();
    if (c.configured) digests.push_back(c.matching ? sha256(script) : sha256("something else"));
    requestInstall();
    trace.clear();
    check.checkForUpdate();
    EXPECT_TRUE(launched.empty()) << c.what;
    EXPECT_FALSE(platform::fileio::exists(marker)) << c.what;
    EXPECT_NE(trace.find(std::string("Update not installed: ") + ""), std::string::npos) << c.what;
    EXPECT_NE(trace.find(c.reason), std::string::npos) << c.what << ": " << trace;
  }

  plantInstaller(0, 0755);
  digests = {sha256(script)};
  for (char& ch : digests[0]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  requestInstall();
  check.checkForUpdate();
  ASSERT_EQ(launched.size(), 1u);
  // The checked bytes run from root's own copy, not from the folder users may write.
  EXPECT_EQ(launched[0], keys.path("private") + "/installApp");
  struct stat st {};
  ASSERT_EQ(::stat(keys.path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string name;
  for (char ch : HVLocalizedString("ApplicationFullName"))
    if (ch != ' ') name += ch;
  EXPECT_EQ(text::trim(platform::fileio::readFile(marker).value_or("")),
            root + " " + name + " " + name + "-setup " + keys.path("private") + "/" + name + "-setup.deb");
  EXPECT_FALSE(platform::fileio::exists(accountFolder + "/checkfile.plist"));
  EXPECT_EQ(platform::fileio::readFile(accountFolder + "/autoLaunchCheckfile.txt").value_or(""), "0");
}

TEST_F(PeriodicCheckTest, ASetupFetchedOverHTTPSIsInstalledOnlyWhenItsBytesMatchAConfiguredDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "installer ownership needs root";
  plomartest::FixtureHttpsServer server;
  URLTransfer::setExtraCABundleFile(server.caFile());
  const std::string served = "the setup as served";
  download = [&](const std::string& name) {
    return PeriodicCheck::fetchOverHTTPS(server.url("/downloads/" + name), 1u << 20, nullptr);
  };
  std::string name;
  for (char ch : HVLocalizedString("ApplicationFullName"))
    if (ch != ' ') name += ch;
  const std::string file = name + "-setup.deb";
  server.script("/downloads/" + file, {plomartest::FixtureReply::withStatus(200, served)});
  server.script("/downloads/other.deb", {plomartest::FixtureReply::withStatus(404, served)});
  plantInstaller(0, 0755);
  digests = {sha256(script)};
  struct Case {
    const char* what;
    std::optional<std::string> setupFile;
    std::vector<std::string> setupDigests;
    const char* reason;
  };
  const std::vector<Case> refused = {
      {"another digest", file, {sha256("something else")}, "the setup does not match a digest of the deployment settings"},
      {"no digest", file, {}, "no setup digest is configured in the deployment settings"},
      {"a path for a name", "../../etc/x.deb", {sha256(served)}, "the setup name is not one plain file name"},
      {"a hidden name", ".setup.deb", {sha256(served)}, "the setup name is not one plain file name"},
      {"not served", "other.deb", {sha256(served)}, "the setup could not be downloaded"},
  };
  PeriodicCheck check = make();
  for (const Case& c : refused) {
    setupFile = c.setupFile;
    setupDigests = c.setupDigests;
    requestInstall();
    trace.clear();
    monitor.clear();
    check.checkForUpdate();
    EXPECT_TRUE(launched.empty()) << c.what;
    EXPECT_NE(trace.find(std::string("Update not installed: ") + c.reason), std::string::npos) << c.what << ": " << trace;
    // The user hears of it through the monitor.
    ASSERT_EQ(monitor.size(), 1u) << c.what;
    EXPECT_EQ(monitor[0]["data"]["ChannelType"].asString(), "updatefailed") << c.what;
    EXPECT_FALSE(platform::fileio::exists(keys.path("private") + "/" + file)) << c.what;
  }
  // Only a plain name with a digest to meet is asked for.
  EXPECT_EQ(server.requestCount("/downloads/" + file), 1u);
  EXPECT_EQ(server.requests().size(), 2u);

  setupFile.reset();
  setupDigests = {sha256(served)};
  requestInstall();
  check.checkForUpdate();
  ASSERT_EQ(launched.size(), 1u) << trace;
  // The installer gets root's copy of exactly the bytes that were checked.
  const std::string kept = keys.path("private") + "/" + file;
  EXPECT_EQ(platform::fileio::readFile(kept).value_or(""), served);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(platform::fileio::readFile(marker).value_or("").find(kept), std::string::npos);
  URLTransfer::setExtraCABundleFile(std::nullopt);
}

TEST(PeriodicCheckFetch, OnlyAnHTTPSAddressIsFetched) {
  std::string reason;
  EXPECT_FALSE(PeriodicCheck::fetchOverHTTPS("http://127.0.0.1:1/downloads/x", 1024, &reason));
  EXPECT_EQ(reason, "the address is not HTTPS");
}

TEST_F(PeriodicCheckTest, ASilentInstallationWaitsWhileTheApplicationOrABackupRuns) {
  PeriodicCheck check = make();
  digests = {sha256(script)};
  ASSERT_TRUE(platform::fileio::createDirectories(
      text::deletingLastPathComponent(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}))));
  ASSERT_TRUE(platform::plist::writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
                                         Value::dictionary({{"NuberoUsername", "svc"}})));
  requestInstall("SilentInstall");
  processes = {HVLocalizedString("ApplicationFullName")};
  check.checkForUpdate();
  EXPECT_TRUE(platform::fileio::exists(accountFolder + "/checkfile.plist"));
  processes.clear();
  jobRunning = true;
  check.checkForUpdate();
  EXPECT_TRUE(platform::fileio::exists(accountFolder + "/checkfile.plist"));
  jobRunning = false;
  check.checkForUpdate();
  EXPECT_FALSE(platform::fileio::exists(accountFolder + "/checkfile.plist"));
  ASSERT_EQ(monitor.size(), 1u);
  EXPECT_EQ(monitor[0]["data"]["ChannelType"].asString(), "updateprogress");
}

TEST_F(PeriodicCheckTest, TheUsageIsQueriedAfterTenDaysWrittenAlwaysAndPostedOnlyAfterANewLocalBackup) {
  PeriodicCheck check = make();
  const std::string stamp = keys.value("LocalBackupUsedSpace");
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(stamp)));
  auto writeStamp = [&](std::chrono::hours ago) {
    ASSERT_TRUE(platform::fileio::atomicWrite(
        stamp, platform::formatDate(platform::Date::fromTimePoint(now - ago), "MM/dd/yyyy HH:mm:ss")));
  };
  ASSERT_TRUE(platform::fileio::createDirectories(
      text::deletingLastPathComponent(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}))));
  ASSERT_TRUE(platform::plist::writeFile(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
                                         Value::dictionary({{"NuberoUsername", "svc"},
                                                            {"NuberoPassword", *NSStringHalvernExtension::encryptedString("pw")}})));
  const std::string destination = text::format(keys.value("DestinationDrivePath"), {home, "svc"});
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(destination)));
  ASSERT_TRUE(platform::fileio::atomicWrite(destination, keys.mediaRoot() + "/Disk"));

  writeStamp(std::chrono::hours(24 * 9));
  check.uploadLocalBackupQuota();
  EXPECT_TRUE(queries.empty());
  writeStamp(std::chrono::hours(24 * 10));
  check.uploadLocalBackupQuota();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], text::format(keys.value("LDBLocalFolder"), {keys.mediaRoot() + "/Disk", "svc"}));

  const std::string usage = text::format(keys.value("LocalDriveUsedSpace"), {home, "svc"});
  const std::string localMarker = text::format(keys.value("UserFolder"), {home, "svc"}) + "/localBackup";
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(localMarker)));
  check.FolderSizeCalculationDidFinishSuccessfully("svc", "alice", Value::dictionary({{"fileSize", "-1"}}));
  EXPECT_FALSE(platform::fileio::exists(usage));
  ASSERT_TRUE(platform::fileio::atomicWrite(localMarker, "1"));
  check.FolderSizeCalculationDidFinishSuccessfully("svc", "alice", Value::dictionary({{"fileSize", "0"}}));
  EXPECT_EQ(platform::fileio::readFile(usage).value_or(""), "0");
  EXPECT_TRUE(posts.empty());
  check.FolderSizeCalculationDidFinishSuccessfully("svc", "alice", Value::dictionary({{"fileSize", "2048"}}));
  EXPECT_EQ(platform::fileio::readFile(usage).value_or(""), "2048");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], "username=svc&password=pw&host_description=&enabled=1&quota_used=2048.000000");
  EXPECT_FALSE(platform::fileio::exists(localMarker));
  struct stat st {};
  ASSERT_EQ(::stat(usage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);

  // A second answer without a new marker is written, not posted; a failed post holds the next back.
  check.FolderSizeCalculationDidFinishSuccessfully("svc", "alice", Value::dictionary({{"fileSize", "4096"}}));
  EXPECT_EQ(posts.size(), 1u);
  writeStamp(std::chrono::hours(24 * 30));
  ASSERT_TRUE(platform::fileio::atomicWrite(localMarker, "1"));
  postSucceeds = false;
  check.FolderSizeCalculationDidFinishSuccessfully("svc", "alice", Value::dictionary({{"fileSize", "4096"}}));
  queries.clear();
  check.uploadLocalBackupQuota();
  EXPECT_TRUE(queries.empty());
}

TEST_F(PeriodicCheckTest, TheUsageFileIsNotWrittenThroughALinkPlantedInTheHome) {
  PeriodicCheck check = make();
  const std::string usage = text::format(keys.value("LocalDriveUsedSpace"), {home, "svc"});
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(usage)));
  const std::string target = keys.path("elsewhere");
  ASSERT_TRUE(platform::fileio::atomicWrite(target, "keep"));
  ASSERT_EQ(::symlink(target.c_str(), usage.c_str()), 0);
  check.FolderSizeCalculationDidFinishSuccessfully("svc", "alice", Value::dictionary({{"fileSize", "7"}}));
  EXPECT_EQ(platform::fileio::readFile(target).value_or(""), "keep");
}

}  // namespace

/*
 * Exercises HVUtility against files, processes and sockets that the tests make themselves. The
 * fixture points the key table, the machine sources and the deployment settings at temporary
 * paths; a test then plants a property list or plain file there, calls a static HVUtility method
 * and compares the answer, often again after changing the file. Machine sources, the dedup flag
 * and the loaded deployment settings are process-wide, so the order matters: SetUp redirects, the
 * helpers write and reload, TearDown puts defaults back. Digest, encoding and cipher tests need no
 * fixture and compare with known values or the openssl tool. Reachability tests add a loopback
 * listener as the web site and reach it directly, through a scripted proxy or through tinyproxy.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/zip/HVZipFile.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using platform::fileio::atomicWrite;
using platform::fileio::createDirectories;
using platform::text::format;

// Gives each test its own key table and points the console-user and machine lookups into it, so
// results depend on planted files and not on the host. The helpers use ASSERT, which on failure
// leaves only the helper; the test body goes on.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVUtility::MachineSources machine;
    // With logind out of the way, the console user comes from the utmp file that consoleUser()
    // writes. Until that is called nobody counts as logged in, whoever is really at the machine.
    machine.askLogind = false;
    machine.utmpPath = keys_.path("utmp");
    machine.wtmpPath = keys_.path("wtmp");
    machine.machineIdPath = keys_.path("machine-id");
    machine.dmiFolder = keys_.path("dmi");
    HVUtility::setMachineSourcesForTesting(machine);
  }
  void TearDown() override {
    // Both settings live in static state that outlasts the fixture. Left as they were, a later
    // test would look for its machine data under this test's paths or start out as a dedup server.
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
    HVUtility::setUserTypeWithDedupServerState(false);
  }
  void consoleUser(const std::string& user) {
    // A utmp file is a plain sequence of these structs, so the raw bytes of one zeroed and filled
    // struct make a complete file with a single login record. The pid is the test's own, so the
    // record names a running process.
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = USER_PROCESS;
    u.ut_pid = getpid();
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    std::strcpy(u.ut_line, "tty1");
    ASSERT_TRUE(atomicWrite(keys_.path("utmp"), std::string(reinterpret_cast<const char*>(&u), sizeof u)));
  }
  // Replaces the whole settings file, so keys from an earlier call are gone; an empty dictionary
  // therefore means that nothing is configured. The reload has to follow the write, because
  // DeploymentSettings is shared state that earlier calls may already have filled.
  void deployment(const Value& settings) {
    ASSERT_TRUE(platform::plist::writeFile(keys_.value("DeploymentSettingsFile"), settings));
    DeploymentSettings::reload();
  }
  void plist(const std::string& path, const Value& v) {
    // Paths from the key table can lie several folders deep, and the write needs the parent folder
    // to exist.
    ASSERT_TRUE(createDirectories(platform::text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  void file(const std::string& path, const std::string& content) {
    ASSERT_TRUE(createDirectories(platform::text::deletingLastPathComponent(path)));
    ASSERT_TRUE(atomicWrite(path, content));
  }

  // Values in this table can be templates: tests fill them with format(), for example with a home
  // folder and an account name. As a member it is built before SetUp and outlives TearDown, both
  // of which rely on that order.
  plomartest::TempKeyTable keys_;
};

// Walks through the ways a port can be missing (no home, no file, no key), each of which falls
// back to "443", before a stored value is used.
TEST_F(SettingsTest, StorageServerPortFromEachAccountsOwnLastLoginDetails) {
  EXPECT_EQ(HVUtility::pathForApplicationFile("alice"), "");  // no home folder
  EXPECT_EQ(HVUtility::getQarnSrvPort("alice"), "443");
  const std::string home = keys_.makeHome("alice");
  const std::string details = home + "/.local/share/plomar/last-login-details.plist";
  EXPECT_EQ(HVUtility::pathForApplicationFile("alice"), details);
  EXPECT_EQ(HVUtility::getQarnSrvPort("alice"), "443");  // no file
  plist(details, Value::dictionary({{"other", "1"}}));
  EXPECT_EQ(HVUtility::getQarnSrvPort("alice"), "443");  // no key
  plist(details, Value::dictionary({{"qarnsrvrport", "8443"}}));
  EXPECT_EQ(HVUtility::getQarnSrvPort("alice"), "8443");
  keys_.makeHome("bob");
  EXPECT_EQ(HVUtility::getQarnSrvPort("bob"), "443");  // another account, another file
  // An account name with a path in it gets no file at all, even though alice's home exists by now.
  EXPECT_EQ(HVUtility::pathForApplicationFile("../alice"), "");

  // This process's own details: the file in its own home.
  const char* oldHome = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(HVUtility::getQarnSrvPort(), "8443");
  // A HOME that was not set is removed again; setting it to empty text would be a different state
  // for later tests.
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");

  // A table that names one file by its full path.
  keys_.set("LastUserLoginDetailsFilePath", keys_.path("last-login.plist"));
  // The table value has no placeholder now, so the account name plays no part: "svc" never got a
  // home folder and still reads this file. The port is stored as a number here and as text above,
  // and both come back as text.
  plist(keys_.path("last-login.plist"), Value::dictionary({{"qarnsrvrport", 9443}}));
  EXPECT_EQ(HVUtility::getQarnSrvPort("svc"), "9443");
  EXPECT_EQ(HVUtility::getQarnSrvPort(), "9443");
}

TEST_F(SettingsTest, AccountKindAndLoginDetailsFlags) {
  EXPECT_FALSE(HVUtility::isDedupServer());
  HVUtility::setUserTypeWithDedupServerState(true);
  EXPECT_TRUE(HVUtility::isDedupServer());
  HVUtility::setUserTypeWithDedupServerState(false);
  EXPECT_FALSE(HVUtility::isDedupServer());

  // A missing file counts as "not dedup" but as "do poll": the two flags default in opposite
  // directions. Below, "yes" for the websocket key turns polling off and "no" turns it on again.
  EXPECT_FALSE(HVUtility::isRealDedupUser("svc", "alice"));  // no home, no file
  EXPECT_TRUE(HVUtility::shouldFollowPollingFlowForUser("svc", "alice"));
  const std::string home = keys_.makeHome("alice");
  // The template takes the home and the first argument of the calls, so "other" leads to a
  // different file and stays false while "svc" is true.
  const std::string details = format(keys_.value("LoginDetailsFilePath"), {home, "svc"});
  plist(details, Value::dictionary({{"dedup_enabled", true}, {"remote_manage_websock_server", "yes"}}));
  EXPECT_TRUE(HVUtility::isRealDedupUser("svc", "alice"));
  EXPECT_FALSE(HVUtility::shouldFollowPollingFlowForUser("svc", "alice"));
  EXPECT_FALSE(HVUtility::isRealDedupUser("other", "alice"));
  plist(details, Value::dictionary({{"dedup_enabled", false}, {"remote_manage_websock_server", "no"}}));
  EXPECT_FALSE(HVUtility::isRealDedupUser("svc", "alice"));
  EXPECT_TRUE(HVUtility::shouldFollowPollingFlowForUser("svc", "alice"));
}

TEST_F(SettingsTest, LoginDetailsPlantedInAHomeAsALinkFifoDeviceOrHugeFileAreNotBelieved) {
  const std::string home = keys_.makeHome("alice");
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(home));
  const std::string details = format(keys_.value("LoginDetailsFilePath"), {home, "svc"});
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(details), 0700));
  // Says dedup_enabled is true, so an answer of true for the link to it would prove that the link
  // was followed. The same trick makes the other refusals below visible.
  const std::string rootOnly = keys_.path("root-only.plist");
  ASSERT_TRUE(platform::plist::writeFile(rootOnly, Value::dictionary({{"dedup_enabled", true}}),
                                         platform::plist::Format::Xml, 0600));
  // Replaces whatever stands at the details path. The unlink comes first because symlink and
  // mkfifo fail on an existing name; its own result is ignored, since on the first call there is
  // nothing to remove.
  auto plant = [&](const std::function<int()>& make) {
    ::unlink(details.c_str());
    ASSERT_EQ(make(), 0);
  };
  plant([&] { return ::symlink(rootOnly.c_str(), details.c_str()); });
  EXPECT_FALSE(HVUtility::isRealDedupUser("svc", "alice"));
  // Reading this device never reaches an end, so a reader that waits for end of file would not
  // return.
  plant([&] { return ::symlink("/dev/zero", details.c_str()); });
  EXPECT_FALSE(HVUtility::isRealDedupUser("svc", "alice"));
  // Opening a fifo for reading normally blocks until a writer appears, and none ever does here.
  plant([&] { return ::mkfifo(details.c_str(), 0666); });
  EXPECT_FALSE(HVUtility::isRealDedupUser("svc", "alice"));
  // Valid login details, but far more than any login details file holds.
  std::string huge = *platform::plist::serialize(Value::dictionary({{"dedup_enabled", true}}));
  // White space before the dict element means nothing in XML, so the text still parses, as the
  // next line checks. The padding alone equals the limit, so with the markup the file is over it,
  // and size is the only reason left to refuse it.
  huge.insert(huge.find("<dict>"), std::string(platform::safefile::kLoginDetailsMaxBytes, ' '));
  ASSERT_TRUE(platform::plist::parse(huge));
  plant([&] { return plomartest::writeWholeFile(details, huge) ? 0 : -1; });
  EXPECT_FALSE(HVUtility::isRealDedupUser("svc", "alice"));
  // The counter-check: the same content as an ordinary small file at the same path is accepted, so
  // the refusals above came from the kind and size of the file.
  plant([&] { return plomartest::writeWholeFile(details, *platform::plist::serialize(Value::dictionary({{"dedup_enabled", true}}))) ? 0 : -1; });
  EXPECT_TRUE(HVUtility::isRealDedupUser("svc", "alice"));
}

TEST_F(SettingsTest, FileIndexOfADedupUser) {
  // The home folder is that of the console user, so with nobody logged in there is no place to
  // read from or write to.
  EXPECT_EQ(HVUtility::getFileIndexForDedupUser("svc"), std::nullopt);  // nobody at the console
  EXPECT_FALSE(HVUtility::setFileIndexForDedupUser("svc", "3"));
  consoleUser("alice");
  const std::string home = keys_.makeHome("alice");
  const std::string path = format(keys_.value("FileIndexPathForDedupUser"), {home, "svc"});
  // The first read creates the file with index "0", as the stat and the content check below show.
  // Reading is therefore not free of side effects.
  EXPECT_EQ(HVUtility::getFileIndexForDedupUser("svc"), "0");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // never writable by every account
  EXPECT_EQ(platform::plist::readFile(path), Value::dictionary({{"FILE_INDEX_FOR_DEDUP_USER", "0"}}));
  EXPECT_TRUE(HVUtility::setFileIndexForDedupUser("svc", "12"));
  EXPECT_EQ(HVUtility::getFileIndexForDedupUser("svc"), "12");

  // The "0" default belongs to a missing file only. A file that exists without the key yields no
  // value, and a later set adds the key while keeping the other entries.
  plist(path, Value::dictionary({{"other", "1"}}));
  EXPECT_EQ(HVUtility::getFileIndexForDedupUser("svc"), std::nullopt);
  EXPECT_TRUE(HVUtility::setFileIndexForDedupUser("svc", "5"));
  EXPECT_EQ(platform::plist::readFile(path), Value::dictionary({{"FILE_INDEX_FOR_DEDUP_USER", "5"}, {"other", "1"}}));
}

TEST_F(SettingsTest, MachinesDeletedFromTheDashboard) {
  const std::string home = keys_.makeHome("alice");
  const std::string list = format(keys_.value("RemoteManageInfoPath"), {home});
  // Names this machine. An entry in the list matches only if account, profile and this identifier
  // all agree, which is why the two near misses below differ in one field each.
  plist(keys_.value("RootMachineInfoPath"), Value::dictionary({{"machineId", "MID1"}}));
  const Value mine = Value::dictionary({{"cname", "svc"}, {"pname", "alice"}, {"mid", "MID1"}});
  const Value otherMachine = Value::dictionary({{"cname", "svc"}, {"pname", "alice"}, {"mid", "MID2"}});
  const Value otherProfile = Value::dictionary({{"cname", "svc"}, {"pname", "bob"}, {"mid", "MID1"}});
  EXPECT_FALSE(HVUtility::isMachineDeletedForUser("svc", "alice"));
  // The matching entry is listed twice on purpose, to show how many entries one removal takes out.
  plist(list, Value::array({otherMachine, mine, otherProfile, mine}));
  EXPECT_TRUE(HVUtility::isMachineDeletedForUser("svc", "alice"));
  EXPECT_FALSE(HVUtility::isMachineDeletedForUser("svc2", "alice"));

  HVUtility::removeMachineDeleteEntryForUser("svc", "alice");
  // Only the first match went and the rest kept their order: other, mine, profile, mine became
  // other, profile, mine. The machine still counts as deleted until a second call removes the last
  // match.
  EXPECT_EQ(platform::plist::readFile(list), Value::array({otherMachine, otherProfile, mine}));
  EXPECT_TRUE(HVUtility::isMachineDeletedForUser("svc", "alice"));
  HVUtility::removeMachineDeleteEntryForUser("svc", "alice");
  EXPECT_EQ(platform::plist::readFile(list), Value::array({otherMachine, otherProfile}));
  EXPECT_FALSE(HVUtility::isMachineDeletedForUser("svc", "alice"));
  HVUtility::removeMachineDeleteEntryForUser("svc", "alice");  // nothing to remove
  EXPECT_EQ(platform::plist::readFile(list), Value::array({otherMachine, otherProfile}));
}

TEST_F(SettingsTest, RetentionFlags) {
  const std::string path = keys_.value("RetainDetailsFile");
  EXPECT_FALSE(HVUtility::shouldRetainLogs());
  EXPECT_FALSE(HVUtility::shouldRetainCoreOperationFiles());
  struct Case {
    Value logs;
    bool expected;
  };
  // Only the text "1" switches a flag on. The number 1 and the text "yes" both read as off, so
  // whoever writes this file must store a string.
  for (const Case& c : std::vector<Case>{{"1", true}, {"0", false}, {1, false}, {"yes", false}, {Value(), false}}) {
    Value details = Value::dictionary();
    // A null value stands for a key that is left out, not for a stored null.
    if (!c.logs.isNull()) {
      details.set("ShouldRetainLogs", c.logs);
      details.set("ShouldRetainCoreOperationFiles", c.logs);
    }
    plist(path, details);
    EXPECT_EQ(HVUtility::shouldRetainLogs(), c.expected) << c.logs.toString();
    EXPECT_EQ(HVUtility::shouldRetainCoreOperationFiles(), c.expected) << c.logs.toString();
  }
  // A file that cannot be parsed gives the same answer as a missing one.
  file(path, "not a property list");
  EXPECT_FALSE(HVUtility::shouldRetainLogs());
}

TEST_F(SettingsTest, PrivateKeyFiles) {
  const std::string folder = keys_.value("ApplicationRootFolderPath") + "/svc";
  EXPECT_EQ(HVUtility::privateKeyEncodedStringForUser("svc"), std::nullopt);
  // The file holds the key in encrypted form, and the method returns it decrypted.
  file(folder + "/W9U5T8W6D3X3T9E2", NSStringHalvernExtension::encryptedString("plain-key").value());
  EXPECT_EQ(HVUtility::privateKeyEncodedStringForUser("svc"), "plain-key");
  // With the marker the encrypted-mode key file is read instead.
  file(format(keys_.value("EncKeyPath"), {"svc"}) + "ENCL", "");
  // Once the marker exists there is no falling back: the plain key file is still in place, yet the
  // result is empty until the second key file is written.
  EXPECT_EQ(HVUtility::privateKeyEncodedStringForUser("svc"), std::nullopt);
  file(folder + "/W9U5T8W6D3X3T9E2ENCL", NSStringHalvernExtension::encryptedString("enc-key").value());
  EXPECT_EQ(HVUtility::privateKeyEncodedStringForUser("svc"), "enc-key");
  // Joined to the root folder, ".." would lead to its parent and an empty name to the root folder
  // itself. Neither gives a key.
  EXPECT_EQ(HVUtility::privateKeyEncodedStringForUser(".."), std::nullopt);
  EXPECT_EQ(HVUtility::privateKeyEncodedStringForUser(""), std::nullopt);
}

TEST_F(SettingsTest, IndexDatabasesDownloaded) {
  const std::string folder = format(keys_.value("LDB_NEW_DEDUP"), {"svc"});
  // File names are appended to this value directly below, so the template must end in a slash.
  ASSERT_TRUE(platform::text::endsWith(folder, "/"));
  EXPECT_FALSE(HVUtility::isAccountDBDownloadedForUser("svc"));
  file(folder + "svc_account.hv", "db");
  EXPECT_TRUE(HVUtility::isAccountDBDownloadedForUser("svc"));
  EXPECT_FALSE(HVUtility::isRepoDBDownloadedForUser("svc"));
  file(folder + "svc_repo.hv", "db");
  EXPECT_TRUE(HVUtility::isRepoDBDownloadedForUser("svc"));
  // The temporary text file outweighs the database: while it exists the account database counts as
  // not downloaded, although the .hv file is there. Each database has its own such file, so the
  // repo answer stays true.
  file(format(keys_.value("AccountDBTempTextFile"), {"svc"}), "");
  EXPECT_FALSE(HVUtility::isAccountDBDownloadedForUser("svc"));
  EXPECT_TRUE(HVUtility::isRepoDBDownloadedForUser("svc"));
  file(format(keys_.value("RepoDBTempTextFile"), {"svc"}), "");
  EXPECT_FALSE(HVUtility::isRepoDBDownloadedForUser("svc"));
  EXPECT_FALSE(HVUtility::isAccountDBDownloadedForUser("../svc"));
}

TEST_F(SettingsTest, TrustRecordArchiveOpensWithTheBuiltPassword) {
  deployment(Value::dictionary({{HVUtility::kDeploymentTrustRecordPasswordPieceKey, "Pm4xZ"}}));
  EXPECT_FALSE(HVUtility::updateTrustInfoForUser("svc", 1));  // no machine identifier
  const std::string machine = "C02X/Y1";
  plist(keys_.value("RootMachineInfoPath"), Value::dictionary({{"machineId", machine}}));
  // The slash in the identifier is deliberate. Unencoded, it would split the entry name into a
  // folder and a file.
  const std::string entry = urlEncode::encodePerRequirement(machine) + ".txt";

  ASSERT_TRUE(HVUtility::updateTrustInfoForUser("svc", 1));
  ASSERT_TRUE(HVUtility::updateTrustInfoForUser("svc", 7));  // replaces the archive
  const std::string archive = format(keys_.value("macInfoPath"), {"svc", "svc_sec"});
  const std::string folder = platform::text::deletingLastPathComponent(archive);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"svc_sec"});  // no clear-text entry stays behind

  const std::string out = keys_.path("extracted");
  HVZipFile wrong;
  // Opening works even with a wrong password; the failure only shows on extraction. The output
  // folder is then removed so that nothing left by this attempt can satisfy the checks on the
  // second one.
  ASSERT_TRUE(wrong.UnzipOpenFile(archive, "wrong"));
  EXPECT_FALSE(wrong.UnzipFileTo(out, true));
  wrong.UnzipCloseFile();
  fs::remove_all(out);
  HVZipFile zip;
  // The password is the encoded account name followed directly by the piece from the deployment
  // settings.
  ASSERT_TRUE(zip.UnzipOpenFile(archive, urlEncode::encodePerRequirement("svc") + "Pm4xZ"));
  ASSERT_TRUE(zip.UnzipFileTo(out, true));
  zip.UnzipCloseFile();
  const std::optional<std::string> text = platform::fileio::readFile(out + "/" + entry);
  ASSERT_TRUE(text);
  // The entry holds the second argument of the last call, in encoded form. Reading 7 and not 1
  // shows that the second update replaced the first.
  EXPECT_EQ(urlEncode::decodePerRequirement(*text), "7");

  deployment(Value::dictionary());
  // The machine identifier is still in place, so the missing piece alone makes this fail.
  EXPECT_FALSE(HVUtility::updateTrustInfoForUser("svc", 1));  // no password piece
  EXPECT_FALSE(HVUtility::updateTrustInfoForUser("", 1));
}

TEST_F(SettingsTest, FixedAnswers) {
  EXPECT_FALSE(HVUtility::isThinClient());
  // The answer stays false even when the file says true, so the file has no influence on it.
  plist(keys_.value("ThinClientFilePath"), Value::dictionary({{"IsThinClient", true}}));
  EXPECT_FALSE(HVUtility::isThinClient());
  deployment(Value::dictionary({{HVUtility::kDeploymentWebHostApplicationHostsKey,
                                 Value::dictionary({{"web1.test", "app1.test"}, {"web2.test", "app2.test"}})}}));
  // Looks up the application host that belongs to a web host; a host that is not in the map gives
  // no value, not an empty one.
  EXPECT_EQ(HVUtility::getServername1("web2.test"), "app2.test");
  EXPECT_EQ(HVUtility::getServername1("web3.test"), std::nullopt);

  // Without an Info.plist the version part becomes the text "(null)", and the agent string is
  // still built.
  EXPECT_EQ(HVUtility::getUserAgent(), "Nubero Mac:(null)");
  ASSERT_TRUE(platform::plist::writeFile(keys_.bundleDir() + "/Info.plist",
                                         Value::dictionary({{"CFBundleVersion", "5.2.1"}})));
  EXPECT_EQ(HVUtility::getUserAgent(), "Nubero Mac:5.2.1");
}

// Reads the settings that ship with the program, without the fixture. It checks sizes and presence
// only, so a value can change without touching this test as long as the password piece keeps five
// characters and the host map five entries.
TEST(HVUtilityDeploymentTests, ShippedDefaults) {
  const std::string shipped = platform::hostpaths::bundleResourcesDir() + "/Deployment.plist";
  std::optional<Value> d = platform::plist::readFile(shipped);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[HVUtility::kDeploymentTrustRecordPasswordPieceKey].asString().size(), 5u);
  EXPECT_EQ((*d)[HVUtility::kDeploymentWebHostApplicationHostsKey].size(), 5u);
  EXPECT_FALSE((*d)[HVUtility::kDeploymentPublicWebSiteKey].asString().empty());
  EXPECT_FALSE((*d)[HVUtility::kDeploymentWifiStorageDeviceAddressKey].asString().empty());
}

// ---- digests and encodings -------------------------------------------------------------------

TEST(HVUtilityDigestTests, Md5OfTextsAndFiles) {
  EXPECT_EQ(HVUtility::md5HashOfString(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HVUtility::md5HashOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Text is hashed as its UTF-8 bytes. The literal is split before the "e" because a hex escape
  // takes in all hex digits that follow, and "e" would become part of the escape.
  EXPECT_EQ(HVUtility::md5HashOfString("Grüße"), HVUtility::md5HashOfString(std::string("Gr\xc3\xbc\xc3\x9f" "e")));

  plomartest::TempKeyTable keys;
  const std::string path = keys.path("data.bin");
  std::string big;
  // The length is 3 MiB plus 17, or 3145745 bytes, so the last piece is a partial one for any
  // block size that is a larger power of two.
  for (int i = 0; i < (3 << 20) + 17; ++i) big.push_back(static_cast<char>(i * 7));  // spans read pieces
  ASSERT_TRUE(atomicWrite(path, big));
  EXPECT_EQ(HVUtility::md5HashOfFilePath(path), HVUtility::md5HashOfString(big));
  ASSERT_TRUE(atomicWrite(path, ""));
  EXPECT_EQ(HVUtility::md5HashOfFilePath(path), "d41d8cd98f00b204e9800998ecf8427e");
  // An empty result means the file could not be hashed. An empty file, by contrast, has a real
  // digest, as checked just above.
  EXPECT_EQ(HVUtility::md5HashOfFilePath(keys.path("missing")), "");
  EXPECT_EQ(HVUtility::md5HashOfFilePath(keys.root()), "");  // a folder is no file
  ASSERT_EQ(::mkfifo(keys.path("pipe").c_str(), 0600), 0);
  ::alarm(120);  // a blocked open would otherwise hang the run
  EXPECT_EQ(HVUtility::md5HashOfFilePath(keys.path("pipe")), "");  // never waits for a writer
  ::alarm(0);
}

TEST(HVUtilityDigestTests, Md5OfAFileLargerThan4GiB) {
  plomartest::TempKeyTable keys;
  const std::string path = keys.path("sparse.bin");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t{1} << 32) + 3;  // just past what a 32-bit length holds
    // Writing only the last three bytes leaves a hole that reads as zeros and takes hardly any
    // disk space. The size is 4294967299, which cut to 32 bits is 3, so a length kept in 32 bits
    // would give a different digest.
    ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
    ::close(fd);
  }
  // As md5sum(1) gives it.
  EXPECT_EQ(HVUtility::md5HashOfFilePath(path), "29f9fe6f34f27cd12fbdee8ce0645c90");
}

TEST(HVUtilityEncodingTests, JsonAndBase64) {
  std::optional<Value> v = HVUtility::getObjectFromJSONString(R"({"a": [1, "x/y"], "b": {"c": true}})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"].at(1).asString(), "x/y");
  EXPECT_EQ(HVUtility::getJSONstringFromObject(*v), R"({"a":[1,"x/y"],"b":{"c":true}})");
  EXPECT_FALSE(HVUtility::getObjectFromJSONString("{\"a\":"));
  EXPECT_FALSE(HVUtility::getObjectFromJSONString(""));

  EXPECT_EQ(HVUtility::getBase64EncodedStringFromString(""), "");
  EXPECT_EQ(HVUtility::getBase64EncodedStringFromString("hello"), "aGVsbG8=");
  // The "ä" counts as two bytes, C3 A4, so the input is seven bytes long: two full groups of three
  // plus one byte, hence the two padding signs.
  EXPECT_EQ(HVUtility::getBase64EncodedStringFromString("bob:pä"), "Ym9iOnDDpA==");
}

// Compresses in one call. The window bits also choose the wrapper: 15 gives a zlib header, 16 more
// gives a gzip header.
std::string deflated(const std::string& text, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is taken after deflateInit2, which sets the parameters it depends on. With that much
  // room a single Z_FINISH call completes the stream, and the string is then cut to the bytes
  // really written.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HVUtilityEncodingTests, DecompressedText) {
  // The long run of one letter shrinks to a small fraction, so the output is far larger than the
  // input and its size cannot be guessed from the input length.
  const std::string text = "Größe: " + std::string(100000, 'x');
  const std::string gzip = deflated(text, 16 + MAX_WBITS);
  EXPECT_EQ(HVUtility::decompressedStringFromString(urlEncode::base64EncodeData(gzip)), text);
  EXPECT_EQ(HVUtility::decompressedStringFromString(urlEncode::base64EncodeData(deflated(text, MAX_WBITS))), text);
  // Empty input is empty text, not a failure. The refusals below each break a different stage: the
  // base64, the compression header, a stream cut in half, and the text itself.
  EXPECT_EQ(HVUtility::decompressedStringFromString(""), "");
  EXPECT_FALSE(HVUtility::decompressedStringFromString("not base64!"));
  EXPECT_FALSE(HVUtility::decompressedStringFromString(urlEncode::base64EncodeData("plain text")));
  EXPECT_FALSE(HVUtility::decompressedStringFromString(urlEncode::base64EncodeData(gzip.substr(0, gzip.size() / 2))));
  // The stream unpacks correctly, but the bytes FF FE never occur in UTF-8, so the result is
  // refused as text.
  EXPECT_FALSE(HVUtility::decompressedStringFromString(urlEncode::base64EncodeData(deflated("\xff\xfe", 31))));
}

std::string hexOf(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Bytes must be unsigned here: a negative char would index outside the digit table. The high
  // half comes first, so A4 gives "a4".
  for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(HVUtilityEncodingTests, Aes128Cbc) {
  const std::string key = "0123456789abcdef";
  const std::string message = "the quick brown fox jumps over the lazy dog";
  // The first argument picks the direction: 0 encrypts, 1 decrypts, and 2 is refused further down.
  std::optional<std::string> sealed = HVUtility::AES128Operation(0, message, key, std::nullopt);
  ASSERT_TRUE(sealed);
  // The message has 43 bytes, so five padding bytes fill the third block.
  EXPECT_EQ(sealed->size(), 48u);  // PKCS#7 padding to whole blocks
  EXPECT_EQ(HVUtility::AES128Operation(1, *sealed, key, std::nullopt), message);

  // The same bytes as the OpenSSL command-line tool (key and vector given as hex).
  plomartest::TempKeyTable keys;
  ASSERT_TRUE(atomicWrite(keys.path("in"), message));
  const std::string ivText = "fedcba9876543210";
  platform::RunResult reference = platform::runProcess(
      "/usr/bin/openssl", {"enc", "-aes-128-cbc", "-K", hexOf(key), "-iv", hexOf(ivText), "-in", keys.path("in")});
  ASSERT_EQ(reference.exitCode, 0) << reference.standardError;
  EXPECT_EQ(HVUtility::AES128Operation(0, message, key, ivText), reference.standardOutput);
  // Thirty-two zero digits are sixteen zero bytes, one full block, which is what a missing vector
  // must amount to.
  reference = platform::runProcess("/usr/bin/openssl", {"enc", "-aes-128-cbc", "-K", hexOf(key), "-iv",
                                                        std::string(32, '0'), "-in", keys.path("in")});
  EXPECT_EQ(sealed, reference.standardOutput);  // no vector: zero bytes

  // A short key is filled with zero bytes.
  EXPECT_EQ(HVUtility::AES128Operation(0, message, "abc", std::nullopt),
            HVUtility::AES128Operation(0, message, std::string("abc") + std::string(13, '\0'), std::nullopt));
  // Padding is added even to an empty message, which therefore becomes one full block.
  EXPECT_EQ(HVUtility::AES128Operation(0, "", key, std::nullopt)->size(), 16u);
  // Forty bytes are two and a half blocks.
  EXPECT_FALSE(HVUtility::AES128Operation(1, sealed->substr(0, 40), key, std::nullopt));  // not whole blocks
  EXPECT_FALSE(HVUtility::AES128Operation(2, message, key, std::nullopt));
  EXPECT_FALSE(HVUtility::AES128Operation(0, message, "schlüssel", std::nullopt));  // not ASCII
}

// ---- reachability ----------------------------------------------------------------------------

int listenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the system picks a free one; getsockname then reads back which.
  // On failure the socket is closed and the caller's port stays untouched. On success the caller
  // owns the descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A proxy that answers every tunnel request with a fixed reply and keeps the requests it saw.
class FakeProxy {
 public:
  // The listener exists before the thread starts, so port() is usable as soon as the constructor
  // returns, and a client that connects early waits in the queue. The thread starts in the body,
  // when all members, including those declared after it, are already built.
  explicit FakeProxy(std::string reply) : reply_(std::move(reply)) {
    fd_ = listenOnLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // The loop sees the flag at its next pass, within about 50 ms when idle. The descriptor may be
  // closed only after the join, because the thread still polls it until then.
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Hands out a copy made under the lock, so the caller can look through it while the thread goes
  // on adding.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout exists so that the stop flag is checked again even when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[512];
      // The request head may arrive in several pieces, so reading goes on until the blank line
      // that ends it. If the client closes early, whatever came is recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // The request is stored before the reply goes out. A client that has its answer can
        // therefore rely on finding the request in requests(), which the tests read right after
        // the call.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Adds a web site that only listens. Nobody accepts, but the system completes the connection from
// the queue, which is enough for a check that merely connects.
class ReachabilityTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    site_ = listenOnLoopback(&sitePort_);
    ASSERT_GE(site_, 0);
    deployment(Value::dictionary(
        {{HVUtility::kDeploymentPublicWebSiteKey, "https://127.0.0.1:" + std::to_string(sitePort_) + "/index.html"}}));
  }
  void TearDown() override {
    // A test that closes the site itself sets this to -1, so the same descriptor number is not
    // closed twice.
    if (site_ >= 0) ::close(site_);
    SettingsTest::TearDown();
  }
  // Writes the proxy settings file afresh. An enable value of 0 means a direct connection, while 1
  // and 2 both go through the proxy. The password is stored encrypted, and its key is left out
  // when it is empty.
  void proxy(int enable, int port, bool auth, const std::string& user = "", const std::string& password = "") {
    Value settings = Value::dictionary({{"ProxyEnable", enable},
                                        {"ProxyAddress", "127.0.0.1"},
                                        {"ProxyPort", std::to_string(port)},
                                        {"ProxyAuthEnable", auth ? 1 : 0},
                                        {"ProxyUserName", user}});
    if (!password.empty()) settings.set("ProxyPassword", NSStringHalvernExtension::encryptedString(password).value());
    plist(keys_.value("ProxySetting"), settings);
  }

  int site_ = -1;
  int sitePort_ = 0;
};

TEST_F(ReachabilityTest, DirectConnection) {
  EXPECT_TRUE(HVUtility::isActiveInternetAvailable());
  EXPECT_TRUE(HVUtility::isActiveInternetAvailableProxyCheck());  // no proxy configured
  // The settings name port 1 as proxy, so success shows that they are ignored while the proxy is
  // switched off.
  proxy(0, 1, false);
  EXPECT_TRUE(HVUtility::isActiveInternetAvailable());
  ::close(site_);
  site_ = -1;
  EXPECT_FALSE(HVUtility::isActiveInternetAvailable());
  deployment(Value::dictionary());
  EXPECT_FALSE(HVUtility::isActiveInternetAvailable());  // no site configured
}

TEST_F(ReachabilityTest, ThroughTheConfiguredProxy) {
  // This proxy never contacts the site, so its status line alone decides the result.
  FakeProxy good("HTTP/1.1 200 Connection established\r\n\r\n");
  proxy(1, good.port(), true, "bob", "pä ss");
  EXPECT_TRUE(HVUtility::isActiveInternetAvailable());
  const std::string authority = "127.0.0.1:" + std::to_string(sitePort_);
  ASSERT_EQ(good.requests().size(), 1u);
  // The whole head is compared, which fixes the header order and rules out extra headers. The
  // target is only host and port; the path of the configured address is dropped. The password has
  // been decrypted again before it is encoded.
  EXPECT_EQ(good.requests()[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\nProxy-Authorization: Basic " +
                                    HVUtility::getBase64EncodedStringFromString("bob:pä ss") + "\r\n\r\n");
  proxy(2, good.port(), false, "bob", "pä ss");  // credentials only with authentication on
  EXPECT_TRUE(HVUtility::isActiveInternetAvailableProxyCheck());
  EXPECT_EQ(good.requests()[1].find("Proxy-Authorization"), std::string::npos);

  FakeProxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  proxy(1, refusing.port(), true, "bob", "wrong");
  // The site is still listening and would accept a direct connection, so false also shows that a
  // refusing proxy is not bypassed.
  EXPECT_FALSE(HVUtility::isActiveInternetAvailable());
  EXPECT_FALSE(HVUtility::isActiveInternetAvailableProxyCheck());

  // Listening and closing at once yields a port number that was free a moment ago.
  int unused = 0;
  ::close(listenOnLoopback(&unused));
  proxy(1, unused, false);  // nobody listens there
  EXPECT_FALSE(HVUtility::isActiveInternetAvailable());
}

TEST_F(ReachabilityTest, ThroughARealProxy) {
  int port = 0;
  ::close(listenOnLoopback(&port));
  const std::string conf = keys_.path("tinyproxy.conf");
  // The proxy tunnels only to the site's port and asks for this one login, so the three attempts
  // below differ in credentials alone.
  file(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n" +
                 "LogFile \"" + keys_.path("tinyproxy.log") + "\"\nLogLevel Info\nAllow 127.0.0.1\n" +
                 "ConnectPort " + std::to_string(sitePort_) + "\nBasicAuth bob secret\n");
  platform::ProcessOptions o;
  o.executable = "/usr/bin/tinyproxy";
  // The -d option keeps tinyproxy in the foreground, so the spawned process is the proxy itself
  // and kill() reaches it.
  o.arguments = {"-d", "-c", conf};
  o.standardOutput = platform::ProcessOutput::null();
  o.standardError = platform::ProcessOutput::null();
  std::unique_ptr<platform::Process> tinyproxy = platform::Process::spawn(o);
  ASSERT_TRUE(tinyproxy);
  // Ready once it accepts connections.
  bool ready = false;
  // Waits about ten seconds at most (500 tries, 20 ms apart) and gives up early if the proxy has
  // exited. Each try uses a new socket, because the state of a socket after a failed connect is
  // not defined.
  for (int i = 0; i < 500 && !ready && tinyproxy->isRunning(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ready = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ready) ::usleep(20000);
  }
  ASSERT_TRUE(ready);

  proxy(1, port, true, "bob", "secret");
  EXPECT_TRUE(HVUtility::isActiveInternetAvailable());
  proxy(1, port, true, "bob", "wrong");
  EXPECT_FALSE(HVUtility::isActiveInternetAvailable());
  proxy(1, port, false);
  EXPECT_FALSE(HVUtility::isActiveInternetAvailable());
  tinyproxy->kill();
  // Collects the exit status, so no zombie process remains.
  tinyproxy->wait();
}

}  // namespace

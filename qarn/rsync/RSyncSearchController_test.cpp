// The legacy restore-set search against a real rsync daemon module through the engine stand-in.

#include "qarn/rsync/RSyncSearchController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "foundation/accounts/ClientUser.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/RsyncDaemon.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Value;

const char* kUser = "legacybob";
const char* kPassword = "legacy-secret";

class Recorder : public RSyncSearchControllerDelegateProtocol {
 public:
  void searchDidStart(RSyncSearchController&) override { events.add({"start", {}, {}}); }
  void searchDidReceiveData(const Array& records, RSyncSearchController& c) override {
    events.add({"data", records, {}});
    if (onData) onData(c);
  }
  void searchDidFinishSuccessfully(RSyncSearchController&) override { events.add({"finish", {}, {}}); }
  void searchDidFailWithError(const std::string& error, RSyncSearchController&) override {
    events.add({"fail", {}, error});
  }
  void searchDidCancel(RSyncSearchController&) override { events.add({"cancel", {}, {}}); }
  qarntest::SearchEvents events;
  std::function<void(RSyncSearchController&)> onData;
};

class RSyncSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller asks for the legacy service's fixed port; the stand-in reaches the test's daemon.
    env_.set("ENGINE_SIM_RSYNC_PORT", std::to_string(rsync_.port()));
    env_.unset("RSYNC_PASSWORD");
  }
  void file(const std::string& rel) { ASSERT_TRUE(plomartest::writeWholeFile(rsync_.moduleFolder() + "/" + rel, "x")); }
  std::unique_ptr<RSyncSearchController> make(Recorder& r, const std::string& password, const std::string& root,
                                              const std::string& key) {
    auto u = std::make_shared<ClientUser>();
    u->setUserName(kUser);
    u->setPassword(*NSStringHalvernExtension::encryptedString(password));
    u->setQarnServerIP("127.0.0.1");
    u->setPort("--port=443");  // never used: the legacy port is fixed
    auto c = std::make_unique<RSyncSearchController>(u);
    c->setDelegate(&r);
    c->setExecutorPath(ENGINE_SIM_PATH);
    c->setPathRoot(root);
    c->setSearchKey(key);
    return c;
  }
  static std::set<std::string> names(qarntest::SearchEvents& events) {
    std::set<std::string> out;
    for (const auto& [name, record] : events.records()) out.insert(name);
    return out;
  }

  plomartest::TempKeyTable keys_;
  plomartest::RsyncDaemon rsync_{kUser, kPassword};
  qarntest::ScopedEnv env_;
};

TEST_F(RSyncSearch, TheListingOfTheFixedPortKeepsEveryFileAndNothingOfTheServiceOrAFolder) {
  for (const char* rel : {"docs/a.txt", "docs/B.TXT", "docs/notes.md", "docs/sub/c.txt", "docs/quote\" ]] $5: ]",
                          "docs/backup_restore_logs_do_not_delete/log.txt", "docs/filelist_final.ldb",
                          "docs/deep/filelist_final.ldb.txt"})
    file(rel);
  ASSERT_TRUE(fs::create_directories(rsync_.moduleFolder() + "/docs/empty.txt"));
  plomartest::TempDir logs("rsync-search-log");
  env_.set("ENGINE_SIM_RUN_LOG", logs / "run.log");
  Recorder r;
  auto search = make(r, kPassword, "/docs", "");
  search->startSearch();
  ASSERT_TRUE(r.events.waitForEnd());
  EXPECT_EQ(r.events.kinds().front(), "start");
  EXPECT_EQ(r.events.end(), "finish") << r.events.error();
  EXPECT_EQ(names(r.events),
            (std::set<std::string>{"docs/a.txt", "docs/B.TXT", "docs/notes.md", "docs/sub/c.txt", "docs/quote\" ]] $5: ]"}));
  for (const auto& [name, record] : r.events.records()) {
    EXPECT_EQ(record["FileSize"].asString(), "1") << name;
    EXPECT_FALSE(record["FileModificationDate"].asString().empty()) << name;
  }
  EXPECT_EQ(search->lastArguments(),
            (std::vector<std::string>{"-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720",
                                      "--port=65368", std::string(kUser) + "@127.0.0.1::halvern/docs"}));
  EXPECT_TRUE(search->fileList().empty());
  EXPECT_FALSE(search->searchFolderPath().empty());
  EXPECT_FALSE(fs::exists(search->searchFolderPath()));
  // The password went to the engine's own environment alone, never to a command line or the daemon's.
  int withPassword = 0;
  for (const std::string& line : platform::text::split(plomartest::readWholeFile(logs / "run.log"), "\n")) {
    std::optional<Value> j = platform::json::parse(line);
    if (!j || (*j)["event"].asString() != "process") continue;
    for (const Value& a : (*j)["cmdline"].asArray()) EXPECT_EQ(a.asString().find(kPassword), std::string::npos);
    for (const Value& e : (*j)["environ"].asArray()) withPassword += e.asString() == std::string("RSYNC_PASSWORD=") + kPassword;
  }
  EXPECT_GT(withPassword, 0);
  EXPECT_EQ(::getenv("RSYNC_PASSWORD"), nullptr);
}

TEST(LegacyListing, TheKeyMatchesWithWildcardsInAnyLetterCaseAndAPlainKeyAnywhere) {
  const std::vector<std::string> lines = {
      "[-rw-r--r--][         1][2024/01/01 12:00:00][docs/a.txt]",
      "[-rw-r--r--][        22][2024/01/01 12:00:00][docs/B.TXT]",
      "[-rw-r--r--][3][2024/01/01 12:00:00][docs/sub/c.md]",
      "[drwxr-xr-x][4096][2024/01/01 12:00:00][docs/sub]",
      "[-rw-r--r--][1][2024/01/01 12:00:00][docs/name with ]] and ]]",
      "receiving incremental file list",
      "[-rw-r--r--][1][2024/01/01",
  };
  struct Case {
    const char* key;
    std::set<std::string> kept;
  } cases[] = {
      {"", {"docs/a.txt", "docs/B.TXT", "docs/sub/c.md", "docs/name with ]] and ]"}},
      {"*.TXT", {"docs/a.txt", "docs/B.TXT"}},
      {"SUB", {"docs/sub/c.md"}},
      {"docs/?.txt", {"docs/a.txt", "docs/B.TXT"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> kept;
    for (const Value& r : legacyListingRecords(lines, c.key)) kept.insert(r["FileName"].asString());
    EXPECT_EQ(kept, c.kept) << c.key;
  }
  EXPECT_EQ(legacyListingRecords(lines, "B.TXT").front()["FileSize"].asString(), "22");
}

TEST_F(RSyncSearch, AnErrorTextInAnyLetterCaseFailsTheSearchOnce) {
  file("docs/a.txt");
  struct Case {
    const char* what;
    std::string password;
    std::map<std::string, std::string> env;
    std::string text;
  } cases[] = {
      {"a refused login", "wrong", {}, "ERROR"},
      {"the engine's own error", kPassword, {{"ENGINE_SIM_ERROR_TEXT", "NBQARN ERROR: no module"}}, "NBQARN ERROR:"},
      {"an error in capitals", kPassword, {{"ENGINE_SIM_ERROR_TEXT", "rsync ERROR: something"}}, "ERROR:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qarntest::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    Recorder r;
    auto search = make(r, c.password, "/docs", "");
    search->startSearch();
    ASSERT_TRUE(r.events.waitForEnd());
    EXPECT_EQ(r.events.end(), "fail");
    EXPECT_NE(r.events.error().find(c.text), std::string::npos) << r.events.error();
    EXPECT_EQ(r.events.kinds().back(), "fail");
    EXPECT_FALSE(search->isRunning());
  }
}

TEST_F(RSyncSearch, ACancelWhileChunksComeEndsWithOneCancelAndNoFurtherData) {
  for (int i = 0; i < 4000; ++i) file("big/file-with-a-longer-name-" + std::to_string(i) + ".txt");
  Recorder r;
  auto search = make(r, kPassword, "/big", "");
  std::atomic<int> batches{0};
  r.onData = [&](RSyncSearchController& c) {
    if (batches++ == 0) c.cancelSearch();
  };
  search->startSearch();
  ASSERT_TRUE(r.events.waitForEnd(std::chrono::seconds(120)));
  EXPECT_EQ(r.events.kinds(), (std::vector<std::string>{"start", "data", "cancel"}));
  EXPECT_GT(r.events.recordCount(), 0u);
  EXPECT_LT(r.events.recordCount(), 4000u);
}

}  // namespace

// The dashboard's folder listing against a real destination index in a temporary folder.

#include "qarn/search/QarnListingController.h"

#include <gtest/gtest.h>

#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "engine/DataHandler.h"
#include "engine/HVSYNCParser.h"
#include "testing/index_db/IndexTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Array;
using platform::Value;

// The account name is also the stem of the index file: the tests look for it at indexFolder_ +
// "/listinguser.hvenc", so a change here moves that file too.
const char* kUser = "listinguser";
const char* kProfile = "listingprofile";

// One item line of the answer, read back the way an XML reader of the dashboard would.
struct Item : DataHandler {
  // The value arrives first and the key second. A key given twice overwrites its first value, so
  // the check for exactly two fields in items() sees only distinct attributes.
  void Data(std::string_view value, std::string_view key) override { fields[std::string(key)] = std::string(value); }
  void ClearData() override { fields.clear(); }
  std::map<std::string, std::string> fields;
};

// The values stand by position with the path first; only the path differs between records, so
// whatever a listing tells apart comes from the path alone.
Value indexRecord(const std::string& path) {
  Value r = Value::array({});
  for (const Value& v : {Value(path), Value("2024/01/02 10:00:00"), Value(3), Value("AES"), Value("k"), Value(false),
                         Value("NA"), Value("NA"), Value(1), Value("F1"), Value("Mac1"), Value("enc")})
    r.push_back(v);
  return r;
}

// Stands in for the dashboard when a test drives the controller itself. The answer may be set on a
// thread other than the one that waits, hence the lock around answers_.
class ListingAnswer : public QarnListingControllerDelegate {
 public:
  explicit ListingAnswer(bool polling) : polling_(polling) {}
  std::string profileName() const override { return kProfile; }
  bool shouldFollowPollingFlow() const override { return polling_; }
  void setListingResponseString(const std::string& answer) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
    changed_.notify_all();
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so an answer that came before wait() was
    // called is not missed. After 60 s without one the result is nullopt, which compares unequal
    // to any text.
    if (!changed_.wait_for(lock, 60s, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }

 private:
  bool polling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
};

class DashboardListing : public indexdbtest::IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    // The resolver belongs to the class, not to one object, so it outlives this fixture until
    // TearDown clears it. Answering false for each account keeps the listing on the plain index
    // that makeIndex writes.
    LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
    drive_ = keys_->path("media/backup-disk");
    ASSERT_TRUE(platform::fileio::createDirectories(drive_, 0755));
    keys_->makeHome(kProfile);
    files_.setNuberoUserName("operation-user");
    files_.setDestinationDrive(drive_, false);
    // The requesting profile's sign-in names the account whose index is listed.
    signIn(kUser);
    // Working on a copy leaves files_ set to "operation-user" while the index folder is worked out
    // for kUser. The requests carry files_, so a listing that took the account from there would
    // miss the index made for kUser.
    NBSupportFileManager account = files_;
    account.setNuberoUserName(kUser);
    indexFolder_ = account.pathForApplicationFile(77);
  }
  void TearDown() override {
    // A query given up by its requester still runs on its own: it must end before the fixture's
    // folders and resolver go.
    for (int i = 0; i < 6000 && QarnListingController::runningListings() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above lasts at most 6000 x 10 ms = 60 s. EXPECT, unlike ASSERT, lets the next line
    // run even when a listing is still going, so the resolver is cleared in either case.
    EXPECT_EQ(QarnListingController::runningListings(), 0);
    LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
  }

  // An ASSERT that fails in here leaves only this helper: the calling test is marked as failed but
  // goes on, and its later expectations then run against an incomplete index.
  void makeIndex(const std::vector<std::string>& paths) {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(indexFolder_, kUser, true));
    Array records;
    for (const std::string& p : paths) records.push_back(indexRecord(p));
    ASSERT_TRUE(w.insertRecordIntoMainDB(records, indexFolder_ + "/", kUser, "Insert"));
  }
  // Takes the requester's route, which gives back plain text: the listing itself, or "ERROR" when
  // there is none. The long default wait lets a slow machine finish; the stuck-index test passes
  // its own short one.
  std::string request(const std::string& folder, bool polling, std::chrono::milliseconds wait = 60s) {
    QarnListingController::Request r;
    r.profileName = kProfile;
    r.folder = folder;
    r.pollingFlow = polling;
    r.supportFiles = files_;
    return QarnListingController::requestFolderListing(r, wait);
  }
  // Type and name of every item line; a line that is not one whole item counts as "broken".
  static std::vector<std::pair<std::string, std::string>> items(const std::string& answer) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : platform::text::split(answer, "\n")) {
      // Each item ends with a newline, so the split leaves one empty piece after the last item; an
      // empty answer gives no items at all.
      if (line.empty()) continue;
      Item item;
      // All four conditions are needed to catch a name that was not escaped. A raw "line\nfeed"
      // would be cut in two: the first piece lacks "/>" and the second lacks "<item ", so both
      // count as broken.
      const bool whole = platform::text::startsWith(line, "<item ") && platform::text::endsWith(line, "/>") &&
                         HVSYNCParser::ParseLineStr(line, item, 0) == HVSYNCParser::kParsed && item.fields.size() == 2;
      out.emplace_back(whole ? item.fields["type"] : "broken", whole ? item.fields["name"] : line);
    }
    return out;
  }


 public:
  // Public, like the members below, because the lambdas of the failure cases reach them through a
  // DashboardListing reference, and C++ does not let a derived test class use protected members
  // that way.
  void signIn(const std::string& user) {
    NBSupportFileManager profile;
    profile.setProfileName(kProfile);
    const std::string path = profile.pathForApplicationFile(52);
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0700));
    ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"Username", user}})));
  }
  std::string drive_, indexFolder_;
  NBSupportFileManager files_;
};

TEST_F(DashboardListing, FiveThousandHostileNamesComeBackWholeAndEscapedOnBothChannels) {
  // The entry that is not valid UTF-8 must stay last, since notUtf8 is taken from the back. There
  // are ten names and each tenth entry is a folder, so the folders all carry the first name (i =
  // 0, 10, 20).
  const std::vector<std::string> hostile = {"quote\" onclick=\"x", "<item type=\"d\" name=\"fake\">", "amp & &amp;",
                                            "apos ' here", "brackets ]] and ]", "cost $5: total", "line\nfeed",
                                            "tab\there", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "r\xe9sum\xe9 \xff"};
  const std::string notUtf8 = hostile.back();
  std::vector<std::string> paths;
  std::multiset<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 5000; ++i) {
    // The number makes each of the 5000 names unique, so a name that is lost, merged or sent twice
    // changes the compared sets.
    const std::string name = hostile[i % hostile.size()] + " " + std::to_string(i);
    // Every tenth entry is a folder (it exists through a file below it).
    if (i % 10 == 0) {
      paths.push_back("/Users/me/Documents/" + name + "/inside.txt");
      expected.insert({"d", name});
    } else {
      paths.push_back("/Users/me/Documents/" + name);
      expected.insert({"f", name});
    }
  }
  makeIndex(paths);

  // The doubled and trailing slashes here and the missing leading slash in the JSON request below
  // spell the same folder, so both channels must give the same entries.
  const std::string polling = request("/Users//me/Documents/", true);
  const auto lines = items(polling);
  using Items = std::multiset<std::pair<std::string, std::string>>;
  // A multiset leaves the order open but still counts duplicates.
  EXPECT_EQ(Items(lines.begin(), lines.end()), expected);
  // 500 of the names hold a line feed. Sent raw, they would raise the count to 5500, so exactly
  // 5000 shows that each was escaped.
  EXPECT_EQ(std::count(polling.begin(), polling.end(), '\n'), 5000);

  std::optional<Value> json = platform::json::parse(request("Users/me/Documents", false));
  ASSERT_TRUE(json && json->isArray());
  // JSON text cannot hold bytes that are not UTF-8: those names arrive, marked as replaced.
  std::multiset<std::pair<std::string, std::string>> objects, utf8Expected;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The names with the bytes E9
  // and FF are the ones expected to carry it: 5000 - 4500 = 500.
  std::size_t replaced = 0;
  for (const Value& o : json->asArray()) {
    if (o["name"].asString().find("\xef\xbf\xbd") != std::string::npos) ++replaced;
    else objects.insert({o["type"].asString(), o["name"].asString()});
  }
  for (const auto& e : expected) {
    // rfind with position 0 only tests whether the name starts with notUtf8; the number that
    // follows it does not matter.
    if (e.second.rfind(notUtf8, 0) != 0) utf8Expected.insert(e);
  }
  EXPECT_EQ(objects, utf8Expected);
  EXPECT_EQ(replaced, expected.size() - utf8Expected.size());
}

TEST_F(DashboardListing, TheTopAnEmptyFolderAndASingleFolderGiveTheirAnswers) {
  // No record exists for Reports itself; it must be derived from the path of q1.txt, just as Users
  // at the top is derived from both paths.
  makeIndex({"/Users/me/Documents/Reports/q1.txt", "/Users/me/Documents/a.txt"});
  struct Case {
    const char* folder;
    bool polling;
    std::string answer;
  } cases[] = {
      {"root", true, "<item type=\"d\" name=\"Users\"/>\n"},
      {"/Users/me/Documents/", true, "<item type=\"d\" name=\"Reports\"/>\n<item type=\"f\" name=\"a.txt\"/>\n"},
      {"/Users/me/Documents/", false, R"([{"name":"Reports","type":"d"},{"name":"a.txt","type":"f"}])"},
      {"/Users/me/Nothing", true, ""},
      {"/Users/me/Nothing", false, "[]"},
  };
  // A folder with nothing below it gives an empty text or "[]", never "ERROR", so the dashboard
  // can tell it from a failed listing.
  for (const Case& c : cases) EXPECT_EQ(request(c.folder, c.polling), c.answer) << c.folder << " " << c.polling;

  // As the dashboard asks: the destination drive comes from the profile's own file for the account.
  EXPECT_EQ(QarnListingController::answerDashboardRequest(kProfile, kUser, "root", true, 60s), "ERROR");
  NBSupportFileManager profileFiles;
  profileFiles.setProfileName(kProfile);
  profileFiles.setNuberoUserName(kUser);
  // The same request failed a few lines above; writing the drive path to this file is the only
  // change in between. The file ends with a newline, which must not become part of the path.
  ASSERT_TRUE(plomartest::writeWholeFile(profileFiles.pathForApplicationFile(7), drive_ + "\n"));
  EXPECT_EQ(QarnListingController::answerDashboardRequest(kProfile, kUser, "root", true, 60s),
            "<item type=\"d\" name=\"Users\"/>\n");
}

TEST_F(DashboardListing, AnIndexThatCannotBeReadAnswersHashesWhichTheRequesterTurnsIntoError) {
  struct Case {
    const char* what;
    std::function<void(DashboardListing&)> arrange;
  } cases[] = {
      {"no index on the destination", [](DashboardListing&) {}},
      {"the destination is not mounted", [](DashboardListing& t) { fs::remove_all(t.drive_); }},
      {"the index is not a database",
       [](DashboardListing& t) {
         // The file exists under the right name, so this case gets past a check for existence and
         // has to fail while the content is read.
         ASSERT_TRUE(plomartest::writeWholeFile(t.indexFolder_ + "/" + kUser + ".hvenc", std::string(8192, 'z')));
       }},
      {"a sign-in whose account name leaves the index folder",
       [](DashboardListing& t) { t.signIn("../../elsewhere"); }},
  };
  // The cases share one fixture and run in order, each on top of what the former left behind: once
  // the second has removed the drive, nothing puts its folders back through SetUp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    auto answer = std::make_shared<ListingAnswer>(true);
    auto controller = std::make_shared<QarnListingController>();
    controller->setDelegate(answer);
    controller->setSupportFileManager(files_);
    controller->setPathRoot("root");
    controller->startListing(true);
    EXPECT_EQ(answer->wait(), std::optional<std::string>("###"));
    EXPECT_EQ(request("root", true), "ERROR");
    // A listing must not create the index it fails to find. Only the first case can check this,
    // because the third writes a file at that very path.
    EXPECT_FALSE(fs::exists(indexFolder_ + "/" + kUser + ".hvenc") &&
                 std::string(c.what) == "no index on the destination");
    // media is the parent of the drive folder, so a file here would mean that the "../../" in the
    // account name had led out of the destination.
    EXPECT_FALSE(fs::exists(keys_->path("media/elsewhere.hvenc")));
  }
}

TEST_F(DashboardListing, TheRequesterGivesUpOnAStuckIndex) {
  makeIndex({"/Users/me/a.txt"});
  // Another connection holds the index: every read of the listing waits on it, seconds at a time.
  SQLConnection holder(indexFolder_ + "/" + kUser + ".hvenc");
  ASSERT_TRUE(holder.open());
  ASSERT_TRUE(holder.executeStatements("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"));
  // WHERE 0 matches no row: a write statement runs inside the exclusive transaction while the
  // content stays as it was.
  ASSERT_TRUE(holder.executeUpdate("DELETE FROM hvfile WHERE 0"));
  QarnListingController::Request r;
  r.profileName = kProfile;
  r.folder = "root";
  r.supportFiles = files_;
  // The two calls show the two layers: the wait reports a timeout as nullopt, and the request
  // turns that into the text "ERROR". Both leave a listing running behind them.
  EXPECT_EQ(QarnListingController::waitForFolderListing(r, 100ms), std::nullopt);
  EXPECT_EQ(QarnListingController::requestFolderListing(r, 100ms), "ERROR");
  holder.executeStatements("COMMIT;");
  // With locking_mode=EXCLUSIVE a COMMIT does not give the file locks back; closing the connection
  // does. Without it the two abandoned listings would still be blocked when TearDown waits for
  // them.
  holder.close();
}

TEST(RemoveLeadTrailSlash, DoubledSlashesCollapseAndOneSlashGoesAtEachEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Users//me/Documents/", "Users/me/Documents"}, {"a", "a"}, {"//", ""}, {"/a/b//", "a/b"}, {"", ""},
      {"a///b////c", "a/b/c"}, {"/a" + std::string(2000000, '/') + "b/", "a/b"}};
  // The shortened input keeps a failure of the two-million-slash case readable. That case also
  // makes a collapse that rescans the text for each slash show up as a very slow test.
  for (const auto& [in, out] : cases) EXPECT_EQ(QarnListingController::removeLeadTrailSlash(in), out) << in.substr(0, 40);
}

}  // namespace

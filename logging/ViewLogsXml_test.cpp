/*
 * Runs the day-file writers against a temporary home with the clock pinned to 7 March 2026,
 * 14:05:09, so that file names and times can be compared as fixed strings. Most tests write
 * through one or both forms, read the day back through the strict reader and compare the records,
 * or look at the raw bytes where the layout matters. The later tests feed LogParseOperation and
 * listDayText hand-written texts, good and broken. sampleRecord uses the home that the fixture's
 * SetUp stores in gHome, so it belongs in fixture tests.
 */
#include "logging/ViewLogsXml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "logging/LogNode.h"
#include "logging/LogParseOperation.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

// Readable failure messages.
void PrintTo(const LogNode& n, std::ostream* os) {
  *os << "{uname=" << n.uname() << " status=" << n.status() << " duration=" << n.duration()
      << " content=" << n.content() << " lpath=" << n.lpath() << " datetime=" << n.datetime()
      << " files=" << n.files() << " filesinsync=" << n.filesinsync() << " optype=" << n.optype()
      << " logfile=" << n.logfile() << " logname=" << n.logname() << " size=" << n.size() << " alert=" << n.alert()
      << " mpc=" << n.mpc() << " backedupfiles=" << n.backedupfiles() << "}";
}

namespace {

using plomartest::localTime;

// Details files live in the user's home (made by the fixture), so readers keep their paths.
std::string gHome;

// The name goes into CDATA values (content, lpath) and into escaped ones (logfile, alert), so one
// awkward name tries both ways of writing. datetime, logname and mpc are left unset: the first two
// are set by the writer, the last is optional.
LogNode sampleRecord(const std::string& name) {
  LogNode n;
  n.setUname("anna");
  n.setStatus("Success");
  n.setDuration("00:01:05");
  // The "]]>" makes each sample record need a split CDATA section, whatever name the test picks.
  n.setContent("Backup of " + name + "!!!line two with ]]> inside");
  n.setLpath(name + "_03072026140509.txt");
  n.setFiles("12");
  n.setFilesinsync("3");
  n.setOptype("1");
  n.setLogfile(gHome + "/details " + name + ".txt");
  n.setSize("4096");
  n.setAlert("error in <" + name + "> & more");
  n.setBackedupfiles("15");
  return n;
}

// What the reader gets back: the writer's own datetime and logname, the rest as given.
LogNode asWritten(LogNode n, const std::string& logname) {
  // The pinned time in kDateTimePattern, month first.
  n.setDatetime("03-07-2026 14:05:09");
  n.setLogname(logname);
  return n;
}

class ViewLogsXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinned before dayFilePath is called below, because the file name is taken from the current
    // time as well.
    platform::Clock::setNowForTesting([] { return localTime(2026, 3, 7, 14, 5, 9); });
    gHome = table_.makeHome("anna");
    folder_ = ViewLogsXml::folderInSessionLogs(table_.path("home/anna/logs"));
    day_ = ViewLogsXml::dayFilePath(folder_, false);
  }
  // Clears the pinned time, so it does not carry over into tests outside this fixture.
  void TearDown() override { platform::Clock::setNowForTesting({}); }

  static std::string read(const std::string& path) { return plomartest::readWholeFile(path); }
  std::vector<std::string> asideFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find(".unreadable-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  plomartest::TempKeyTable table_;
  std::string folder_;
  std::string day_;
};

// Each text is put into a "content" element in both ways and must come back the same through the
// reader. The exception is the last case, where the stray 0xFF and the control character 0x01 each
// come back as U+FFFD.
TEST(ViewLogsXmlText, EscapedTextAndCDataSectionsReadBackAsTheirText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a & <b> c", "a & <b> c"},
      {"line\r\nnext\r", "line\r\nnext\r"},
      {"x]]>y]]>", "x]]>y]]>"},
      {std::string("bad \xFF byte\x01", 11), "bad \xEF\xBF\xBD byte\xEF\xBF\xBD"},
  };
  for (const auto& [text, back] : cases) {
    for (const bool cdata : {false, true}) {
      const std::string value = cdata ? ViewLogsXml::cdataSection(text) : ViewLogsXml::escapedText(text);
      LogParseOperation parsed("<records><record><content>" + value + "</content></record></records>", nullptr);
      ASSERT_TRUE(parsed.parsedData()) << value;
      ASSERT_EQ(parsed.parsedData()->size(), 1u) << value;
      EXPECT_EQ((*parsed.parsedData())[0].content(), back) << value;
    }
  }
}

TEST_F(ViewLogsXmlTest, DayFileNames) {
  EXPECT_EQ(day_, table_.path("home/anna/logs/LOGXML/03-07-2026.xml"));
  EXPECT_EQ(ViewLogsXml::dayFilePath(folder_, true), table_.path("home/anna/logs/LOGXML/03-07-2026_cdp.xml"));
}

// Names with XML metacharacters, "]]>" inside a CDATA value and control characters never make
// a day unreadable, in either form.
TEST_F(ViewLogsXmlTest, BothFormsParseBackRecordForRecord) {
  LogNode first = sampleRecord("a&b<c>.txt");
  // The name holds a literal "&amp;", which must come back as these five characters and not as a
  // single "&".
  LogNode second = sampleRecord("x]]>y&amp;.txt");
  second.setMpc("Anna's <Mac> & co");
  second.setAlert(std::string("bell \x07 and \x1b escape, cr\r"));
  LogNode third = sampleRecord("third");
  third.setStatus("Failure");

  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, first, false));
  // The text form sits between two document writes, so it has to find the closing tag libxml
  // wrote, and the third write has to load a file that the text form has extended.
  ASSERT_TRUE(ViewLogsXml::appendRecordText(day_, second));
  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, third, false));

  const auto records = ViewLogsXml::readDayFile(day_);
  ASSERT_TRUE(records.has_value());
  LogNode secondBack = asWritten(second, "03-07-2026");
  // The two control characters are replaced, but the carriage return at the end is kept, as
  // escapedText writes it as a reference.
  secondBack.setAlert("bell \xEF\xBF\xBD and \xEF\xBF\xBD escape, cr\r");
  const std::vector<LogNode> expected = {asWritten(first, "03-07-2026"), secondBack, asWritten(third, "03-07-2026")};
  EXPECT_EQ(*records, expected);
}

TEST_F(ViewLogsXmlTest, TextFormFirstThenDocumentForm) {
  const LogNode a = sampleRecord("one"), b = sampleRecord("two"), c = sampleRecord("three");
  ASSERT_TRUE(ViewLogsXml::appendRecordText(day_, a));
  ASSERT_TRUE(ViewLogsXml::appendRecordText(day_, b));
  const std::string text = read(day_);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the given string.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<records>\n    <record>\n        <uname>anna</uname>", 0), 0u);
  // The line of eight blanks before the closing tag belongs to the text form and is part of the
  // expected layout.
  EXPECT_TRUE(text.ends_with("    </record>\n        \n</records>"));
  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, c, false));
  const std::string doc = read(day_);
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<records>\n", 0), 0u);
  // Twelve is the length of "\n</records>\n". The line of blanks is gone, which shows that the
  // document write laid out the whole file anew and did not just add to it.
  EXPECT_EQ(doc.substr(doc.size() - 12), "\n</records>\n");
  const auto records = ViewLogsXml::readDayFile(day_);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].lpath(), "one_03072026140509.txt");
  EXPECT_EQ((*records)[2].lpath(), "three_03072026140509.txt");
}

TEST_F(ViewLogsXmlTest, DocumentLayoutAndElementOrder) {
  LogNode n = sampleRecord("f");
  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, n, false));
  std::string doc = read(day_);
  EXPECT_EQ(doc.find("<mpc>"), std::string::npos);  // written only when known
  const char* order[] = {"<uname>", "<status>", "<duration>", "<content><![CDATA[", "<lpath><![CDATA[",
                         "<datetime>03-07-2026 14:05:09<", "<files>", "<filesinsync>", "<optype>", "<logfile>",
                         "<logname>03-07-2026<", "<size>", "<alert>error in &lt;f&gt; &amp; more<",
                         "<backedupfiles>"};
  // Each search starts where the previous element was found, so an element in the wrong place is
  // not found and the test fails on its name.
  std::size_t at = 0;
  for (const char* element : order) {
    const std::size_t next = doc.find(element, at);
    ASSERT_NE(next, std::string::npos) << element;
    at = next;
  }
  EXPECT_NE(doc.find("\n    <uname>"), std::string::npos);  // children indented under the record

  n.setMpc("Mac");
  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, n, false));
  doc = read(day_);
  // The file now holds two records and only the second has an "mpc". rfind picks the second
  // record's neighbours, so the two checks place "mpc" after its "alert" and before its
  // "backedupfiles".
  EXPECT_LT(doc.find("<mpc>Mac</mpc>"), doc.rfind("<backedupfiles>"));
  EXPECT_GT(doc.find("<mpc>Mac</mpc>"), doc.rfind("<alert>"));
}

TEST_F(ViewLogsXmlTest, ContinuousProtectionFileHoldsTheLatestRecordOnly) {
  const std::string cdp = ViewLogsXml::dayFilePath(folder_, true);
  ASSERT_TRUE(ViewLogsXml::writeRecord(cdp, sampleRecord("old"), true));
  ASSERT_TRUE(ViewLogsXml::writeRecord(cdp, sampleRecord("new"), true));
  const auto records = ViewLogsXml::readDayFile(cdp);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().lpath(), "new_03072026140509.txt");
  EXPECT_EQ(records->front().logname(), "03-07-2026_cdp");
  // Replacing a readable file is the normal course here and leaves no copy behind.
  EXPECT_TRUE(asideFiles().empty());

  // Two unclosed tags are enough for the strict parse to refuse the file. It is then renamed aside
  // before the replacement, and the new file holds the new record alone.
  ASSERT_TRUE(platform::fileio::atomicWrite(cdp, "<records><record>"));
  ASSERT_TRUE(ViewLogsXml::writeRecord(cdp, sampleRecord("after"), true));
  ASSERT_EQ(asideFiles().size(), 1u);
  EXPECT_EQ(ViewLogsXml::readDayFile(cdp)->size(), 1u);
}

// A day file that cannot be read is renamed aside with its bytes intact; the day goes on in a
// new file, holding what could be repaired and the new record.
TEST_F(ViewLogsXmlTest, UnreadableDayFilesAreKeptAside) {
  struct Case {
    const char* name;
    std::string bytes;
    // How many records the document form is expected to save from the bytes; the text form saves
    // none.
    std::size_t repairedRecords;
  };
  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, sampleRecord("kept"), false));
  const std::string good = read(day_);
  const std::vector<Case> cases = {
      {"garbage", "not xml at all \x01", 0},
      {"empty", "", 0},
      {"truncated", good.substr(0, good.size() - 30), 1},
      {"other root", "<?xml version=\"1.0\"?><other><record><uname>x</uname></record></other>", 0},
  };
  for (bool textForm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (textForm ? " text" : " document"));
      // Each case starts with an empty folder, since the count of files kept aside below must
      // cover this case only.
      platform::fileio::removeAll(folder_);
      ASSERT_TRUE(platform::fileio::createDirectories(folder_));
      ASSERT_TRUE(platform::fileio::atomicWrite(day_, c.bytes));
      const LogNode fresh = sampleRecord("fresh");
      ASSERT_TRUE(textForm ? ViewLogsXml::appendRecordText(day_, fresh) : ViewLogsXml::writeRecord(day_, fresh, false));
      const std::vector<std::string> aside = asideFiles();
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read(folder_ + "/" + aside[0]), c.bytes);
      const auto records = ViewLogsXml::readDayFile(day_);
      ASSERT_TRUE(records.has_value());
      const std::size_t repaired = textForm ? 0 : c.repairedRecords;
      ASSERT_EQ(records->size(), repaired + 1);
      // The new record comes last, after anything that was repaired.
      EXPECT_EQ(records->back().lpath(), "fresh_03072026140509.txt");
    }
  }
}

TEST_F(ViewLogsXmlTest, ReadableSelfClosedRootTakesTextRecords) {
  ASSERT_TRUE(platform::fileio::createDirectories(folder_));
  ASSERT_TRUE(platform::fileio::atomicWrite(day_, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<records/>\n"));
  // There is no closing tag to cut here, so appendRecordText hands over to writeDocumentLocked
  // while it holds the lock. If that function took the lock again, this call would not return.
  ASSERT_TRUE(ViewLogsXml::appendRecordText(day_, sampleRecord("a")));
  EXPECT_TRUE(asideFiles().empty());
  const auto records = ViewLogsXml::readDayFile(day_);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 1u);
}

TEST_F(ViewLogsXmlTest, FolderAndFileAreSharedWithTheUsersPrograms) {
  ASSERT_TRUE(ViewLogsXml::writeRecord(day_, sampleRecord("a"), false));
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so they must be clear too. The group's write bit
  // is the one at risk: under a umask of 022 a plain create would leave 0750 for the folder and
  // 0640 for the file.
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(::stat(day_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(ViewLogsXmlTest, ConcurrentWritersOfOneDayLoseNothing) {
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const LogNode n = sampleRecord("t" + std::to_string(t) + "-" + std::to_string(i));
        // Each thread alternates between the two forms, and neighbouring threads start with
        // different ones, so text appends and document rewrites of one file meet all the time.
        if ((t + i) % 2) {
          ViewLogsXml::appendRecordText(day_, n);
        } else {
          ViewLogsXml::writeRecord(day_, n, false);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto records = ViewLogsXml::readDayFile(day_);
  ASSERT_TRUE(records.has_value());
  // Four threads with 15 records each make 60. If two writers read the same state of the file, the
  // later rename would drop the other's record and the count would be lower. The results of the
  // writes are not checked in the threads, so a failed write shows up here as well.
  EXPECT_EQ(records->size(), 4u * kPerThread);
}

// ---- the reader ----

TEST(LogParseOperationTest, RecordsInOrderAndAnyErrorGivesNone) {
  // The root is left open on purpose: the tests below close it for the good input and add an
  // unfinished record for the truncated one.
  const std::string two =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><records>"
      "<record><uname>a</uname><Status>Success</Status><description>d</description><hash>h</hash>"
      "<lpath><![CDATA[a & <b>.txt]]></lpath><content> spaced &amp; </content></record>"
      "<record><uname>b</uname><OPTYPE>7</OPTYPE></record>";
  LogParseOperation ok(two + "</records>", nullptr);
  ASSERT_TRUE(ok.parsedData().has_value());
  ASSERT_EQ(ok.parsedData()->size(), 2u);
  const LogNode& a = (*ok.parsedData())[0];
  EXPECT_EQ(a.uname(), "a");
  EXPECT_EQ(a.status(), "Success");  // names compared in lower case
  EXPECT_EQ(a.lpath(), "a & <b>.txt");
  EXPECT_EQ(a.content(), " spaced & ");  // white space kept
  EXPECT_EQ((*ok.parsedData())[1].optype(), "7");
  EXPECT_EQ(ok.xmlData(), two + "</records>");

  LogParseOperation truncated(two + "<record><uname>c</uname>", nullptr);
  // The two complete records ahead of the break are not handed out either; the result is none, not
  // a part.
  EXPECT_FALSE(truncated.parsedData().has_value());
  // An empty text, an unclosed root, an undeclared entity and a document type with an external
  // entity are all refused as a whole.
  for (const char* bad : {"", "<records>", "<records><record>&undefined;</record></records>",
                          "<!DOCTYPE records [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><records><record>"
                          "<uname>&x;</uname></record></records>"}) {
    EXPECT_FALSE(LogParseOperation(bad, nullptr).parsedData().has_value()) << bad;
  }
  // An empty root is a valid day without records. The writers depend on this difference: such a
  // file is extended, not moved aside.
  LogParseOperation empty("<records/>", nullptr);
  ASSERT_TRUE(empty.parsedData().has_value());
  EXPECT_TRUE(empty.parsedData()->empty());
}

TEST(LogParseOperationTest, LogFilePathsOutsideHomesAreTakenFromTheReadersHome) {
  plomartest::TempKeyTable table;
  const std::string anna = table.makeHome("anna");
  const std::string existing = table.path("exists.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(existing, "x"));
  // The home of the process that runs the test, which is where the reader looks, and not the home
  // made for "anna".
  const std::string home = platform::hostpaths::processHome();
  const std::pair<std::string, std::string> cases[] = {
      {"/Library/Logs/x.txt", home + "/Library/Logs/x.txt"},
      {"/Users/bob/gone.txt", "/Users/bob/gone.txt"},
      {anna + "/gone.txt", anna + "/gone.txt"},
      {existing, existing},
      {"", ""},
  };
  for (const auto& [written, read] : cases) {
    const std::string xml = "<records><record><logfile>" + written + "</logfile></record></records>";
    LogParseOperation p(xml, nullptr);
    ASSERT_TRUE(p.parsedData().has_value());
    EXPECT_EQ(p.parsedData()->front().logfile(), read) << written;
  }
}

TEST(LogNodeTest, OperationNames) {
  EXPECT_EQ(LogNode::getOpName(1), "Backup");
  EXPECT_EQ(LogNode::getOpName(2), "Scheduled Backup");
  EXPECT_EQ(LogNode::getOpName(9), "PutBack");
  EXPECT_EQ(LogNode::getOpName(16), "Local Delete");
  // 0 and 17 lie just outside the numbers that have a name, and the lookup must give nothing for
  // them.
  EXPECT_FALSE(LogNode::getOpName(0));
  EXPECT_FALSE(LogNode::getOpName(17));
  EXPECT_EQ(LogNode(), LogNode());
  EXPECT_TRUE(LogNode().mpc().empty());
}

}  // namespace

TEST(ViewLogsXmlListTest, ADayWithBadRecordsListsEveryRecordThatParsesAndKeepsTheOthersText) {
  const std::string good1 = "<record><uname>a</uname><optype>1</optype><status>Success</status></record>";
  const std::string good2 = "<record><uname>c</uname><optype>3</optype><lpath><![CDATA[x & <y>]]></lpath></record>";
  // Breaks the XML twice, with a bare "&" and with an "<err>" that is never closed, yet it has its
  // own "</record>", so the text to keep ends exactly there.
  const std::string ampersand = "<record><uname>b</uname><status>Failed: Tom & Jerry <err></status></record>";
  const std::string unclosed = "<record><uname>d</uname>";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> unames;
    std::vector<std::string> unreadable;
    bool whole;
  };
  const std::string head = std::string(ViewLogsXml::kDeclaration) + "\n<records>\n";
  const Case cases[] = {
      {"well-formed", head + good1 + good2 + "</records>\n", {"a", "c"}, {}, true},
      {"unescaped text in the middle", head + good1 + "\n" + ampersand + "\n" + good2 + "\n</records>\n", {"a", "c"},
       {ampersand}, false},
      {"cut off in a record", head + good1 + good2 + unclosed, {"a", "c"}, {unclosed}, false},
      {"missing closing tag before the next record", head + unclosed + good1 + "</records>", {"a"}, {unclosed}, false},
      {"no records at all", "not xml", {}, {}, false},
  };
  for (const Case& c : cases) {
    const ViewLogsXml::DayFileContent day = ViewLogsXml::listDayText(c.text);
    std::vector<std::string> unames;
    for (const LogNode& n : day.records) unames.push_back(n.uname());
    EXPECT_EQ(unames, c.unames) << c.what;
    EXPECT_EQ(day.unreadable, c.unreadable) << c.what;
    EXPECT_EQ(day.whole, c.whole) << c.what;
  }
  // A good record next to a bad one is parsed on its own, and its CDATA value must come back
  // decoded, just as in a day that parses as a whole.
  EXPECT_EQ(ViewLogsXml::listDayText(head + good2 + ampersand + "</records>").records.front().lpath(), "x & <y>");
  EXPECT_FALSE(ViewLogsXml::listDayFile("/nonexistent/01-01-2026.xml").has_value());
}

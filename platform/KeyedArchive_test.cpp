/*
 * Exercises the keyed-archive encoder and decoder together and apart. Round trips use one rich
 * sample value; the decoder alone is fed XML archives put together by small string helpers, which
 * can express graphs the encoder would not write, such as cycles, shared objects and bad
 * references. Further tests cover the size budget, running out of memory in a child process,
 * random damage, files, and an exchange with an external plist tool. Refusals are expected as
 * empty optionals, in some tests with the matching trace line.
 */
#include "platform/KeyedArchive.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/FileIO.h"
#include "platform/Trace.h"
#include "testing/TestSupport.h"

using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;
namespace archive = platform::archive;
namespace plist = platform::plist;

// Handed to the programs started with posix_spawn(), so that they inherit this process's
// environment.
extern char** environ;

namespace {

// "Item" has an extra ancestor so that the order of the "$classes" chain can be checked; with
// "NSObject" alone, a chain built from the default would look the same.
const std::vector<archive::ClassInfo> kClasses = {{"BackupSet", {"NSObject"}}, {"Item", {"Base", "NSObject"}}};

// A dictionary with a text under kClassNameKey is what the encoder takes for a record.
Value item(const std::string& path, std::int64_t size) {
  return Value::dictionary({{archive::kClassNameKey, "Item"}, {"path", path}, {"size", size}});
}

// Mixes the kinds of value an archive treats differently: inline numbers, a null, a field name
// starting with "$", records inside an array and inside a dictionary, and empty containers. The
// layout test relies on some details, such as the number 5 being the third element of "items", so
// change both together.
Value backupSet() {
  return Value::dictionary({
      {archive::kClassNameKey, "BackupSet"},
      {"name", "Documents"},
      {"count", 3},
      {"ratio", 0.75},
      {"enabled", true},
      {"created", Date::fromReferenceDate(700000000.5)},
      {"blob", Data{1, 2, 3}},
      {"nothing", Value()},
      {"$odd", "dollar field"},
      {"items", Value::array({item("/a", 10), "text", 5, false, Date::fromReferenceDate(-5),
                              Value::dictionary({{"k", Value::array({1, 2.5})}}), Value::array({}), Value()})},
      {"options", Value::dictionary({{"x", item("/b", 20)}, {"empty", Value::dictionary()}})},
  });
}

// Three root entries: a record and a text stored by reference, and a number stored inline.
Dictionary sampleTop() { return Dictionary{{"root", backupSet()}, {"version", 3}, {"label", "L"}}; }

// The XML spelling of a reference: uid(3) stands for object 3.
std::string uid(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }

// An XML archive from object fragments ("$null" is put first) and the inside of "$top".
std::string archiveXml(const std::vector<std::string>& objects, const std::string& top = "<key>root</key>" + uid(1)) {
  // Since "$null" takes index 0, the first fragment is object 1, the second object 2 and so on;
  // the uid() arguments in the tests count on that. Fragments are inserted as raw XML without
  // escaping. By default the only root entry points at object 1.
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>$archiver</key><string>NSKeyedArchiver</string><key>$objects</key><array><string>$null</string>";
  for (const auto& o : objects) x += o;
  x += "</array><key>$top</key><dict>" + top + "</dict><key>$version</key><integer>100000</integer></dict></plist>";
  return x;
}

// A class entry as an array or record refers to it through "$class", with "NSObject" as the only
// ancestor.
std::string classObject(const std::string& name) {
  return "<dict><key>$classname</key><string>" + name + "</string><key>$classes</key><array><string>" + name +
         "</string><string>NSObject</string></array></dict>";
}

// Both arguments are object indexes and are not checked, which lets tests build references that
// lead nowhere or back to the array itself.
std::string arrayObject(const std::vector<int>& refs, int classUid) {
  std::string x = "<dict><key>NS.objects</key><array>";
  for (int r : refs) x += uid(r);
  return x + "</array><key>$class</key>" + uid(classUid) + "</dict>";
}

TEST(KeyedArchive, RecordsRoundTripInBothFormats) {
  for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
    auto bytes = archive::encode(sampleTop(), kClasses, format);
    ASSERT_TRUE(bytes);
    // Both record classes have to be allowed, as "Item" records are nested in the "BackupSet".
    auto back = archive::decode(*bytes, {"BackupSet", "Item"});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sampleTop());
  }
  // Arrays, texts and dates need neither a class list for writing nor an allow list for reading.
  auto single = archive::encodeRoot("root", Value::array({"a", Date::fromReferenceDate(1)}));
  ASSERT_TRUE(single);
  auto back = archive::decode(*single);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["root"], Value::array({"a", Date::fromReferenceDate(1)}));
}

TEST(KeyedArchive, ObjectGraphHasTheArchiveLayout) {
  auto bytes = archive::encode(sampleTop(), kClasses, plist::Format::Binary);
  ASSERT_TRUE(bytes);
  // Reads the archive as an ordinary property list, so the raw layout is visible and each
  // reference appears as a dictionary with "CF$UID".
  auto graph = plist::parse(*bytes);
  ASSERT_TRUE(graph);
  EXPECT_EQ((*graph)["$archiver"].asString(), "NSKeyedArchiver");
  EXPECT_EQ((*graph)["$version"].asInt(), 100000);
  const Value& objects = (*graph)["$objects"];
  EXPECT_EQ(objects.at(0).asString(), "$null");
  EXPECT_EQ((*graph)["$top"]["version"], Value(3));  // scalars of the root coder stay inline
  // The default of -1 turns a missing reference into a failure of the next check, which must stop
  // the test because the number is used as an index below.
  const std::int64_t rootUid = (*graph)["$top"]["root"]["CF$UID"].asInt(-1);
  ASSERT_GT(rootUid, 0);

  const Value& record = objects.at(static_cast<std::size_t>(rootUid));
  EXPECT_EQ(record["count"], Value(3));  // encodeInt-style fields are inline
  EXPECT_EQ(record["enabled"], Value(true));
  // A null field is a reference to "$null", not a missing key.
  EXPECT_EQ(record["nothing"]["CF$UID"], Value(0));
  // The field "$odd" is stored with a second "$", since names with a single one belong to the
  // archive itself.
  EXPECT_TRUE(record.contains("$$odd"));
  EXPECT_FALSE(record.contains("$odd"));
  const Value& cls = objects.at(static_cast<std::size_t>(record["$class"]["CF$UID"].asInt()));
  EXPECT_EQ(cls["$classname"].asString(), "BackupSet");
  EXPECT_EQ(cls["$classes"], Value::array({"BackupSet", "NSObject"}));

  const Value& items = objects.at(static_cast<std::size_t>(record["items"]["CF$UID"].asInt()));
  // Two references are followed here: from the record to its array object, then from the third
  // element of that array to the number's own object.
  const Value& third = objects.at(static_cast<std::size_t>(items["NS.objects"].at(2)["CF$UID"].asInt()));
  EXPECT_EQ(third, Value(5));  // numbers inside collections are objects of their own

  // Counts class objects by name. The sample has two "Item" records, three arrays and two dates,
  // yet each class may be written only once.
  std::map<std::string, int> classCount;
  for (const auto& o : objects.asArray()) {
    if (o.contains("$classname")) ++classCount[o["$classname"].asString()];
    if (o["$classname"].asString() == "Item") {
      EXPECT_EQ(o["$classes"], Value::array({"Item", "Base", "NSObject"}));
    }
  }
  for (const char* name : {"BackupSet", "Item", "NSArray", "NSDictionary", "NSDate"})
    EXPECT_EQ(classCount[name], 1) << name;
}

TEST(KeyedArchive, ClassesOutsideTheAllowListFailTheDecode) {
  auto bytes = archive::encode(sampleTop(), kClasses);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(archive::decode(*bytes));
  // Allowing the outer class is not enough. The refusal of a nested record fails the whole decode
  // instead of leaving that record out.
  EXPECT_FALSE(archive::decode(*bytes, {"BackupSet"}));  // the nested Item is refused
  EXPECT_FALSE(archive::decode(*bytes, {"Item"}));
  EXPECT_TRUE(archive::decode(*bytes, {"BackupSet", "Item"}));
  auto plain = archive::encodeRoot("root", Value::dictionary({{"d", Date::fromReferenceDate(0)}}));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(archive::decode(*plain));  // standard classes need no permission
}

TEST(KeyedArchive, DecodesTheForeignSpellings) {
  const std::string x = archiveXml(
      {
          // 1: NSMutableDictionary {"s": 3, "a": 5, "d": 7, "n": 9, "b": 10, "z": 0, "again": 3}
          "<dict><key>NS.keys</key><array>" + uid(2) + uid(4) + uid(6) + uid(8) + uid(11) + uid(12) + uid(13) +
              "</array><key>NS.objects</key><array>" + uid(3) + uid(5) + uid(7) + uid(9) + uid(10) + uid(0) +
              uid(3) + "</array><key>$class</key>" + uid(14) + "</dict>",
          "<string>s</string>",                                                                           // 2
          "<dict><key>NS.string</key><string>mutable</string><key>$class</key>" + uid(15) + "</dict>",    // 3
          "<string>a</string>",                                                                           // 4
          "<dict><key>NS.objects</key><array>" + uid(17) + "</array><key>$class</key>" + uid(16) + "</dict>",  // 5
          "<string>d</string>",                                                                           // 6
          "<dict><key>NS.time</key><real>10.5</real><key>$class</key>" + uid(18) + "</dict>",            // 7
          "<string>n</string>",                                                                           // 8
          "<dict><key>$class</key>" + uid(19) + "</dict>",                                                // 9
          "<dict><key>NS.data</key><data>AQI=</data><key>$class</key>" + uid(20) + "</dict>",             // 10
          "<string>b</string>",                                                                           // 11
          "<string>z</string>",                                                                           // 12
          "<string>again</string>",                                                                       // 13
          classObject("NSMutableDictionary"),                                                             // 14
          classObject("NSMutableString"),                                                                 // 15
          classObject("NSMutableArray"),                                                                  // 16
          "<integer>-4</integer>",                                                                        // 17
          classObject("NSDate"),                                                                          // 18
          classObject("NSNull"),                                                                          // 19
          classObject("NSMutableData"),                                                                   // 20
      },
      "<key>root</key>" + uid(1) + "<key>flag</key><true/><key>count</key><integer>7</integer>");
  // Object 3 is used for both "s" and "again". Such sharing is no cycle, so the text has to appear
  // in both places. The key "z" refers to UID 0 and becomes a null value.
  auto top = archive::decode(x);
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["flag"], Value(true));
  EXPECT_EQ((*top)["count"], Value(7));
  EXPECT_EQ((*top)["root"], Value::dictionary({{"s", "mutable"},
                                               {"a", Value::array({-4})},
                                               {"d", Date::fromReferenceDate(10.5)},
                                               {"n", Value()},
                                               {"b", Data{1, 2}},
                                               {"z", Value()},
                                               {"again", "mutable"}}));
}

TEST(KeyedArchive, HostileGraphsGiveNothing) {
  const std::string arrayClass = classObject("NSArray");
  const std::string cases[] = {
      "",
      "garbage",
      archiveXml({}, "<key>root</key>" + uid(1)),                       // past the end
      archiveXml({"<string>x</string>"}, "<key>root</key>" + uid(99)),  // past the end
      archiveXml({arrayObject({1}, 2), arrayClass}),                    // contains itself
      archiveXml({arrayObject({3}, 2), arrayClass, arrayObject({1}, 2)}),  // a longer cycle
      archiveXml({arrayObject({5}, 2), arrayClass}),                    // element past the end
      archiveXml({arrayObject({}, 0)}),                                 // class UID 0
      archiveXml({arrayObject({}, 1)}),                                 // its own class
      archiveXml({arrayObject({}, 2), "<string>NSArray</string>"}),     // class not a class object
      archiveXml({"<dict><key>NS.objects</key><array/></dict>"}),       // no class
      archiveXml({"<dict><key>NS.objects</key><string>x</string><key>$class</key>" + uid(2) + "</dict>", arrayClass}),
      archiveXml({"<dict><key>NS.keys</key><array>" + uid(2) + "</array><key>NS.objects</key><array/><key>$class</key>" +
                      uid(3) + "</dict>",
                  "<string>k</string>", classObject("NSDictionary")}),  // keys and objects differ in number
      archiveXml({"<dict><key>NS.keys</key><array>" + uid(2) + "</array><key>NS.objects</key><array>" + uid(2) +
                      "</array><key>$class</key>" + uid(3) + "</dict>",
                  "<integer>1</integer>", classObject("NSDictionary")}),  // a key that is not text
      archiveXml({"<dict><key>$class</key>" + uid(2) + "</dict>", classObject("NSDate")}),  // no NS.time
      archiveXml({"<dict><key>$class</key>" + uid(2) + "</dict>", classObject("NSString")}),
      archiveXml({"<dict><key>$class</key>" + uid(2) + "</dict>", classObject("Unknown")}),
      archiveXml({"<array/>"}),
      archiveXml({"<string>x</string>"}, "<key>root</key><array/>"),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$top</key><dict/></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$objects</key><array/><key>$top</key>"
      "<array/></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$archiver</key><string>Other</string>"
      "<key>$objects</key><array/><key>$top</key><dict/></dict></plist>",
  };
  // The archive itself is the failure message, which shows the case that was wrongly accepted.
  for (const auto& bytes : cases) EXPECT_FALSE(archive::decode(bytes)) << bytes;
  // The same helpers with correct references do decode, so the refusals above come from the damage
  // in each case and not from the way the archives are put together.
  EXPECT_TRUE(archive::decode(archiveXml({arrayObject({}, 2), arrayClass})));
}

TEST(KeyedArchive, DeepAndExplodingGraphsAreRefused) {
  // Builds n arrays, each holding only the next, and the last one empty. chain(3) gives 1 -> 2 ->
  // 3, with the class object as number 4.
  auto chain = [](int n) {
    std::vector<std::string> objects;
    for (int i = 1; i <= n; ++i) {
      objects.push_back(arrayObject(i < n ? std::vector<int>{i + 1} : std::vector<int>{}, n + 1));
    }
    objects.push_back(classObject("NSArray"));
    return archiveXml(objects);
  };
  EXPECT_TRUE(archive::decode(chain(300)));
  // Nothing repeats in this chain, so the cycle check cannot stop it; the depth limit has to,
  // before the recursion uses up the stack.
  EXPECT_FALSE(archive::decode(chain(2000)));

  // Each level refers twice to the next: 2^40 values once expanded.
  std::vector<std::string> dag;
  // 40 levels stay well within the depth limit and contain no cycle, and the file holds only 41
  // objects besides "$null". The count of what has been built is what must end this decode.
  const int levels = 40;
  for (int i = 1; i <= levels; ++i)
    dag.push_back(arrayObject(i < levels ? std::vector<int>{i + 1, i + 1} : std::vector<int>{}, levels + 1));
  dag.push_back(classObject("NSArray"));
  EXPECT_FALSE(archive::decode(archiveXml(dag)));
}

// Collects the trace lines written while it lives.
struct TraceLines {
  std::vector<std::string> lines;
  // The sink keeps a pointer to this object, so it must not be copied or moved while it is
  // collecting.
  TraceLines() {
    platform::setTraceSink([this](platform::TraceKind, const std::string& m, bool) { lines.push_back(m); });
  }
  // Removes the sink instead of restoring an earlier one, so two collectors should not be alive at
  // the same time.
  ~TraceLines() { platform::setTraceSink(nullptr); }
  // True if any collected line contains the given part, so tests need not repeat numbers that a
  // message may hold.
  bool has(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// An array of `uses` references to one text of `size` bytes.
std::string sharedTextArchive(std::size_t uses, std::size_t size) {
  // The array is object 1, the text object 2 and the class object 3. The text is stored once, but
  // decoding makes a copy of it for each use.
  return archiveXml({arrayObject(std::vector<int>(uses, 2), 3), "<string>" + std::string(size, 'x') + "</string>",
                     classObject("NSArray")});
}

TEST(KeyedArchive, OneLargeTextReferencedManyTimesIsRefusedByItsSizeInBytes) {
  {
    // About 160 KB that would build 120 MB.
    TraceLines traces;
    // 2000 copies of 60000 bytes make 120 million bytes. Counted by number of values alone, 2001
    // would look harmless, so this shows that the length of the text is charged too.
    EXPECT_FALSE(archive::decode(sharedTextArchive(2000, 60000)));
    EXPECT_TRUE(traces.has("Keyed archive refused: its shared objects would build more than"));
  }
  // 40 copies come to 2.4 million bytes, which the budget allows: a shared object is not refused
  // merely for being shared.
  auto top = archive::decode(sharedTextArchive(40, 60000));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->at("root").size(), 40u);
  EXPECT_EQ(top->at("root").asArray().front().asString().size(), 60000u);
}

TEST(KeyedArchive, RunningOutOfMemoryFailsTheDecodeInsteadOfAborting) {
  // Within the budget, but more than the process may map: the decode must answer, not abort.
  constexpr const char* kLittleMemory = "PLOMAR_TEST_DECODE_WITH_LITTLE_MEMORY";
  // The test runs twice. The first run starts this same program again with the variable set, and
  // only that child enters this branch, where it can limit its own memory without harming the
  // other tests.
  if (std::getenv(kLittleMemory)) {
    // Built before the limit is set, so that only the decode has to manage with little memory.
    // 1100 copies of 60000 bytes make the 66 MB.
    const std::string bytes = sharedTextArchive(1100, 60000);  // 66 MB once expanded
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      // The first number in statm is the size of the process's address space in pages.
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) _exit(3);
    // The limit is what is mapped now plus 16 MiB, far less than the decoded value needs, so an
    // allocation must fail on the way.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
    struct rlimit rl {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
    // The exit code carries the answer to the parent: 0 for a refusal, 1 for a decode that went
    // through, 3 if the memory size could not be read, 4 if the limit could not be set. _exit()
    // leaves at once, so the test framework cannot replace the code with its own.
    _exit(archive::decode(bytes).has_value() ? 1 : 0);
  }
  // This test alone in a fresh process, whose heap holds no room that other tests freed.
  std::string filter = "--gtest_filter=KeyedArchive.RunningOutOfMemoryFailsTheDecodeInsteadOfAborting";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env{std::string(kLittleMemory) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The pointers are collected only after env is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exception that nobody caught would end the child by a signal, and this check tells that
  // apart from a normal exit with a wrong code.
  ASSERT_TRUE(WIFEXITED(status)) << "the decode aborted (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KeyedArchive, APlainDictionaryHoldingTheClassNameKeyIsNotTakenForARecord) {
  // An NSDictionary {"$classname": "Item", "path": "/x"}: it would read back as a record of Item.
  const std::string lookalike = archiveXml({"<dict><key>NS.keys</key><array>" + uid(2) + uid(3) +
                                                "</array><key>NS.objects</key><array>" + uid(4) + uid(5) +
                                                "</array><key>$class</key>" + uid(6) + "</dict>",
                                            "<string>$classname</string>", "<string>path</string>",
                                            "<string>Item</string>", "<string>/x</string>",
                                            classObject("NSDictionary")});
  // Tried with and without "Item" allowed: the refusal concerns the shape of the dictionary, so
  // the allow list must make no difference.
  for (const std::set<std::string>& allowed : {std::set<std::string>{}, std::set<std::string>{"Item"}}) {
    TraceLines traces;
    EXPECT_FALSE(archive::decode(lookalike, allowed));
    EXPECT_TRUE(traces.has("a dictionary holds the key \"$classname\""));
  }
  // A record whose field would be named "$classname" cannot be told from its class name either.
  EXPECT_FALSE(archive::decode(archiveXml({"<dict><key>$$classname</key>" + uid(2) + "<key>$class</key>" + uid(3) +
                                               "</dict>",
                                           "<string>Other</string>", classObject("Item")}),
                               {"Item"}));
  // What the encoder writes decodes to the same value: a record, and a dictionary whose
  // "$classname" is not text.
  const Dictionary top{{"record", item("/a", 1)},
                       {"plain", Value::dictionary({{archive::kClassNameKey, 5}, {"path", "/b"}})}};
  // The number 5 under "$classname" keeps the second value a plain dictionary in both directions,
  // while the first returns as a record.
  for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
    auto bytes = archive::encode(top, kClasses, format);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(archive::decode(*bytes, {"Item"}), top);
  }
}

TEST(KeyedArchive, TextThatIsNotUtf8IsRefusedOnReadAndOnWrite) {
  const std::string stringClass = classObject("NSString");
  {
    TraceLines traces;
    EXPECT_FALSE(archive::decode(archiveXml({"<dict><key>NS.bytes</key><data>Y2Fm6Q==</data><key>$class</key>" +
                                                 uid(2) + "</dict>",
                                             stringClass})));  // "caf\xE9"
    EXPECT_TRUE(traces.has("not valid UTF-8"));
  }
  EXPECT_FALSE(archive::decode(archiveXml({"<string>caf\xE9</string>"})));
  EXPECT_FALSE(archive::encodeRoot("root", Value("caf\xE9")));
  // Keys are held to the same rule as values, both inside a dictionary here and among the root
  // keys in the next check.
  EXPECT_FALSE(archive::encodeRoot("root", Value::dictionary({{"caf\xE9", 1}})));
  EXPECT_FALSE(archive::encode(Dictionary{{"caf\xE9", 1}}));
  // Valid letters of two and of four bytes must still pass, so the refusals are about broken
  // sequences and not about text beyond ASCII.
  const Value fine = Value::dictionary({{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}});
  EXPECT_EQ(archive::decode(*archive::encodeRoot("root", fine)), (Dictionary{{"root", fine}}));
}

TEST(KeyedArchive, RandomDamageNeverCrashes) {
  // A fixed seed makes each run produce the same damage, so a crash can be repeated.
  std::mt19937 rng(77);
  for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
    const std::string valid = *archive::encode(sampleTop(), kClasses, format);
    for (int round = 0; round < 4000; ++round) {
      std::string bytes = valid;
      // Between one and six bytes are overwritten, at places that may coincide.
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      // About one round in three also cuts the archive, to a length from 0 up to one byte less
      // than the whole.
      if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
      (void)archive::decode(bytes, {"BackupSet", "Item"});
    }
  }
  // No result is checked, since a damaged archive may well still decode, for example when only a
  // letter in a text has changed. Reaching this line is the test.
  SUCCEED();
}

TEST(KeyedArchive, Files) {
  plomartest::TempDir dir("archive_test");
  const std::string path = dir.path() + "/sets.archive";
  ASSERT_TRUE(archive::writeFile(path, sampleTop(), kClasses, 0600));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits, which leaves the permissions to compare with the mode
  // passed in.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = archive::readFile(path, {"BackupSet", "Item"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sampleTop());
  // The file exists and is intact, but without allowed classes its records are refused.
  EXPECT_FALSE(archive::readFile(path));
  EXPECT_FALSE(archive::readFile(dir.path() + "/absent"));
  EXPECT_FALSE(archive::writeFile(dir.path() + "/absent/x", sampleTop(), kClasses));
  // The explicit length keeps the NUL inside the text. The encoder must refuse it instead of
  // storing just "a".
  EXPECT_FALSE(archive::encodeRoot("root", Value(std::string("a\0b", 3))));
}

TEST(KeyedArchive, ReadableByPlistutil) {
  const char* tool = "/usr/bin/plistutil";
  // The tool is optional on a machine, so its absence skips the test instead of failing it.
  if (access(tool, X_OK) != 0) GTEST_SKIP() << "plistutil is not installed";
  plomartest::TempDir dir("archive_test");
  const std::string in = dir.path() + "/a.bin", out = dir.path() + "/a.xml";
  // Written in the default binary form and converted to XML by the tool, so another program has to
  // understand both the file and its references.
  ASSERT_TRUE(archive::writeFile(in, sampleTop(), kClasses));
  std::vector<std::string> args = {tool, "-i", in, "-o", out};
  // As with any argv, the pointers refer to the strings in args, which must not change until the
  // program has been started.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn() returns the error number itself, so 0 means the program was started; how it
  // ended is known only after waitpid().
  ASSERT_EQ(posix_spawn(&pid, tool, nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto xml = platform::fileio::readFile(out);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<string>NSKeyedArchiver</string>"), std::string::npos);
  EXPECT_NE(xml->find("CF$UID"), std::string::npos);
  // Completes the circle: the archive is still equal to the sample after another program has
  // rewritten it in the other format.
  auto back = archive::decode(*xml, {"BackupSet", "Item"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sampleTop());
}

}  // namespace

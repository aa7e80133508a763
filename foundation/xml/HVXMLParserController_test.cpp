/*
 * Tests the attribute reader from plain replies to malformed and hostile ones. Cases go through
 * one helper that parses a text and returns the items. Later tests count libxml2's live
 * allocations across repeated parses, and use temporary files and nested entities to show that
 * nothing outside the document is read and no declared entity is expanded.
 */
#include "foundation/xml/HVXMLParserController.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <fstream>
#include <string>

#include "platform/FileIO.h"

namespace {

using platform::Value;

// Returns a copy, because the accessor's reference points into the local controller.
platform::Array parse(const std::string& xml) {
  HVXMLParserController p(xml);
  p.parseXML();
  return p.iTemArray();
}

TEST(HVXMLParserController, ElementsWithAttributesInDocumentOrder) {
  const auto items = parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<root><login a=\"1\" b=\"2\">text is ignored</login><empty/>"
      "<item id=\"x&amp;y &lt;z&gt; &#233; &#38;&amp;#38;\" b=''/><p:q xmlns:p=\"urn:p\" p:k=\"v\"/></root>");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], Value::dictionary({{"a", "1"}, {"b", "2"}}));
  // Unescaping is a single pass: the value's tail reaches it as "&#38;&#38;#38;" and becomes
  // "&&#38;", whose remaining "&#38;" is not decoded again.
  EXPECT_EQ(items[1], Value::dictionary({{"id", "x&y <z> \xc3\xa9 &&#38;"}, {"b", ""}}));
  EXPECT_EQ(items[2], Value::dictionary({{"xmlns:p", "urn:p"}, {"p:k", "v"}}));
}

TEST(HVXMLParserController, OneLineRepliesAndOtherEncodings) {
  // The forms the callers read: one element per line, and a declared Latin-1 reply.
  EXPECT_EQ(parse("<item serverroot=\"/r\" deviceid=\"d1\" dbpath=\"/db\" nickname=\"n\"/>"),
            (platform::Array{Value::dictionary({{"serverroot", "/r"}, {"deviceid", "d1"}, {"dbpath", "/db"},
                                                {"nickname", "n"}})}));
  // The Latin-1 byte E9 comes back as the UTF-8 pair C3 A9.
  EXPECT_EQ(parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"caf\xe9\"/>"),
            (platform::Array{Value::dictionary({{"n", "caf\xc3\xa9"}})}));
}

TEST(HVXMLParserController, MalformedInputKeepsWhatCameBeforeTheError) {
  struct Case {
    std::string xml;
    std::size_t items;
  };
  // An element counts once its start tag has been reported. The mismatched end tag therefore keeps
  // both items, while the cut-off <b y="2 is lost. A duplicate attribute drops its own element and
  // everything after it. The explicit length keeps the embedded null byte in the string.
  for (const Case& c : {Case{"", 0}, Case{"not xml at all", 0}, Case{"<a x=\"1\"/><b y=\"2\"/>", 1},
                        Case{"<r><a x=\"1\"/><b y=\"2\"></r>", 2}, Case{"<r><a x=\"1\"/><b y=\"2", 1},
                        Case{"<r><a x=\"1\" x=\"2\"/><c z=\"3\"/></r>", 0}, Case{std::string("<a x=\"1\"/>\0<b/>", 14), 1},
                        Case{"<r a=\"1\"><b c=\"&undefined;\"/></r>", 1}}) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(parse(c.xml).size(), c.items);
  }
}

// libxml2's allocations, counted through its allocator hooks while a test runs.
class LibxmlAllocations {
 public:
  // The previous hooks are saved before being replaced, so that the destructor can put them back.
  LibxmlAllocations() {
    xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
    liveBlocks().clear();
    xmlMemSetup(onFree, onMalloc, onRealloc, onStrdup);
  }
  ~LibxmlAllocations() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
  std::size_t live() const { return liveBlocks().size(); }

 private:
  // Static because libxml2's hooks are plain functions without a context argument; instances
  // therefore share one set and must not overlap.
  static std::set<void*>& liveBlocks() {
    static std::set<void*> blocks;
    return blocks;
  }
  static void* onMalloc(std::size_t n) {
    void* p = std::malloc(n);
    if (p) liveBlocks().insert(p);
    return p;
  }
  static void* onRealloc(void* old, std::size_t n) {
    void* p = std::realloc(old, n);
    // A failed realloc leaves the old block allocated, so the set changes only on success.
    if (p) {
      liveBlocks().erase(old);
      liveBlocks().insert(p);
    }
    return p;
  }
  static void onFree(void* p) {
    // Blocks allocated before counting began are not in the set, and erasing them does nothing.
    liveBlocks().erase(p);
    std::free(p);
  }
  static char* onStrdup(const char* s) {
    char* p = ::strdup(s);
    if (p) liveBlocks().insert(p);
    return p;
  }
  xmlFreeFunc free_ = nullptr;
  xmlMallocFunc malloc_ = nullptr;
  xmlReallocFunc realloc_ = nullptr;
  xmlStrdupFunc strdup_ = nullptr;
};

TEST(HVXMLParserController, RepeatedParsesLeaveNothingOfLibxmlAllocated) {
  for (const std::string xml : {"<!DOCTYPE r [<!ENTITY e \"x\">]><r/>", "<r><a x=\"1\"/></r>",
                                "<!DOCTYPE r [<!ENTITY e \"v\">]><r><b y=\"&e;\"/></r>", "<r><unclosed"}) {
    SCOPED_TRACE(xml);
    parse(xml);  // the parser's one-time set-up happens outside the count
    LibxmlAllocations count;
    parse(xml);  // libxml2 keeps the last error of a thread until the next one
    const std::size_t kept = count.live();
    // A block leaked per parse would raise the count by five here, while a leftover that is
    // replaced each time keeps it level.
    for (int i = 0; i < 5; ++i) parse(xml);
    EXPECT_EQ(count.live(), kept);
    EXPECT_LE(kept, 2u);
  }
}

TEST(HVXMLParserController, NoExternalEntitiesDtdsOrEntityExpansion) {
  // mkdtemp overwrites the X's in place, so this must be a writable array; afterwards it holds the
  // real path.
  char dir[] = "/tmp/hvxml-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string secret = std::string(dir) + "/secret.txt";
  const std::string dtd = std::string(dir) + "/defaults.dtd";
  std::ofstream(secret) << "SECRET";
  std::ofstream(dtd) << "<!ATTLIST a injected CDATA \"from-dtd\">\n<!ENTITY ext SYSTEM \"file://" << secret << "\">";

  // An external DTD would add a default attribute; an external entity would read the file.
  const auto withDtd = parse("<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r><a x=\"1\"/></r>");
  ASSERT_EQ(withDtd.size(), 1u);
  EXPECT_EQ(withDtd[0], Value::dictionary({{"x", "1"}}));

  const auto withEntity = parse("<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://" + secret +
                                "\"><!ATTLIST b v CDATA \"&ext;\">]><r><a x=\"1\"/><b/>&ext;<c y=\"2\"/></r>");
  // Checks just that the file's text is absent, not which elements were reported.
  for (const auto& item : withEntity)
    for (const auto& [k, v] : item.asDictionary()) EXPECT_EQ(v.asString().find("SECRET"), std::string::npos) << k;

  // Nested internal entities are never declared, so they cannot be expanded either.
  std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  // Each level refers ten times to the one below, so expanding l9 would give 10^9 copies of "lol",
  // about 3 GB.
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  laughs += "]><r><a x=\"1\"/><b v=\"&l9;\"/></r>";
  const auto bomb = parse(laughs);
  // Even one harmless internal entity ends the parse at the element using it, which leaves the
  // item before it.
  EXPECT_EQ(parse("<!DOCTYPE r [<!ENTITY e \"v\">]><r><a x=\"1\"/><b y=\"&e;\"/></r>").size(), 1u);
  ASSERT_EQ(bomb.size(), 1u);
  EXPECT_EQ(bomb[0], Value::dictionary({{"x", "1"}}));

  platform::fileio::removeAll(dir);
}

}  // namespace

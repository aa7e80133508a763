/*
 * Checks parseXml by recording its callbacks as one string and comparing that with the expected
 * text. A table runs small documents under different options; a second test puts files on disk and
 * checks that a document naming them pulls nothing in. Each parse gets a fresh Transcript, because
 * its contents only grow.
 */
#include "foundation/xml/XmlSaxReader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/FileIO.h"

namespace {

// The events of one parse as one line of text: <name a=v>, "text", </name>, !error.
class Transcript : public XmlSaxHandler {
 public:
  void startElement(std::string_view name, const XmlAttributes& attributes) override {
    out += "<" + std::string(name);
    for (const auto& [k, v] : attributes) out += " " + k + "=" + v;
    out += ">";
  }
  void endElement(std::string_view name) override { out += "</" + std::string(name) + ">"; }
  // Each call gets its own quotes, so text delivered in two pieces would read "a""b" and fail a
  // case expecting one run.
  void characters(std::string_view text) override { out += "\"" + std::string(text) + "\""; }
  void parseError(const std::string& message) override { errors.push_back(message); }
  std::string out;
  std::vector<std::string> errors;
};

XmlSaxOptions withNamespaces() {
  XmlSaxOptions o;
  o.namespaceDeclarations = true;
  return o;
}
XmlSaxOptions noAttributes() {
  XmlSaxOptions o;
  o.attributes = false;
  return o;
}
XmlSaxOptions capped(std::size_t bytes) {
  XmlSaxOptions o;
  o.maxBytes = bytes;
  return o;
}

TEST(XmlSaxReader, EventsFollowTheOptionsAndOnlyAWholeWellFormedDocumentSucceeds) {
  struct Case {
    const char* what;
    std::string xml;
    XmlSaxOptions options;
    bool ok;
    std::string events;
  } cases[] = {
      {"attributes exactly as written", "<r a=\"x &amp; &#38; y\"><p:b xmlns:p=\"urn:u\" p:c=\"1\"/></r>", {}, true,
       "<r a=x & & y><p:b p:c=1></p:b></r>"},
      {"namespace declarations as attributes", "<r xmlns=\"urn:d\"><p:b xmlns:p=\"urn:u\"/></r>", withNamespaces(), true,
       "<r xmlns=urn:d><p:b xmlns:p=urn:u></p:b></r>"},
      {"no attributes", "<r a=\"1\"><b c=\"2\">t</b></r>", noAttributes(), true, "<r><b>\"t\"</b></r>"},
      {"CDATA as text", "<r><![CDATA[a<b]]></r>", {}, true, "<r>\"a<b\"</r>"},
      {"an entity is never expanded: its reference ends the parse", "<!DOCTYPE r [<!ENTITY e \"EXPANDED\">]><r>&e;</r>",
       {}, false, "<r>"},
      {"cut short", "<r><b>", {}, false, "<r><b>"},
      {"stops at the error", "<r><b></c><d/></r>", {}, false, "<r><b>"},
      {"empty", "", {}, false, ""},
      {"at the cap", "<r/>", capped(4), true, "<r></r>"},
      {"over the cap: not read", "<r></r>", capped(4), false, ""},
  };
  for (const Case& c : cases) {
    Transcript t;
    EXPECT_EQ(parseXml(c.xml, t, c.options), c.ok) << c.what;
    EXPECT_EQ(t.out, c.events) << c.what;
    // A failed parse must also report an error, even the empty document, which has no events.
    EXPECT_EQ(t.errors.empty(), c.ok) << c.what;
  }
  // The table only sees that some error came; here 7 bytes against a cap of 4 must give exactly
  // this one message.
  Transcript big;
  parseXml("<r></r>", big, capped(4));
  EXPECT_EQ(big.errors, std::vector<std::string>{"document too large"});
}

TEST(XmlSaxReader, NothingOutsideTheDocumentIsRead) {
  // mkdtemp writes the chosen name over the X's, so the array must be writable.
  char dir[] = "/tmp/xmlsax-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string secret = std::string(dir) + "/secret.txt";
  const std::string dtd = std::string(dir) + "/defaults.dtd";
  // The temporary stream closes at the end of its statement, so the content is written out before
  // the parse.
  std::ofstream(secret) << "SECRET";
  std::ofstream(dtd) << "<!ATTLIST a injected CDATA \"from-dtd\">";
  for (const XmlSaxOptions& options : {XmlSaxOptions{}, noAttributes()}) {
    Transcript t;
    parseXml("<!DOCTYPE r SYSTEM \"file://" + dtd + "\" [<!ENTITY ext SYSTEM \"file://" + secret +
                 "\">]><r><a x=\"1\"/>&ext;</r>",
             t, options);
    // A loaded DTD would add injected=from-dtd when attributes are on, and an expanded entity
    // would add "SECRET". No </r> is expected, since the parse ends at &ext;.
    EXPECT_EQ(t.out, options.attributes ? "<r><a x=1></a></r>" : "<r><a></a></r>");
  }
  platform::fileio::removeAll(dir);
}

}  // namespace

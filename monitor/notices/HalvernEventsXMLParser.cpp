/*
 * Turns one notice document into callbacks: SAX events fill an attribute dictionary and a list of
 * entries, and closing tags hand these to the delegate. Text arrives in pieces and collects in
 * text_ until the next start or end tag turns it into an entry. The list is not emptied by a new
 * parse, so entries add up until resetArray() is called.
 */
#include "monitor/notices/HalvernEventsXMLParser.h"

#include "foundation/xml/XmlSaxReader.h"

using platform::Value;

namespace {

// The reader's events, handed to the parser's own.
class Events : public XmlSaxHandler {
 public:
  explicit Events(HalvernEventsXMLParser& parser) : p_(parser) {}
  void startElement(std::string_view name, const XmlAttributes& attributes) override {
    p_.didStartElement(std::string(name), attributes);
  }
  void endElement(std::string_view name) override { p_.didEndElement(std::string(name)); }
  void characters(std::string_view text) override { p_.foundCharacters(text); }
  void parseError(const std::string& message) override { p_.parseErrorOccurred(message); }

 private:
  HalvernEventsXMLParser& p_;
};

Value attributesOf(const std::vector<std::pair<std::string, std::string>>& attributes) {
  Value d = Value::dictionary();
  for (const auto& [k, v] : attributes) d.set(k, v);
  return d;
}

}  // namespace

void HalvernEventsXMLParser::parseXMLFile(std::string_view document) {
  parseData_ = std::string(document);
  currentElement_.clear();
  text_.clear();
  errorReported_ = false;
  Events events(*this);
  const bool ok = parseXml(parseData_, events);
  // One report per document, also for an empty one.
  if ((!ok || parseData_.empty()) && !errorReported_) parseErrorOccurred("not a well-formed document");
}

// Makes an entry of the text gathered so far. For <title>Hello</title> the end tag adds {title:
// Hello}. Text that begins with a line break is taken as layout between tags and dropped.
void HalvernEventsXMLParser::flushText() {
  if (!text_.empty() && text_[0] != '\n') {
    item_.push_back(Value::dictionary({{currentElement_, text_}}));
    haveItem_ = true;
  }
  text_.clear();
}

void HalvernEventsXMLParser::didStartElement(const std::string& element,
                                             const std::vector<std::pair<std::string, std::string>>& attributes) {
  // Must run before currentElement_ changes, or the pending text would be filed under the new
  // element.
  flushText();
  currentElement_ = element;
  if (element == "tree" || element == "accountconfigure" || element == "root") {
    myData_ = attributesOf(attributes);
  } else if (element == "item") {
    item_.push_back(attributesOf(attributes));
    haveItem_ = true;
  } else if (element == "message1" && haveItem_) {
    item_.push_back(attributesOf(attributes));
  }
}

void HalvernEventsXMLParser::foundCharacters(std::string_view text) { text_.append(text); }

void HalvernEventsXMLParser::didEndElement(const std::string& element) {
  flushText();
  if (element == "tree") {
    // Account data goes out before the list, and the list only once something has been added to
    // it.
    if (!myData_.isNull() && delegate_.parsedData) delegate_.parsedData(myData_);
    if (haveItem_ && delegate_.parsedListingOutput) delegate_.parsedListingOutput(item_);
  } else if (element == "accountconfigure" || element == "root") {
    if (!myData_.isNull() && delegate_.parsedData) delegate_.parsedData(myData_);
  } else if (element == "notification") {
    // Unlike "tree", this hands the list over even when it is empty.
    if (delegate_.parsedListingOutput) delegate_.parsedListingOutput(item_);
  }
}

void HalvernEventsXMLParser::parseErrorOccurred(const std::string& error) {
  // The reader's own error and the check after parsing both end here; the flag lets the first one
  // through.
  if (errorReported_) return;
  errorReported_ = true;
  if (delegate_.parseError) delegate_.parseError(error, parseData_);
}

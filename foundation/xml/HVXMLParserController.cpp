/*
 * Turns a stored XML text into an array of attribute dictionaries. parseXML runs the SAX reader
 * over mData, a local adapter passes each event to the controller, and the start event appends a
 * dictionary to mItemArray. The array is not cleared first, so a second parseXML would append to
 * the earlier items.
 */
#include "foundation/xml/HVXMLParserController.h"

#include "foundation/xml/XmlSaxReader.h"

namespace {

// The reader's events, handed to the controller's own.
class Events : public XmlSaxHandler {
 public:
  explicit Events(HVXMLParserController& controller) : c_(controller) {}
  void startElement(std::string_view name, const XmlAttributes& attributes) override {
    c_.parserDidStartElement(name, attributes);
  }
  void endElement(std::string_view name) override { c_.parserDidEndElement(name); }
  void characters(std::string_view text) override { c_.parserFoundCharacters(text); }

 private:
  HVXMLParserController& c_;
};

}  // namespace

HVXMLParserController::HVXMLParserController(std::string data) : mData(std::move(data)) {}

void HVXMLParserController::parserDidStartElement(
    std::string_view, const std::vector<std::pair<std::string, std::string>>& attributes) {
  if (attributes.empty()) return;
  platform::Dictionary item;
  for (const auto& [name, value] : attributes) item[name] = platform::Value(value);
  mItemArray.push_back(platform::Value(std::move(item)));
}

void HVXMLParserController::parseXML() {
  Events events(*this);
  XmlSaxOptions options;
  // With this on, an element whose sole content is an xmlns declaration also yields an item.
  options.namespaceDeclarations = true;
  parseXml(mData, events, options);
}

#pragma once
// Reader of the service's small XML replies, whose information sits in element attributes: it
// lists the attribute dictionaries of the elements that have attributes, in document order.
// Event-driven (libxml2 SAX); no network, no external entities, no DTD loading. A reply that is
// not well-formed stops at the error and keeps what was read before it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Value.h"

class HVXMLParserController {
 public:
  explicit HVXMLParserController(std::string data);  // initWithData
  HVXMLParserController(const HVXMLParserController&) = delete;
  HVXMLParserController& operator=(const HVXMLParserController&) = delete;

  // Parses the whole document on the calling thread.
  void parseXML();
  // One dictionary (attribute name -> value text) per element with at least one attribute.
  const platform::Array& iTemArray() const { return mItemArray; }

  // Parser events. Names are qualified ("p:name"); namespace declarations count as attributes.
  void parserDidStartElement(std::string_view elementName,
                             const std::vector<std::pair<std::string, std::string>>& attributes);
  void parserFoundCharacters(std::string_view) {}  // element text is not collected
  void parserDidEndElement(std::string_view) {}

 private:
  std::string mData;
  platform::Array mItemArray;
};

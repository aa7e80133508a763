#pragma once
// Reader of the service's notice document (libxml2 SAX, no network, no DTD, no entity
// expansion). Elements "tree", "accountconfigure" and "root" carry the account's attributes;
// "item" and "message1" attribute dictionaries and every element's text ({element: text}) become
// list entries; the end of "notification" (and of "tree") hands the list over.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Value.h"

class HalvernEventsXMLParser {
 public:
  struct Delegate {
    std::function<void(const platform::Value& data)> parsedData;
    std::function<void(const platform::Array& entries)> parsedListingOutput;  // unset: not answered
    std::function<void(const std::string& error, const std::string& document)> parseError;
  };

  HalvernEventsXMLParser() = default;
  void setDelegate(Delegate d) { delegate_ = std::move(d); }
  void setParseData(std::string data) { parseData_ = std::move(data); }
  const std::string& parseData() const { return parseData_; }
  // Parses the document synchronously on the calling thread.
  void parseXMLFile(std::string_view document);
  void resetArray() { item_.clear(); }
  const platform::Array& item() const { return item_; }

  // Parser events.
  void didStartElement(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes);
  void foundCharacters(std::string_view text);
  void didEndElement(const std::string& name);
  void parseErrorOccurred(const std::string& error);

 private:
  void flushText();

  Delegate delegate_;
  platform::Array item_;
  bool haveItem_ = false;
  platform::Value myData_;  // null until an element gives it attributes
  std::string parseData_;
  std::string currentElement_;
  std::string text_;
  bool errorReported_ = false;
};

#include "remote/admin/AdminConsoleData.h"

#include "foundation/xml/XmlSaxReader.h"

namespace remote {

using platform::Value;

namespace {

// The reader's events, handed to the parser's own; element text is not used.
class Events : public XmlSaxHandler {
 public:
  explicit Events(AdminConsoleDataParser& parser) : p_(parser) {}
  void startElement(std::string_view name, const XmlAttributes& attributes) override {
    Value attrs = Value::dictionary();
    for (const auto& [k, v] : attributes) attrs[k] = v;
    p_.didStartElement(std::string(name), attrs);
  }
  void endElement(std::string_view name) override { p_.didEndElement(std::string(name)); }
  void characters(std::string_view) override {}

 private:
  AdminConsoleDataParser& p_;
};

bool isScheduleElement(const std::string& name) {
  return name == "nxttrftime" || name == "email" || name == "mailnoti" || name == "freq";
}

}  // namespace

AdminConsoleDataParser::AdminConsoleDataParser(std::string xml) {
  Events events(*this);
  if (!parseXml(xml, events)) parsedData_.reset();
}

void AdminConsoleDataParser::didStartElement(const std::string& name, const Value& attributes) {
  if (name == "Admin") return;
  if (name == "User") {
    current_ = AdminConsoleData{};
    current_->user = attributes["id"].toString();
    currentDict_ = Value::dictionary();
    return;
  }
  if (!current_) return;
  if ((name == "DefaultBackupSet" || name == "LocalBackupSet") && attributes["type"].toString() == "bkpset") return;
  const std::string key = isScheduleElement(name) ? name + "_" + attributes["bksetname"].toString() : name;
  currentDict_[key] = attributes;
}

void AdminConsoleDataParser::didEndElement(const std::string& name) {
  if (name != "User" || !current_) return;
  parsedDict_[current_->user] = currentDict_;
  if (parsedData_) parsedData_->push_back(*current_);
  current_.reset();
}

}  // namespace remote

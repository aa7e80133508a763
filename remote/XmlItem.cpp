#include "remote/XmlItem.h"

#include "foundation/HVXMLParserController.h"

namespace remote::xmlitem {

std::string escapeAttribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<platform::Value> firstElementAttributes(const std::string& line) {
  HVXMLParserController parser(line);
  parser.parseXML();
  if (parser.iTemArray().empty()) return std::nullopt;
  return parser.iTemArray().front();
}

}  // namespace remote::xmlitem

/*
 * Escapes text for a quoted attribute, and returns the first item the XML parser collects from a
 * line, or none when it collects nothing.
 */
#include "remote/store/XmlItem.h"

#include "foundation/xml/HVXMLParserController.h"
#include "platform/Text.h"

namespace remote::xmlitem {

std::string escapeAttribute(std::string_view value) { return platform::text::xmlAttributeEscaped(value); }

std::optional<platform::Value> firstElementAttributes(const std::string& line) {
  HVXMLParserController parser(line);
  parser.parseXML();
  if (parser.iTemArray().empty()) return std::nullopt;
  return parser.iTemArray().front();
}

}  // namespace remote::xmlitem

#pragma once
// The one way XML is read here: libxml2's SAX events, set up so that a document cannot reach
// outside itself or grow without bound. No network, no DTD loading, no entity substitution (a
// declared entity is never expanded and nothing outside the document is loaded), libxml2's own
// caps on names, text nodes and nesting kept (no huge mode), and a cap on the document's size.
// Parses on the calling thread; safe from several threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

class XmlSaxHandler {
 public:
  virtual ~XmlSaxHandler() = default;
  // Names are qualified ("p:name"). Attribute values come exactly as written, "&" included.
  virtual void startElement(std::string_view name, const XmlAttributes& attributes) = 0;
  virtual void endElement(std::string_view name) = 0;
  // Text, white space and CDATA blocks alike.
  virtual void characters(std::string_view text) = 0;
  // libxml2's message of an error (without its line end); the parse stops after it.
  virtual void parseError(const std::string&) {}
};

struct XmlSaxOptions {
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;
  bool attributes = true;              // hand the attributes over (else an empty list)
  bool namespaceDeclarations = false;  // "xmlns" and "xmlns:p" among the attributes
  std::size_t maxBytes = kDefaultMaxBytes;  // a larger document is refused unread
};

// True when the document was read to its end and is well-formed. A larger document than
// `maxBytes` gives the error "document too large" and no events.
bool parseXml(std::string_view document, XmlSaxHandler& handler, const XmlSaxOptions& options = {});

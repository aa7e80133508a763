#include "foundation/HVXMLParserController.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string qualified(const xmlChar* prefix, const xmlChar* local) {
  std::string name;
  if (prefix) {
    name = reinterpret_cast<const char*>(prefix);
    name.push_back(':');
  }
  if (local) name += reinterpret_cast<const char*>(local);
  return name;
}

// Without entity substitution libxml2 hands every "&" of an attribute value over as "&#38;" (and
// "&" appears in no other form), so turning each back gives the value exactly.
std::string unescapeAmpersands(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    if (v.compare(i, 5, "&#38;") == 0) {
      out.push_back('&');
      i += 5;
    } else {
      out.push_back(v[i++]);
    }
  }
  return out;
}

void onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* /*uri*/,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int /*nbDefaulted*/,
                    const xmlChar** attributes) {
  auto* self = static_cast<HVXMLParserController*>(ctx);
  std::vector<std::pair<std::string, std::string>> attrs;
  attrs.reserve(static_cast<std::size_t>(nbNamespaces + nbAttributes));
  for (int i = 0; i < nbNamespaces; ++i) {
    const xmlChar* nsPrefix = namespaces[2 * i];
    const xmlChar* nsUri = namespaces[2 * i + 1];
    attrs.emplace_back(nsPrefix ? qualified(BAD_CAST "xmlns", nsPrefix) : std::string("xmlns"),
                       nsUri ? reinterpret_cast<const char*>(nsUri) : "");
  }
  for (int i = 0; i < nbAttributes; ++i) {
    const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end of value
    attrs.emplace_back(qualified(a[1], a[0]),
                       unescapeAmpersands(std::string_view(reinterpret_cast<const char*>(a[3]),
                                                           static_cast<std::size_t>(a[4] - a[3]))));
  }
  self->parserDidStartElement(qualified(prefix, localname), attrs);
}

void onEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  auto* self = static_cast<HVXMLParserController*>(ctx);
  self->parserDidEndElement(qualified(prefix, localname));
}

void onCharacters(void* ctx, const xmlChar* ch, int len) {
  auto* self = static_cast<HVXMLParserController*>(ctx);
  self->parserFoundCharacters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void onError(void*, xmlErrorPtr) {}  // errors end the parse; they are not reported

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
  // Only the element callbacks, and this object (not the parser context) as the callbacks' data:
  // with no entity, DTD or resolver handlers, and without entity substitution, nothing outside
  // the reply is ever loaded and no declared entity is ever looked up, so none is expanded.
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStartElement;
  handler.endElementNs = onEndElement;
  handler.characters = onCharacters;
  handler.serror = onError;

  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr);
  if (!ctxt) return;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  const char* p = mData.data();
  std::size_t left = mData.size();
  do {
    const std::size_t n = std::min(left, kChunk);
    left -= n;
    if (xmlParseChunk(ctxt, p, static_cast<int>(n), left == 0 ? 1 : 0) != 0) break;
    p += n;
  } while (left > 0);
  // A declared entity makes libxml2 build a document of its own to hold the declaration, even
  // with no tree handlers; the context does not free it.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
}

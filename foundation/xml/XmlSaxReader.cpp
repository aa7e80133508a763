#include "foundation/xml/XmlSaxReader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Reader {
  XmlSaxHandler& handler;
  const XmlSaxOptions& options;
  std::string name;  // scratch for a qualified name
  XmlAttributes attributes;
};

Reader& readerOf(void* ctx) { return *static_cast<Reader*>(ctx); }

std::string qualified(const xmlChar* prefix, const xmlChar* local) {
  std::string name;
  if (prefix) {
    name = reinterpret_cast<const char*>(prefix);
    name.push_back(':');
  }
  if (local) name += reinterpret_cast<const char*>(local);
  return name;
}

std::string_view qualifiedView(const xmlChar* prefix, const xmlChar* local, std::string& scratch) {
  if (!prefix) return local ? reinterpret_cast<const char*>(local) : "";
  scratch = qualified(prefix, local);
  return scratch;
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

void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int nbNamespaces,
             const xmlChar** namespaces, int nbAttributes, int, const xmlChar** attributes) {
  Reader& r = readerOf(ctx);
  r.attributes.clear();
  if (r.options.attributes) {
    if (r.options.namespaceDeclarations) {
      for (int i = 0; i < nbNamespaces; ++i) {
        const xmlChar* nsPrefix = namespaces[2 * i];
        const xmlChar* nsUri = namespaces[2 * i + 1];
        r.attributes.emplace_back(nsPrefix ? qualified(BAD_CAST "xmlns", nsPrefix) : std::string("xmlns"),
                                  nsUri ? reinterpret_cast<const char*>(nsUri) : "");
      }
    }
    for (int i = 0; i < nbAttributes; ++i) {
      const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end of value
      r.attributes.emplace_back(qualified(a[1], a[0]),
                                unescapeAmpersands(std::string_view(reinterpret_cast<const char*>(a[3]),
                                                                    static_cast<std::size_t>(a[4] - a[3]))));
    }
  }
  r.handler.startElement(qualifiedView(prefix, localname, r.name), r.attributes);
}

void onEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  Reader& r = readerOf(ctx);
  r.handler.endElement(qualifiedView(prefix, localname, r.name));
}

void onCharacters(void* ctx, const xmlChar* ch, int len) {
  readerOf(ctx).handler.characters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void onError(void* ctx, xmlErrorPtr error) {
  std::string message = error && error->message ? error->message : "parse error";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  readerOf(ctx).handler.parseError(message);
}

}  // namespace

bool parseXml(std::string_view document, XmlSaxHandler& handler, const XmlSaxOptions& options) {
  // The library's global state is set up once, before any thread parses.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  if (document.size() > options.maxBytes) {
    handler.parseError("document too large");
    return false;
  }
  // Element and text events only, and the reader (not the parser context) as their data: with no
  // entity, DTD or resolver handlers nothing outside the document is ever loaded and no declared
  // entity is ever looked up, so none is expanded.
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = onStart;
  sax.endElementNs = onEnd;
  sax.characters = onCharacters;
  sax.ignorableWhitespace = onCharacters;
  sax.cdataBlock = onCharacters;
  sax.serror = onError;

  Reader reader{handler, options, {}, {}};
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &reader, nullptr, 0, nullptr);
  if (!ctxt) {
    handler.parseError("no parser");
    return false;
  }
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  bool ok = true;
  const char* p = document.data();
  std::size_t left = document.size();
  do {
    const std::size_t n = std::min(left, kChunk);
    left -= n;
    if (xmlParseChunk(ctxt, p, static_cast<int>(n), left == 0 ? 1 : 0) != 0) {
      ok = false;
      break;
    }
    p += n;
  } while (left > 0);
  if (!ctxt->wellFormed) ok = false;
  // A declared entity makes libxml2 build a document of its own to hold the declaration, even
  // with no tree handlers; the context does not free it.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return ok;
}

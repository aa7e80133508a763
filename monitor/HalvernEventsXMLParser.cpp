/*
 * Turns an XML document into dictionaries by running it through libxml2's SAX2 push parser. The C
 * callbacks get the parser object as their context and pass names, attributes and text on to its
 * methods. Text is gathered until the next start or end tag, then stored under the element opened
 * last; certain closing tags hand the collected data to the delegate. All of this happens inside
 * parseXMLFile(), so the delegate is called before it returns.
 */
#include "monitor/HalvernEventsXMLParser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstring>

using platform::Value;

namespace {

// Joins prefix and local name as they stood in the document: "a" and "b" give "a:b", and a null
// prefix gives just "b".
std::string name(const xmlChar* prefix, const xmlChar* local) {
  std::string n;
  if (prefix) n = std::string(reinterpret_cast<const char*>(prefix)) + ":";
  if (local) n += reinterpret_cast<const char*>(local);
  return n;
}

// Without entity substitution libxml2 hands every "&" of an attribute value over as "&#38;".
std::string unescapeAmpersands(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    // Output is not scanned again, so "&#38;lt;" becomes "&lt;" and stays so. Near the end
    // compare() takes only the characters that are left, so a cut-off sequence is copied as it is.
    if (v.compare(i, 5, "&#38;") == 0) {
      out.push_back('&');
      i += 5;
    } else {
      out.push_back(v[i++]);
    }
  }
  return out;
}

void onStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int nAttributes, int,
             const xmlChar** attributes) {
  std::vector<std::pair<std::string, std::string>> attrs;
  for (int i = 0; i < nAttributes; ++i) {
    // libxml2 passes five pointers per attribute: local name, prefix, namespace URI, start of the
    // value and its end. The value is not null-terminated, so its length is the distance between
    // the last two.
    const xmlChar** a = attributes + 5 * i;
    attrs.emplace_back(name(a[1], a[0]), unescapeAmpersands(std::string_view(reinterpret_cast<const char*>(a[3]),
                                                                             static_cast<std::size_t>(a[4] - a[3]))));
  }
  static_cast<HalvernEventsXMLParser*>(ctx)->didStartElement(name(prefix, local), attrs);
}

void onEnd(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
  static_cast<HalvernEventsXMLParser*>(ctx)->didEndElement(name(prefix, local));
}

void onCharacters(void* ctx, const xmlChar* ch, int len) {
  static_cast<HalvernEventsXMLParser*>(ctx)->foundCharacters(
      std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void onError(void* ctx, xmlErrorPtr error) {
  // The trailing newlines that libxml2 puts on its messages are cut off below.
  std::string message = error && error->message ? error->message : "parse error";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  static_cast<HalvernEventsXMLParser*>(ctx)->parseErrorOccurred(message);
}

Value attributesOf(const std::vector<std::pair<std::string, std::string>>& attributes) {
  Value d = Value::dictionary();
  for (const auto& [k, v] : attributes) d.set(k, v);
  return d;
}

}  // namespace

void HalvernEventsXMLParser::parseXMLFile(std::string_view document) {
  // A copy is kept because an error report hands over the whole document along with the message.
  parseData_ = std::string(document);
  currentElement_.clear();
  text_.clear();
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  // Without this mark libxml2 would ignore the namespace-aware element callbacks and the
  // structured error callback. The handlers left at null are simply not called.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStart;
  handler.endElementNs = onEnd;
  handler.characters = onCharacters;
  handler.serror = onError;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr);
  if (!ctxt) return;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  errorReported_ = false;
  // The document goes in as a single, final chunk. An error met on the way has already been
  // reported through onError(), and errorReported_ then holds back the general message below.
  const bool failed = xmlParseChunk(ctxt, parseData_.data(), static_cast<int>(parseData_.size()), 1) != 0;
  // One report per document, also for an empty one.
  if ((failed || !ctxt->wellFormed || parseData_.empty()) && !errorReported_) parseErrorOccurred("not a well-formed document");
  // Freeing the context does not free a document attached to it.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
}

void HalvernEventsXMLParser::flushText() {
  // Text starting with a newline counts as layout between tags and is dropped whole. "<a>hi</a>"
  // adds an entry with key "a" and value "hi".
  if (!text_.empty() && text_[0] != '\n') {
    item_.push_back(Value::dictionary({{currentElement_, text_}}));
    haveItem_ = true;
  }
  text_.clear();
}

void HalvernEventsXMLParser::didStartElement(const std::string& element,
                                             const std::vector<std::pair<std::string, std::string>>& attributes) {
  // Must come before currentElement_ changes, or text in front of a child element would be stored
  // under the child's name.
  flushText();
  currentElement_ = element;
  if (element == "tree" || element == "accountconfigure" || element == "root") {
    myData_ = attributesOf(attributes);
  } else if (element == "item") {
    item_.push_back(attributesOf(attributes));
    haveItem_ = true;
  } else if (element == "message1" && haveItem_) {
    // Counts only once an item or a text entry has been collected; an earlier one is ignored.
    item_.push_back(attributesOf(attributes));
  }
}

// libxml2 may deliver one run of text in several pieces, so each is appended.
void HalvernEventsXMLParser::foundCharacters(std::string_view text) { text_.append(text); }

void HalvernEventsXMLParser::didEndElement(const std::string& element) {
  // Stores the closing element's own text first, so that a list handed over below includes it.
  flushText();
  if (element == "tree") {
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
  // libxml2 can raise several errors for one document; only the first reaches the delegate.
  if (errorReported_) return;
  errorReported_ = true;
  if (delegate_.parseError) delegate_.parseError(error, parseData_);
}

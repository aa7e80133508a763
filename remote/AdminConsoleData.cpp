#include "remote/AdminConsoleData.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstring>

namespace remote {

using platform::Value;

namespace {

// Without entity substitution libxml2 hands an "&" of an attribute value over as "&#38;".
std::string unescapeAmpersands(std::string_view v) {
  std::string out;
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

void onStart(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
             int nbAttributes, int, const xmlChar** attributes) {
  Value attrs = Value::dictionary();
  for (int i = 0; i < nbAttributes; ++i) {
    const xmlChar** a = attributes + 5 * i;
    attrs[reinterpret_cast<const char*>(a[0])] = unescapeAmpersands(
        std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3])));
  }
  static_cast<AdminConsoleDataParser*>(ctx)->didStartElement(reinterpret_cast<const char*>(localname), attrs);
}

void onEnd(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
  static_cast<AdminConsoleDataParser*>(ctx)->didEndElement(reinterpret_cast<const char*>(localname));
}

void onError(void*, xmlErrorPtr) {}

bool isScheduleElement(const std::string& name) {
  return name == "nxttrftime" || name == "email" || name == "mailnoti" || name == "freq";
}

}  // namespace

AdminConsoleDataParser::AdminConsoleDataParser(std::string xml) {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStart;
  handler.endElementNs = onEnd;
  handler.serror = onError;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr);
  if (!ctxt) {
    parsedData_.reset();
    return;
  }
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool failed = xml.size() > (64u << 20) ||
                      xmlParseChunk(ctxt, xml.data(), static_cast<int>(xml.size()), 1) != 0 || !ctxt->wellFormed;
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  if (failed) parsedData_.reset();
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

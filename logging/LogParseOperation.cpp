#include "logging/LogParseOperation.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>

#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;

LogParseOperation* owner(void* ctx) {
  return static_cast<LogParseOperation*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

std::string_view qualifiedView(const xmlChar* prefix, const xmlChar* local, std::string& scratch) {
  if (!prefix) return reinterpret_cast<const char*>(local);
  scratch = reinterpret_cast<const char*>(prefix);
  scratch += ':';
  scratch += reinterpret_cast<const char*>(local);
  return scratch;
}

void onStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {
  std::string scratch;
  owner(ctx)->didStartElement(qualifiedView(prefix, local, scratch));
}

void onEnd(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
  std::string scratch;
  owner(ctx)->didEndElement(qualifiedView(prefix, local, scratch));
}

void onCharacters(void* ctx, const xmlChar* ch, int len) {
  owner(ctx)->foundCharacters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void onError(void*, xmlErrorPtr) {}

// True when `path` lies inside the home folder of the account named by one of its components.
bool isInHomeFolder(const std::string& path) {
  if (path.find("/Users/") != std::string::npos) return true;
  const std::vector<std::string> parts = platform::text::split(path, "/");
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) prefix += "/";
    prefix += parts[i];
    if (i == 0 || parts[i].empty()) continue;
    const std::optional<std::string> home = platform::hostpaths::homeForUser(parts[i]);
    if (home && platform::text::standardizePath(*home) == platform::text::standardizePath(prefix)) return true;
  }
  return false;
}

}  // namespace

LogParseOperation::LogParseOperation(std::string data, void* master) : xmlData_(std::move(data)), master_(master) {
  parsedData_.emplace();
  parse();
}

void LogParseOperation::parse() {
  // The library's global state is set up once, before any thread parses.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  // Element and text events only: no DTD, entity or resolver handlers, so nothing outside the
  // file is loaded and no declared entity can be expanded.
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStart;
  handler.endElementNs = onEnd;
  handler.characters = onCharacters;
  handler.ignorableWhitespace = onCharacters;
  handler.cdataBlock = onCharacters;
  handler.serror = onError;

  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
  if (!ctxt) {
    parsedData_.reset();
    return;
  }
  ctxt->_private = this;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  bool ok = true;
  const char* p = xmlData_.data();
  std::size_t left = xmlData_.size();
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
  xmlFreeParserCtxt(ctxt);
  currentNode_.reset();
  buffer_.reset();
  if (!ok) parsedData_.reset();
}

void LogParseOperation::didStartElement(std::string_view name) {
  if (name == "records") return;
  if (name == "record") currentNode_.emplace();
  buffer_.emplace();
}

void LogParseOperation::didEndElement(std::string_view name) {
  if (name == "records") return;
  if (name == "record") {
    if (currentNode_ && parsedData_) parsedData_->push_back(std::move(*currentNode_));
    currentNode_.reset();
    return;
  }
  const std::string lower = platform::utf16::toLower(name);
  if (currentNode_) {
    if (std::string* field = currentNode_->fieldNamed(lower)) {
      std::string text = buffer_.value_or("");
      *field = lower == "logfile" ? readerLogFilePath(text) : std::move(text);
    }
  }
  buffer_.reset();
}

void LogParseOperation::foundCharacters(std::string_view text) {
  if (buffer_) buffer_->append(text);
}

std::string LogParseOperation::readerLogFilePath(const std::string& text) {
  // No path is no path, not the home folder.
  if (text.empty()) return text;
  if (platform::fileio::exists(text) || isInHomeFolder(text)) return text;
  return platform::text::standardizePath("~" + text);
}

#include "logging/LogParseOperation.h"

#include "foundation/xml/XmlSaxReader.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

// The reader's events, handed to the operation's own.
class Events : public XmlSaxHandler {
 public:
  explicit Events(LogParseOperation& operation) : o_(operation) {}
  void startElement(std::string_view name, const XmlAttributes&) override { o_.didStartElement(name); }
  void endElement(std::string_view name) override { o_.didEndElement(name); }
  void characters(std::string_view text) override { o_.foundCharacters(text); }

 private:
  LogParseOperation& o_;
};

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
  Events events(*this);
  XmlSaxOptions options;
  options.attributes = false;
  const bool ok = parseXml(xmlData_, events, options);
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

/*
 * Turns finished operations into records of an XML day file and reads such files back. A write
 * takes the lock, collects the element values, loads and checks what is already there, and then
 * replaces the file as a whole. The document form goes through a libxml tree, while the text form
 * cuts off the closing root tag and adds to the end. Both judge the existing file with the same
 * strict parse the readers use, so a result counts as good only when a reader would accept it.
 * writeDocumentLocked expects its caller to hold DayFileLock already.
 */
#include "logging/ViewLogsXml.h"

#include <cctype>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/LogParseOperation.h"
#include "logging/SharedFileAccess.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// One lock per day file, so a text append never interleaves with a document rewrite.
std::mutex& lockFor(const std::string& path) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(tableLock);
  // The key is the standardised path, so two spellings of one file share a mutex. Entries are not
  // removed and each mutex has its own allocation, so the returned reference stays good after
  // tableLock is released.
  auto& slot = locks[platform::text::standardizePath(path)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void trace(const std::string& message) { platform::trace(platform::TraceKind::Daemon, message, true); }

// The lock every writer of a day file holds, in this process and in any other (the daemon's
// writers and the monitor's log store): the mutex of the path, then flock on the day files'
// folder. The folder, not the file, carries it: each write replaces the file by rename, and the
// folder is there before the first file is. Opened read-only; flock needs no more.
class DayFileLock {
 public:
  explicit DayFileLock(const std::string& dayFile) : guard_(lockFor(dayFile)) {
    const std::string folder = platform::text::deletingLastPathComponent(dayFile);
    // Without an open folder there is nothing to lock: locked_ stays false and the caller gives
    // up. This is why the writers call prepareFolder before they build the lock.
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + ViewLogsXml::kLockTimeLimit;
    // LOCK_NB makes each try return at once, so the wait can end at the deadline. A lock held
    // elsewhere and an interrupting signal are tried again after 5 ms; another error ends the loop
    // immediately. The limit covers this loop only, not the wait for the mutex in guard_.
    while (!(locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!locked_) trace("View logs folder could not be locked: " + folder);
  }
  ~DayFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }
  DayFileLock(const DayFileLock&) = delete;
  DayFileLock& operator=(const DayFileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  // Declared first, so the mutex is taken before the folder is opened and released after the
  // destructor has closed fd_. Threads writing one path therefore queue here instead of polling
  // flock against each other.
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
  bool locked_ = false;
};

std::string nowText(const char* pattern) { return platform::formatDate(platform::Date::now(), pattern); }

// The record as written: the writer's own "datetime" and "logname", all values XML-safe.
struct Field {
  const char* name;
  std::string value;
  bool cdata;
};

// `datetime` and `logname` as given; the record's own when a rewrite keeps it as it stood.
std::vector<Field> fieldsWith(const LogNode& record, const std::string& datetime, const std::string& logname) {
  // The order of this list is the order of the elements in the file. "backedupfiles" is added
  // after the list so that an "mpc", when there is one, lands between it and "alert".
  std::vector<Field> fields = {
      {"uname", record.uname(), false},       {"status", record.status(), false},
      {"duration", record.duration(), false}, {"content", record.content(), true},
      {"lpath", record.lpath(), true},        {"datetime", datetime, false},
      {"files", record.files(), false},       {"filesinsync", record.filesinsync(), false},
      {"optype", record.optype(), false},     {"logfile", record.logfile(), false},
      {"logname", logname, false},            {"size", record.size(), false},
      {"alert", record.alert(), false},
  };
  if (!record.mpc().empty()) fields.push_back({"mpc", record.mpc(), false});
  fields.push_back({"backedupfiles", record.backedupfiles(), false});
  // Cleaned here for both forms, because addRecord hands the values straight to libxml, which
  // expects valid UTF-8. The text form cleans a second time while escaping; that changes nothing,
  // since U+FFFD is itself an allowed character.
  for (Field& f : fields) f.value = ViewLogsXml::xmlSafe(f.value);
  return fields;
}

std::vector<Field> fieldsOf(const LogNode& record, const std::string& dayFile) {
  // "LOGXML/03-07-2026.xml" gives the logname "03-07-2026"; a continuous-protection file keeps its
  // suffix and gives "03-07-2026_cdp".
  std::string logname = platform::text::lastPathComponent(dayFile);
  if (platform::text::endsWith(logname, ".xml")) logname.resize(logname.size() - 4);
  return fieldsWith(record, nowText(ViewLogsXml::kDateTimePattern), logname);
}

// An empty but well-formed root counts as readable: the parse then gives an empty list, which is
// not the same as no list.
bool parsesStrictly(const std::string& bytes) { return LogParseOperation(bytes, nullptr).parsedData().has_value(); }

// Renames an unreadable day file aside so that its bytes are never lost.
bool keepAside(const std::string& dayFile) {
  // At 14:05:09 on 7 March 2026, "03-07-2026.xml" becomes
  // "03-07-2026.xml.unreadable-20260307140509". A second one within the same second finds that
  // name taken and gets "-2" at the end.
  const std::string base = dayFile + ".unreadable-" + nowText("yyyyMMddHHmmss");
  std::string target = base;
  for (int n = 2; platform::fileio::exists(target) && n < 1000; ++n) target = base + "-" + std::to_string(n);
  if (!platform::safefile::rename(dayFile, target)) {
    trace("View logs file unreadable and could not be kept aside: " + dayFile);
    return false;
  }
  trace("View logs file unreadable, kept as: " + target);
  return true;
}

bool writeDayFile(const std::string& dayFile, const std::string& bytes) {
  if (!platform::fileio::atomicWrite(dayFile, bytes, 0660)) {
    trace("View logs file could not be written: " + dayFile);
    return false;
  }
  return true;
}

bool prepareFolder(const std::string& dayFile) {
  const std::string folder = platform::text::deletingLastPathComponent(dayFile);
  if (SharedFileAccess::createFolders(folder)) return true;
  trace("View logs folder could not be created: " + folder);
  return false;
}

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

Doc newDocument() {
  Doc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, BAD_CAST "records"));
  return doc;
}

// What a repaired file may carry that the strict readers refuse: a DTD and entity references.
void dropDtdAndEntityReferences(xmlDoc* doc) {
  if (xmlDtd* dtd = xmlGetIntSubset(doc)) {
    // Unlinking comes first because xmlFreeDtd does not detach the DTD from the document, which
    // would otherwise free it once more when it is freed itself.
    xmlUnlinkNode(reinterpret_cast<xmlNode*>(dtd));
    xmlFreeDtd(dtd);
  }
  // An explicit stack instead of recursion, so the depth of the nesting does not use up the call
  // stack.
  std::vector<xmlNode*> stack = {xmlDocGetRootElement(doc)};
  while (!stack.empty()) {
    xmlNode* node = stack.back();
    stack.pop_back();
    for (xmlNode* child = node ? node->children : nullptr; child;) {
      // Read before the child may be freed; afterwards child->next is gone.
      xmlNode* next = child->next;
      if (child->type == XML_ENTITY_REF_NODE) {
        xmlUnlinkNode(child);
        xmlFreeNode(child);
      } else if (child->type == XML_ELEMENT_NODE) {
        stack.push_back(child);
      }
      child = next;
    }
  }
}

// The existing day file as a document whose root is "records"; none when it cannot be repaired.
Doc parseLeniently(const std::string& bytes) {
  // xmlReadMemory takes the length as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // RECOVER keeps what could be read before and around an error. NOBLANKS drops the old
  // indentation, without which the formatted output in serialise could not indent the tree anew.
  // Entities are not substituted, so references stay as nodes that dropDtdAndEntityReferences can
  // find.
  Doc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "utf-8",
                        XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                            XML_PARSE_NOWARNING));
  if (!doc) return nullptr;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || xmlStrcmp(root->name, BAD_CAST "records") != 0) return nullptr;
  dropDtdAndEntityReferences(doc.get());
  return doc;
}

void addRecord(xmlDoc* doc, const std::vector<Field>& fields) {
  // Added as the last child of the root, so records stay in the order they were written.
  xmlNode* record = xmlNewChild(xmlDocGetRootElement(doc), nullptr, BAD_CAST "record", nullptr);
  for (const Field& f : fields) {
    if (f.cdata) {
      xmlNode* element = xmlNewChild(record, nullptr, BAD_CAST f.name, nullptr);
      xmlAddChild(element, xmlNewCDataBlock(doc, BAD_CAST f.value.data(), static_cast<int>(f.value.size())));
    } else {
      xmlNewTextChild(record, nullptr, BAD_CAST f.name, BAD_CAST f.value.c_str());  // escapes the text
    }
  }
}

std::string serialise(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  // When the dump fails, mem stays null and the result is empty. An empty text does not parse
  // strictly, so writeDocumentLocked notices the failure there.
  xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "utf-8", 1);
  std::string out = mem ? std::string(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size)) : "";
  xmlFree(mem);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The library's global state is set up once, before any thread parses or writes.
void initLibrary() {
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
}

// Where the closing root tag of a text-form or document-form file begins; npos when the file
// does not end with one.
std::size_t closingTagStart(const std::string& bytes) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // White space is skipped twice: after the tag, and between the name and ">", since "</records >"
  // is valid too. For "<records>\n</records>\n" the result is 10, the index of the last "<". For
  // "<records/>" the text before ">" ends in "/", so the result is npos.
  std::size_t end = bytes.size();
  while (end > 0 && isSpace(bytes[end - 1])) --end;
  if (end == 0 || bytes[end - 1] != '>') return std::string::npos;
  --end;
  while (end > 0 && isSpace(bytes[end - 1])) --end;
  static const std::string kOpen = "</records";
  if (end < kOpen.size() || bytes.compare(end - kOpen.size(), kOpen.size(), kOpen) != 0) return std::string::npos;
  return end - kOpen.size();
}

// The caller must hold the DayFileLock of dayFile. This function does not take it, because
// appendRecordText calls it with the lock held and a std::mutex cannot be locked twice by one
// thread.
bool writeDocumentLocked(const std::string& dayFile, const LogNode& record, bool continuousProtection) {
  initLibrary();
  if (!prepareFolder(dayFile)) return false;
  const std::vector<Field> fields = fieldsOf(record, dayFile);
  Doc doc;
  bool keptAside = false;
  if (!continuousProtection && platform::fileio::exists(dayFile)) {
    const std::optional<std::string> bytes = platform::fileio::readFile(dayFile, platform::safefile::kDayFileMaxBytes);
    if (!bytes) {
      trace("View logs file could not be read: " + dayFile);
      return false;
    }
    // Parsed leniently even when the strict parse fails: the bytes are then renamed aside, but the
    // records that could be repaired stay in doc and go into the new file ahead of the new record.
    doc = parseLeniently(*bytes);
    // A file the readers refuse, or one whose root is not "records", is never overwritten.
    if (!doc || !parsesStrictly(*bytes)) {
      if (!keepAside(dayFile)) return false;
      keptAside = true;
    }
  } else if (continuousProtection && platform::fileio::exists(dayFile)) {
    // The day's latest record replaces the file, unless the file is one the readers refuse.
    const std::optional<std::string> bytes = platform::fileio::readFile(dayFile, platform::safefile::kDayFileMaxBytes);
    if (bytes && !parsesStrictly(*bytes)) {
      if (!keepAside(dayFile)) return false;
      keptAside = true;
    }
  }
  if (!doc) doc = newDocument();
  addRecord(doc.get(), fields);
  std::string out = serialise(doc.get());
  // The output is checked before it reaches the disk. keptAside prevents a second rename when the
  // old file has already been moved. The fresh document holds nothing but this record, whose
  // values have been through xmlSafe.
  if (!parsesStrictly(out)) {
    // What was repaired cannot be written back readably: the day starts again with this record,
    // and the file it came from is kept.
    if (!keptAside && platform::fileio::exists(dayFile) && !keepAside(dayFile)) return false;
    doc = newDocument();
    addRecord(doc.get(), fields);
    out = serialise(doc.get());
  }
  return writeDayFile(dayFile, out);
}

}  // namespace

static std::string fieldsText(const std::vector<Field>& fields);

std::string ViewLogsXml::folderInSessionLogs(const std::string& sessionLogsFolder) {
  return sessionLogsFolder + "/LOGXML";
}

std::string ViewLogsXml::dayFilePath(const std::string& folder, bool continuousProtection) {
  return folder + "/" + nowText(kDayPattern) + (continuousProtection ? "_cdp.xml" : ".xml");
}

bool ViewLogsXml::writeRecord(const std::string& dayFile, const LogNode& record, bool continuousProtection) {
  if (!prepareFolder(dayFile)) return false;
  DayFileLock lock(dayFile);
  if (!lock.locked()) return false;
  return writeDocumentLocked(dayFile, record, continuousProtection);
}

bool ViewLogsXml::appendRecordText(const std::string& dayFile, const LogNode& record) {
  if (!prepareFolder(dayFile)) return false;
  DayFileLock lock(dayFile);
  if (!lock.locked()) return false;
  const std::string text = recordText(record, dayFile);
  // The cut in appendRecordText lies directly before "</records", so the line of blanks stays in
  // the file. After two appends there is one such line between the records and one before the
  // closing tag.
  static const std::string kTail = "        \n</records>";
  if (platform::fileio::exists(dayFile)) {
    const std::optional<std::string> bytes = platform::fileio::readFile(dayFile, platform::safefile::kDayFileMaxBytes);
    if (!bytes) {
      trace("View logs file could not be read: " + dayFile);
      return false;
    }
    if (parsesStrictly(*bytes)) {
      const std::size_t cut = closingTagStart(*bytes);
      // A readable file without a closing tag of its own ("<records/>"): the document form keeps it.
      if (cut == std::string::npos) return writeDocumentLocked(dayFile, record, false);
      return writeDayFile(dayFile, bytes->substr(0, cut) + text + kTail);
    }
    // Unlike the document form, the text form repairs nothing: the new file starts with this
    // record alone, and the earlier ones are found only in the file kept aside.
    if (!keepAside(dayFile)) return false;
  }
  return writeDayFile(dayFile, std::string(kDeclaration) + "\n<records>\n" + text + kTail);
}

std::string ViewLogsXml::recordText(const LogNode& record, const std::string& dayFile) {
  return fieldsText(fieldsOf(record, dayFile));
}

std::string ViewLogsXml::storedRecordText(const LogNode& record) {
  return fieldsText(fieldsWith(record, record.datetime(), record.logname()));
}

std::string ViewLogsXml::documentText(const std::vector<LogNode>& records, const std::vector<std::string>& unreadable) {
  std::string out = std::string(kDeclaration) + "\n<records>\n";
  for (const LogNode& r : records) out += storedRecordText(r);
  // Raw texts go in unescaped, as they were found, so a day that holds one still does not parse as
  // a whole afterwards. They also move behind the readable records: a, bad, c comes back as a, c,
  // bad.
  for (const std::string& raw : unreadable) out += raw + "\n";
  out += "</records>\n";
  return out;
}

ViewLogsXml::EditResult ViewLogsXml::editDayFile(const std::string& dayFile,
                                                 const std::function<bool(DayFileContent&)>& change) {
  // The lock is held while `change` runs, so `change` must not call a writer. For the same file it
  // would wait for a mutex its own thread holds; for another file in the folder, flock on the
  // second descriptor would wait for the first until the time limit and fail. The lock needs the
  // folder, so a missing folder gives kFailed, while kMissing means that the file could not be
  // read.
  DayFileLock lock(dayFile);
  if (!lock.locked()) return EditResult::kFailed;
  std::optional<DayFileContent> content = listDayFile(dayFile);
  if (!content) return EditResult::kMissing;
  // On false, whatever `change` did to the content is dropped with it.
  if (!change(*content)) return EditResult::kUnchanged;
  // Texts that did not parse count as content too, so a day with only such texts left is
  // rewritten, not removed.
  if (content->records.empty() && content->unreadable.empty()) {
    return platform::safefile::removeFile(dayFile) ? EditResult::kWritten : EditResult::kFailed;
  }
  platform::safefile::WriteOptions options;
  options.mode = 0660;
  options.keepExisting = true;
  options.plainFileOnly = true;
  if (!platform::safefile::writeAtomically(dayFile, documentText(content->records, content->unreadable), options)) {
    trace("View logs file could not be written: " + dayFile);
    return EditResult::kFailed;
  }
  return EditResult::kWritten;
}

static std::string fieldsText(const std::vector<Field>& fields) {
  std::string out = "    <record>\n";
  for (const Field& f : fields) {
    out += "        <";
    out += f.name;
    out += '>';
    out += f.cdata ? ViewLogsXml::cdataSection(f.value) : ViewLogsXml::escapedText(f.value);
    out += "</";
    out += f.name;
    out += ">\n";
  }
  out += "    </record>\n";
  return out;
}

std::optional<std::vector<LogNode>> ViewLogsXml::readDayFile(const std::string& dayFile) {
  const std::optional<std::string> bytes = platform::fileio::readFile(dayFile, platform::safefile::kDayFileMaxBytes);
  if (!bytes) return std::nullopt;
  // All or nothing: one bad record makes the whole day come back as none. listDayText is the way
  // to get at the others.
  return LogParseOperation(*bytes, nullptr).parsedData();
}

ViewLogsXml::DayFileContent ViewLogsXml::listDayText(const std::string& bytes) {
  DayFileContent out;
  {
    LogParseOperation whole(bytes, nullptr);
    if (whole.parsedData()) {
      out.records = *whole.parsedData();
      return out;
    }
  }
  out.whole = false;
  // Record by record: each "<record" up to its "</record>" (or up to the next record when the
  // closing tag is missing) is parsed as a document of its own.
  auto recordStart = [&bytes](std::size_t from) {
    for (std::size_t at = bytes.find("<record", from); at != std::string::npos; at = bytes.find("<record", at + 1)) {
      // Seven is the length of "<record". The character after it tells a record from the root:
      // "<records>" has "s" there and is passed over, while "<record>", "<record/>" and "<record "
      // are taken.
      const std::size_t after = at + 7;
      if (after < bytes.size() && (bytes[after] == '>' || bytes[after] == '/' || std::isspace(static_cast<unsigned char>(bytes[after]))))
        return at;
    }
    return std::string::npos;
  };
  static constexpr std::string_view kClose = "</record>";
  for (std::size_t at = recordStart(0); at != std::string::npos;) {
    const std::size_t next = recordStart(at + 1);
    const std::size_t close = bytes.find(kClose, at);
    // The chunk ends at the next record's start unless its own closing tag comes earlier. In
    // "<record>A<record>B</record>" the first closing tag lies behind the second start, so the
    // first chunk is "<record>A" and the second record is still read in full.
    std::size_t end = next == std::string::npos ? bytes.size() : next;
    if (close != std::string::npos && close < end) end = close + kClose.size();
    const std::string chunk = bytes.substr(at, end - at);
    // The chunk needs a root of its own, because the parser expects "records" at the top.
    LogParseOperation one("<records>" + chunk + "</records>", nullptr);
    if (one.parsedData() && one.parsedData()->size() == 1) {
      out.records.push_back(one.parsedData()->front());
    } else {
      // Leading white space and a stray closing root are no part of the record's text.
      std::string raw = chunk;
      while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.pop_back();
      static constexpr std::string_view kRootClose = "</records>";
      if (raw.size() >= kRootClose.size() && raw.compare(raw.size() - kRootClose.size(), kRootClose.size(), kRootClose) == 0)
        raw.resize(raw.size() - kRootClose.size());
      out.unreadable.push_back(raw);
    }
    at = next;
  }
  return out;
}

std::optional<ViewLogsXml::DayFileContent> ViewLogsXml::listDayFile(const std::string& dayFile) {
  const std::optional<std::string> bytes = platform::fileio::readFile(dayFile, platform::safefile::kDayFileMaxBytes);
  if (!bytes) return std::nullopt;
  return listDayText(*bytes);
}

std::string ViewLogsXml::escapedText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : xmlSafe(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // An XML parser turns a bare carriage return into a line feed, so it only survives as a
      // reference. Bytes of multi-byte characters are 0x80 or higher and never match a case here.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ViewLogsXml::cdataSection(const std::string& text) {
  const std::string safe = xmlSafe(text);
  std::string out = "<![CDATA[";
  std::size_t from = 0;
  // The cut falls after "]]", and the ">" opens the next section, so neither section holds the
  // whole sequence. "x]]>y" becomes "<![CDATA[x]]]]><![CDATA[>y]]>".
  for (std::size_t at; (at = safe.find("]]>", from)) != std::string::npos; from = at + 2) {
    out.append(safe, from, at + 2 - from);
    out += "]]><![CDATA[";
  }
  out.append(safe, from, std::string::npos);
  return out + "]]>";
}

std::string ViewLogsXml::xmlSafe(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    char32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    }
    // The length test comes first, so a character cut off at the end of the text is invalid and no
    // byte behind it is read. A stray continuation byte matches none of the lead patterns, keeps
    // len 0 and is invalid as well.
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (valid) {
      // Indexed by len: the smallest code point that needs that many bytes. 0xC0 0xAF decodes to
      // 0x2F, which is below 0x80, so this overlong form is refused, as are surrogates and values
      // above 0x10FFFF.
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    const bool allowed = valid && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                                   (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000);
    if (allowed) {
      out.append(text, i, len);
      i += len;
    } else {
      out += kReplacement;
      // A well-formed but forbidden character is replaced as a whole. After an invalid byte the
      // scan moves on by one only, so that a good character right behind it is not swallowed: 0xC0
      // 0xAF gives two replacements, 0xFF followed by "a" gives one and the "a".
      i += valid ? len : 1;
    }
  }
  return out;
}

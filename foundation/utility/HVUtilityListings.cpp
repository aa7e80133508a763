// HVUtility: server listing parsers and engine-output names.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/utility/HVUtility.h"
#include "platform/Text.h"

namespace {

// Names of the service's own bookkeeping files, never shown in a listing.
constexpr std::array<std::string_view, 4> kServiceFiles = {"filelist_final.ldb", "filelist.ldb", "Encrypted_Data",
                                                           "backup_restore_logs_do_not_delete"};

struct ListingState {
  std::mutex lock;
  HVUtility::UserDefaultsReader defaults;
  std::map<std::string, std::string> sizeChecklist;  // uSizeChecklist: "/" + name -> size text
  platform::Array serverFiles;                       // uServerFiles
};

ListingState& state() {
  static ListingState s;
  return s;
}

bool showHiddenFiles() {
  HVUtility::UserDefaultsReader reader;
  {
    std::lock_guard guard(state().lock);
    reader = state().defaults;
  }
  return reader && reader("ShowHiddenFilesKey ").toBool();
}

// Value of one bracketed piece: from after its first "[" on, else the whole piece.
std::string fieldValue(std::string_view piece) {
  const std::size_t open = piece.find('[');
  return std::string(open == std::string_view::npos ? piece : piece.substr(open + 1));
}

// Length of the line terminator at `i` ("\n", "\v", "\f", "\r", U+0085, U+2028, U+2029), 0 when
// none: where "." of a regular expression stops.
std::size_t terminatorAt(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= '\n' && c <= '\r') return 1;
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
    return 3;
  return 0;
}

std::size_t lineEnd(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (terminatorAt(s, i)) return i;
  return s.size();
}

// The first match of the greedy pattern open (.*) close: from the first opener that has a closer
// later on its own line, to the last closer of that line.
std::string firstEnclosed(std::string_view s, char open, char close) {
  std::size_t i = s.find(open);
  while (i != std::string_view::npos) {
    const std::size_t end = lineEnd(s, i + 1);
    const std::size_t last = s.substr(0, end).rfind(close);
    if (last != std::string_view::npos && last > i) return std::string(s.substr(i, last - i + 1));
    // No closer on this line: openers further on the same line have none either.
    i = s.find(open, end);
  }
  return {};
}

// The compiled case-insensitive pattern, kept per thread (callers use a few fixed patterns).
const icu::RegexPattern* compiled(const std::string& pattern) {
  thread_local std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>> cache;
  if (auto it = cache.find(pattern); it != cache.end()) return it->second.get();
  if (cache.size() >= 64) cache.clear();
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_FAILURE(status)) p.reset();
  return cache.emplace(pattern, std::move(p)).first->second.get();
}

// The first match as [start, end) in the UTF-16 text; none when there is no non-empty one.
std::optional<std::pair<int32_t, int32_t>> firstMatch(const icu::UnicodeString& text, const std::string& pattern) {
  const icu::RegexPattern* p = compiled(pattern);
  if (!p) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(text, status));
  if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) return std::nullopt;
  const int32_t start = m->start(status);
  const int32_t end = m->end(status);
  if (U_FAILURE(status) || end <= start) return std::nullopt;
  return std::make_pair(start, end);
}

}  // namespace

void HVUtility::setStandardUserDefaultsReader(UserDefaultsReader reader) {
  std::lock_guard guard(state().lock);
  state().defaults = std::move(reader);
}

platform::Array HVUtility::collectServerFiles(const std::string& listing, const std::string& /*user*/) {
  const bool showHidden = showHiddenFiles();
  platform::Array files;
  std::vector<std::pair<std::string, std::string>> sizes;
  for (const std::string& record : platform::text::split(listing, "||")) {
    if (record.empty()) continue;
    const std::vector<std::string> parts = platform::text::split(record, "//");
    if (parts.size() < 2) continue;
    std::vector<std::string> fields = platform::text::split(parts[1], "|");
    if (fields.size() != 4) continue;
    const std::string& name = fields[0];
    if (!showHidden && platform::text::startsWith(name, ".")) continue;
    if (platform::text::endsWith(name, ".idxlist")) continue;
    bool serviceFile = false;
    for (std::string_view f : kServiceFiles) serviceFile = serviceFile || name == f;
    if (serviceFile) continue;
    sizes.emplace_back("/" + name, fields[1]);
    files.push_back(platform::Value::dictionary(
        {{"filePath", fields[0]}, {"fileSize", fields[1]}, {"fileModificationDate", fields[2]}}));
  }
  std::lock_guard guard(state().lock);
  for (auto& [path, size] : sizes) state().sizeChecklist[path] = std::move(size);
  state().serverFiles = files;
  return files;
}

std::optional<std::string> HVUtility::remoteFileSize(const std::string& remotePath) {
  std::lock_guard guard(state().lock);
  const auto it = state().sizeChecklist.find(remotePath);
  if (it == state().sizeChecklist.end()) return std::nullopt;
  return it->second;
}

void HVUtility::parsedEntriesForOutputInfoSearch1(std::string_view line, std::string* fileSize,
                                                  std::string* filePath, std::string* fileModifiedDate,
                                                  std::string* version) {
  const std::vector<std::string> pieces = platform::text::split(line, "]");
  if (pieces.size() < 5) return;
  if (fileModifiedDate) *fileModifiedDate = fieldValue(pieces[0]);
  if (fileSize) *fileSize = fieldValue(pieces[1]);
  if (version) *version = fieldValue(pieces[2]);
  if (filePath) {
    if (pieces.size() == 5) {
      *filePath = fieldValue(pieces[4]);
    } else {
      // Pieces 5 up to the second-to-last: a path that holds "]" stays whole.
      std::string joined = pieces[4];
      for (std::size_t i = 5; i + 1 < pieces.size(); ++i) joined += "]" + pieces[i];
      *filePath = fieldValue(joined);
    }
  }
}

long HVUtility::LocateCharecter(std::string_view text, char32_t character) {
  if (text.empty()) return -1;
  std::string needle;
  icu::UnicodeString(static_cast<UChar32>(character)).toUTF8String(needle);
  if (needle.empty()) return -1;
  const std::size_t at = text.find(needle);
  return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

std::string HVUtility::getQarnOutFileName(std::string_view line) {
  std::string name = firstEnclosed(line, '[', ']');
  if (name.empty()) name = firstEnclosed(line, '"', '"');
  return name;
}

std::string HVUtility::getQarnOutSpecialFileName(std::string_view line) {
  const std::size_t open = line.find('[');
  if (open == std::string_view::npos) return {};
  return std::string(line.substr(open, lineEnd(line, open) - open));
}

std::string HVUtility::trimPath(const std::string& text, const std::string& pattern) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  const auto m = firstMatch(u, pattern);
  if (!m) return {};
  std::string out;
  u.tempSubStringBetween(m->first, m->second).toUTF8String(out);
  return out;
}

std::string HVUtility::trimSpecialPath(const std::string& text, const std::string& pattern) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  const auto m = firstMatch(u, pattern);
  if (!m) return {};
  std::string out;
  u.tempSubString(m->first).toUTF8String(out);
  return out;
}

#include "engine/HVSYNCParser.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// UTF-16 units of a short text; an invalid byte counts as one unit.
std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The text of a piece after its first "[" (the whole piece when it holds none).
std::string_view afterOpenBracket(std::string_view piece) {
  if (!piece.empty() && piece[0] == '[') return piece.substr(1);  // the usual column
  const void* at = std::memchr(piece.data(), '[', piece.size());
  if (!at) return piece;
  const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(at) - piece.data());
  return piece.substr(i + 1);
}

constexpr std::string_view kMissingCumSize = "[              0";

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference "&#n;" / "&#xh;" at `at`: the number (saturated above the Unicode range)
// and the index after the reference (its ";" included when present). False when no digit follows.
bool numericReference(std::string_view t, std::size_t at, char32_t& value, std::size_t& end) {
  std::size_t j = at + 2;
  const bool hex = j < t.size() && t[j] == 'x';
  if (hex) ++j;
  const std::size_t digits = j;
  std::uint32_t v = 0;
  while (j < t.size()) {
    const int d = digitValue(t[j], hex);
    if (d < 0) break;
    v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
    ++j;
  }
  if (j == digits) return false;
  if (j < t.size() && t[j] == ';') ++j;
  value = v;
  end = j;
  return true;
}

bool startsWith(std::string_view t, std::size_t at, std::string_view p) {
  return t.size() - at >= p.size() && std::memcmp(t.data() + at, p.data(), p.size()) == 0;
}

}  // namespace

bool decodeXMLEntitiesInto(std::string_view t, std::string& out) {
  std::size_t amp = t.find('&');
  if (amp == std::string_view::npos) return false;
  out.clear();
  out.reserve(t.size() + t.size() / 4);
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(t.data() + i, amp - i);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{{
        {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}}};
    bool named = false;
    for (const auto& [entity, c] : kNamed) {
      if (startsWith(t, amp, entity)) {
        out.push_back(c);
        i = amp + entity.size();
        named = true;
        break;
      }
    }
    if (!named) {
      char32_t cp = 0;
      std::size_t end = 0;
      if (startsWith(t, amp, "&#") && numericReference(t, amp, cp, end)) {
        // A high surrogate followed by a low one: the pair's character.
        if (cp >= 0xD800 && cp <= 0xDBFF && startsWith(t, end, "&#")) {
          char32_t low = 0;
          std::size_t lowEnd = 0;
          if (numericReference(t, end, low, lowEnd) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            end = lowEnd;
          }
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          out.append(t.data() + amp, end - amp);  // no such character: as written
        } else {
          appendUtf8(out, cp);
        }
        i = end;
      } else {
        out.push_back('&');  // not a reference: the "&" as written, the rest scanned on
        i = amp + 1;
      }
    }
    amp = t.find('&', i);
  }
  out.append(t.data() + i, t.size() - i);
  return true;
}

std::string stringByDecodingXMLEntities(std::string_view text) {
  std::string out;
  if (!decodeXMLEntitiesInto(text, out)) out.assign(text);
  return out;
}

const std::vector<std::string_view>* HVSYNCParser::HeadderForType(std::int32_t option) {
  using V = std::vector<std::string_view>;
  static const std::array<V, 9> sets{{
      // sFileTransfer
      V{"offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "rate_trf", "remain_time", "trf_type", "fname"},
      V{"mod_time", "size", "file_ver", "in_trash", "fname"},  // sSearch
      V{"perm", "size", "file_ver", "mod_time", "fname"},      // sRemoteList
      V{"mod_time", "size", "ver"},                            // sVersionsList
      V{"op", "fname"},                                        // sDeletionList
      V{"quota_used", "files_count"},                          // sQuotaInfo
      V{"folder_size", "files_count"},                         // sFolderSizeInfo
      // sFileTransfer_old
      V{"offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "rate_trf", "remain_time", "trf_type", "fname"},
      V{"perm", "size", "mod_time", "fname"},  // sSearchOld
  }};
  if (option < 0 || option > 8) return nullptr;
  return &sets[static_cast<std::size_t>(option)];
}

std::int32_t HVSYNCParser::FlatParseStringData(std::string_view line, DataHandler& handler,
                                               const std::vector<std::string_view>& columns) {
  const std::size_t cols = columns.size();
  if (cols == 0) return kTooShort;
  // One pass over the line: the number of pieces, and where the first pieces end.
  constexpr std::size_t kKept = 64;
  std::array<std::size_t, kKept> ends;  // filled before use
  std::size_t closes = 0;
  {
    const char* p = line.data();
    const char* const e = p + line.size();
    while (p < e) {
      const void* hit = std::memchr(p, ']', static_cast<std::size_t>(e - p));
      if (!hit) break;
      const char* c = static_cast<const char*>(hit);
      if (closes < kKept) ends[closes] = static_cast<std::size_t>(c - line.data());
      ++closes;
      p = c + 1;
    }
  }
  const std::size_t pieceCount = closes + 1;
  const bool insertCumSize = pieceCount == 10;

  // The first `cols` pieces that are not empty (the missing cum_size column counted in place),
  // each with where it starts in the line (npos for the inserted one).
  struct Piece {
    std::string_view text;
    std::size_t start;
  };
  std::array<Piece, 16> pieces;  // filled before use
  std::vector<Piece> morePieces;  // only for header sets wider than 16 (none today)
  std::size_t found = 0;
  auto add = [&](Piece p) {
    if (found < pieces.size()) pieces[found] = p;
    else morePieces.push_back(p);
    ++found;
  };
  auto pieceAt = [&](std::size_t i) -> const Piece& { return i < pieces.size() ? pieces[i] : morePieces[i - pieces.size()]; };

  std::size_t start = 0;
  std::size_t index = 0;
  bool atEnd = false;
  while (found < cols && !atEnd) {
    if (insertCumSize && index == 4) {
      add({kMissingCumSize, std::string_view::npos});
      if (found >= cols) break;
    }
    std::size_t close;
    if (index < closes) close = index < kKept ? ends[index] : line.find(']', start);
    else close = std::string_view::npos;
    const std::size_t end = close == std::string_view::npos ? line.size() : close;
    if (end > start) add({line.substr(start, end - start), start});
    ++index;
    if (close == std::string_view::npos) atEnd = true;
    else start = close + 1;
  }
  if (found < cols) return kTooShort;

  for (std::size_t i = 0; i + 1 < cols; ++i) handler.Data(afterOpenBracket(pieceAt(i).text), columns[i]);

  const Piece& last = pieceAt(cols - 1);
  if (last.start != std::string_view::npos) {
    // The rest of the line as written, from the last column's "[" on, less the "]" closing it.
    std::string_view rest = line.substr(last.start);
    const void* open = std::memchr(last.text.data(), '[', last.text.size());
    if (open) rest = line.substr(static_cast<std::size_t>(static_cast<const char*>(open) - line.data()) + 1);
    if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
    handler.Data(rest, columns[cols - 1]);
    return kParsed;
  }
  // The inserted column is the last one (a five-column set): it and the remaining pieces, joined.
  std::string joined(afterOpenBracket(last.text));
  std::size_t s = start;
  while (s <= line.size()) {
    const std::size_t close = line.find(']', s);
    const std::size_t end = close == std::string_view::npos ? line.size() : close;
    if (end > s) {
      joined += ']';
      joined.append(line.substr(s, end - s));
    }
    if (close == std::string_view::npos) break;
    s = close + 1;
  }
  handler.Data(joined, columns[cols - 1]);
  return kParsed;
}

std::int32_t HVSYNCParser::ExtractData(std::string_view chunk, std::string_view& key, std::string_view& value) {
  const std::size_t eq = chunk.find('=');
  if (eq == std::string_view::npos) return -1;
  const std::size_t from = eq + 2;        // past "=" and the opening quote
  if (chunk.size() < from + 1) return -1;  // no room for the closing quote
  key = chunk.substr(0, eq);
  value = chunk.substr(from, chunk.size() - 1 - from);
  return 0;
}

std::int32_t HVSYNCParser::xmlParseStringData(std::string_view line, DataHandler& handler) {
  thread_local std::string decoded;
  const std::size_t n = line.size();
  std::size_t s = 0;
  while (s < n) {
    if (line[s] == '>' || (line[s] == '/' && s + 1 < n && line[s + 1] == '>')) break;  // end of the element
    bool inQuotes = false;
    std::size_t i = s;
    std::size_t next = std::string_view::npos;
    for (; i < n; ++i) {
      const char c = line[i];
      if (c == '"') {
        inQuotes = !inQuotes;
        continue;
      }
      if (inQuotes) continue;
      if (c == ' ' || c == '\t') {
        next = i + 1;
        break;
      }
      if (c == '>' || (c == '/' && i + 1 < n && line[i + 1] == '>')) {
        next = i;
        break;
      }
    }
    if (next == std::string_view::npos) break;  // cut off by the end of the line: not handed on
    std::string_view key;
    std::string_view raw;
    if (ExtractData(line.substr(s, i - s), key, raw) == 0) {
      if (decodeXMLEntitiesInto(raw, decoded)) handler.Data(decoded, key);
      else handler.Data(raw, key);
    }
    s = next;
  }
  return kParsed;
}

std::int32_t HVSYNCParser::ParseLineStr(std::string_view line, DataHandler& handler, std::int32_t columnOption) {
  handler.ClearData();
  if (line.size() < 2 || (line.size() <= 4 && utf16Units(line) < 2)) return kTooShort;
  if (line[0] == '[') {
    const std::vector<std::string_view>* columns = HeadderForType(columnOption);
    if (!columns) return kTooShort;
    return FlatParseStringData(line, handler, *columns);
  }
  if (line[0] == '<') return xmlParseStringData(line, handler);
  const std::size_t lt = line.find('<');
  if (lt == std::string_view::npos || line.find('>') == std::string_view::npos) return kNotRecord;
  return xmlParseStringData(line.substr(lt), handler);
}

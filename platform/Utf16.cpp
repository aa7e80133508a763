#include "platform/Utf16.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <climits>
#include <vector>

namespace platform::utf16 {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

bool isLead(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Converts with U+FFFD for every ill-formed sequence; reports how many were replaced.
std::u16string convertFromUtf8(std::string_view s, int32_t* substitutions) {
  if (substitutions) *substitutions = 0;
  if (s.empty()) return {};
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 2)) return {};
  const auto srcLen = static_cast<int32_t>(s.size());
  // Never more UTF-16 units than UTF-8 bytes.
  std::u16string out(s.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  int32_t subs = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &written,
                       s.data(), srcLen, kReplacement, &subs, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  out.resize(static_cast<std::size_t>(written));
  if (substitutions) *substitutions = subs;
  return out;
}

}  // namespace

std::u16string fromUtf8(std::string_view s) { return convertFromUtf8(s, nullptr); }

std::string toUtf8(std::u16string_view s) {
  if (s.empty()) return {};
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 3)) return {};
  // At most three bytes per unit (a pair of two units makes four bytes).
  std::string out(s.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                     reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), kReplacement,
                     nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool isValidUtf8(std::string_view s) {
  if (s.empty()) return true;
  int32_t subs = 0;
  std::u16string u = convertFromUtf8(s, &subs);
  return !u.empty() && subs == 0;
}

std::size_t length(std::string_view utf8) {
  // ASCII is one unit a byte (nearly every log line); anything else goes through the converter,
  // which decides how ill-formed bytes count.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return utf8.size();
  return fromUtf8(utf8).size();
}

std::string prefix(std::string_view utf8, std::size_t n, bool keepPairs) {
  std::u16string u = fromUtf8(utf8);
  if (n >= u.size()) return toUtf8(u);
  if (keepPairs && n > 0 && isLead(u[n - 1]) && isTrail(u[n])) --n;
  return toUtf8(std::u16string_view(u).substr(0, n));
}

std::string suffix(std::string_view utf8, std::size_t n, bool keepPairs) {
  std::u16string u = fromUtf8(utf8);
  if (n >= u.size()) return toUtf8(u);
  std::size_t start = u.size() - n;
  if (keepPairs && start > 0 && isTrail(u[start]) && isLead(u[start - 1])) ++start;
  return toUtf8(std::u16string_view(u).substr(start));
}

std::string replaceAllCaseInsensitive(std::string_view haystack, std::string_view needle,
                                      std::string_view replacement) {
  if (needle.empty()) return std::string(haystack);
  // Plain ASCII on both sides (nearly every log line): simple case folding is ASCII folding there,
  // so a byte search gives the same result without converting the whole text.
  auto isAscii = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (isAscii(haystack) && isAscii(needle)) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string out;
    out.reserve(haystack.size());
    std::size_t copied = 0;  // haystack before this is in `out`
    std::size_t i = 0;
    while (i + needle.size() <= haystack.size()) {
      bool match = true;
      for (std::size_t j = 0; match && j < needle.size(); ++j) match = lower(haystack[i + j]) == lower(needle[j]);
      if (match) {
        out.append(haystack, copied, i - copied);
        out += replacement;
        i += needle.size();
        copied = i;
      } else {
        ++i;
      }
    }
    out.append(haystack, copied, std::string_view::npos);
    return out;
  }
  const std::u16string hay = fromUtf8(haystack);
  const std::u16string ndl = fromUtf8(needle);

  // Simple (one code point to one code point) folding keeps a match's extent in the
  // original text exact.
  struct Cp {
    UChar32 folded;
    std::size_t begin;  // UTF-16 offset in `hay`
  };
  auto decode = [](const std::u16string& s) {
    std::vector<Cp> cps;
    cps.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t begin = i;
      UChar32 c;
      U16_NEXT(s.data(), i, s.size(), c);
      cps.push_back({u_foldCase(c, U_FOLD_CASE_DEFAULT), begin});
    }
    return cps;
  };
  const std::vector<Cp> h = decode(hay);
  const std::vector<Cp> n = decode(ndl);
  const std::u16string rep = fromUtf8(replacement);

  std::u16string out;
  out.reserve(hay.size());
  std::size_t copiedUpTo = 0;  // UTF-16 offset
  std::size_t i = 0;
  while (i + n.size() <= h.size()) {
    bool match = true;
    for (std::size_t k = 0; k < n.size(); ++k) {
      if (h[i + k].folded != n[k].folded) {
        match = false;
        break;
      }
    }
    if (!match) {
      ++i;
      continue;
    }
    const std::size_t begin = h[i].begin;
    const std::size_t end = (i + n.size() < h.size()) ? h[i + n.size()].begin : hay.size();
    out.append(hay, copiedUpTo, begin - copiedUpTo);
    out.append(rep);
    copiedUpTo = end;
    i += n.size();
  }
  out.append(hay, copiedUpTo, std::u16string::npos);
  return toUtf8(out);
}

std::string toLower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string toUpper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace platform::utf16

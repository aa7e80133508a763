#include "foundation/http/urlEncode.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "platform/Utf16.h"

namespace {

namespace utf16 = platform::utf16;

constexpr std::size_t kHeaderUnits = 11;  // pad digit + ten length digits

bool isLead(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// True when every surrogate is part of a proper pair, i.e. the units can travel as UTF-8.
bool isWellFormed(std::u16string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (isLead(u[i])) {
      if (i + 1 >= u.size() || !isTrail(u[i + 1])) return false;
      ++i;
    } else if (isTrail(u[i])) {
      return false;
    }
  }
  return true;
}

// Leading digits after optional white space and sign, as the platform's integer value of a text.
std::int64_t integerValue(std::u16string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t' || s[i] == u'\n' || s[i] == u'\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  std::int64_t v = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    const int d = s[i] - u'0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return negative ? -v : v;
}

std::string encode(std::string_view text, bool webSocket) {
  if (text.empty() || !utf16::isValidUtf8(text)) return {};
  std::u16string plain = utf16::fromUtf8(text);
  const std::size_t n = plain.size();
  std::size_t k = 4 - n % 4;  // 1-4: a whole number of groups still gets four
  if (webSocket && n % 4 == 0) k = 0;
  plain.append(k, u'#');

  char header[32];
  std::snprintf(header, sizeof header, "%zu%010zu", k, n);
  std::u16string h = utf16::fromUtf8(header);
  h += urlEncode::swapCharsToEnc(plain);
  if (!isWellFormed(h)) return {};

  const std::string firstPass = urlEncode::base64EncodeData(utf16::toUtf8(h));
  const std::u16string rotated = urlEncode::swapCharsToEnc(utf16::fromUtf8(firstPass));
  return urlEncode::base64EncodeData(utf16::toUtf8(rotated));
}

// Swaps the two halves of every whole group; a short tail stays as it is.
std::u16string swapHalves(std::u16string_view s) {
  std::u16string out(s);
  for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
    std::swap(out[i], out[i + 2]);
    std::swap(out[i + 1], out[i + 3]);
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string urlEncode::encodePerRequirement(std::string_view text) { return encode(text, false); }

std::string urlEncode::encodePerRequirementForWebSock(std::string_view text) { return encode(text, true); }

std::string urlEncode::decodePerRequirement(std::string_view scrambled) {
  if (scrambled.empty()) return {};
  const std::optional<std::string> outer = base64DecodeString(scrambled);
  if (!outer || !utf16::isValidUtf8(*outer)) return {};
  const std::u16string firstPass = swapCharsToDec(utf16::fromUtf8(*outer));
  const std::optional<std::string> inner = base64DecodeString(utf16::toUtf8(firstPass));
  if (!inner || !utf16::isValidUtf8(*inner)) return {};
  const std::u16string h = utf16::fromUtf8(*inner);
  if (h.size() < kHeaderUnits) return {};

  const std::int64_t k = integerValue(std::u16string_view(h).substr(0, 1));
  const std::int64_t n = integerValue(std::u16string_view(h).substr(1, kHeaderUnits - 1));
  if (k < 0 || n < 0) return {};
  const std::size_t available = h.size() - kHeaderUnits;
  if (static_cast<std::uint64_t>(n) > available || static_cast<std::uint64_t>(k) > available - n) return {};

  const std::u16string body =
      swapCharsToDec(std::u16string_view(h).substr(kHeaderUnits, static_cast<std::size_t>(k + n)));
  if (body.size() < static_cast<std::size_t>(n)) return {};
  const std::u16string_view plain = std::u16string_view(body).substr(0, static_cast<std::size_t>(n));
  if (!isWellFormed(plain)) return {};
  return utf16::toUtf8(plain);
}

std::u16string urlEncode::swapCharsToEnc(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    out.push_back(text[i + 3]);
    out.push_back(text[i]);
    out.push_back(text[i + 1]);
    out.push_back(text[i + 2]);
  }
  return out;
}

std::u16string urlEncode::swapCharsToDec(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    out.push_back(text[i + 1]);
    out.push_back(text[i + 2]);
    out.push_back(text[i + 3]);
    out.push_back(text[i]);
  }
  return out;
}

std::string urlEncode::base64EncodeData(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> urlEncode::base64DecodeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      count = 0;
    }
  }
  if (count == 1) return std::nullopt;
  if (count == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (count == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

std::string urlEncode::encryptServerTime(std::string_view time) {
  const std::int64_t value = integerValue(utf16::fromUtf8(time));
  const std::string plain = std::to_string(value) + "000000";
  return utf16::toUtf8(swapHalves(utf16::fromUtf8(plain)));
}

std::string urlEncode::decrtyptServerTime(std::string_view scrambled) {
  const std::u16string swapped = swapHalves(utf16::fromUtf8(scrambled));
  if (swapped.size() < 6) return {};
  return utf16::toUtf8(std::u16string_view(swapped).substr(0, swapped.size() - 6));
}

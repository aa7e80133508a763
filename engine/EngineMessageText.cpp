#include "engine/EngineMessageText.h"

#include <algorithm>
#include <functional>

namespace {

constexpr char kMask = '\x01';

// Substring search that stays linear on long, repetitive text (a plain find degrades there).
std::size_t findIn(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (from > hay.size()) return std::string::npos;
  if (hay.size() - from < 4096 || needle.size() < 3) return hay.find(needle, from);
  const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(),
                              std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Masks the interior of the quoted name of the line [b, e) of `s`.
void maskLine(std::string& s, std::size_t b, std::size_t e) {
  const std::string_view line(s.data() + b, e - b);
  auto maskBetween = [&](char open, char close) {
    const std::size_t o = line.find(open);
    if (o == std::string_view::npos) return false;
    const std::size_t c = line.rfind(close);
    if (c == std::string_view::npos || c <= o) return false;
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(b + o + 1), s.begin() + static_cast<std::ptrdiff_t>(b + c), kMask);
    return true;
  };
  // A record line in attribute form holds its names in quoted values, where a "[" or "]" is only
  // part of a name.
  const std::size_t first = line.find_first_not_of(" \t");
  if (first != std::string_view::npos && line[first] == '<') {
    if (!maskBetween('"', '"')) maskBetween('[', ']');
    return;
  }
  if (!maskBetween('[', ']')) maskBetween('"', '"');
}

}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

EngineMessageText::EngineMessageText(std::string_view text) : original_(text), masked_(text) {
  std::size_t b = 0;
  // The next carriage return is looked for again only once passed, so many short lines cost no
  // scan to the end each.
  std::size_t cr = masked_.find('\r');
  while (b <= masked_.size()) {
    std::size_t e = masked_.find('\n', b);
    if (e == std::string::npos) e = masked_.size();
    // A carriage return ends a line too.
    while (cr != std::string::npos && cr < e) {
      maskLine(masked_, b, cr);
      b = cr + 1;
      cr = masked_.find('\r', b);
    }
    maskLine(masked_, b, e);
    b = e + 1;
  }
  lower_ = asciiLower(masked_);
}

bool EngineMessageText::contains(std::string_view phrase) const {
  return !phrase.empty() && findIn(masked_, phrase) != std::string::npos;
}

bool EngineMessageText::containsCaseInsensitive(std::string_view phrase) const {
  if (phrase.empty() || lower_.empty()) return false;
  return findIn(lower_, asciiLower(phrase)) != std::string::npos;
}

std::size_t EngineMessageText::find(std::string_view phrase, std::size_t from) const {
  return findIn(masked_, phrase, from);
}

std::size_t EngineMessageText::rfind(std::string_view phrase) const { return masked_.rfind(phrase); }

bool EngineMessageText::startsWith(std::string_view phrase) const {
  return original_.size() >= phrase.size() && std::string_view(original_).substr(0, phrase.size()) == phrase;
}

EngineMessageText EngineMessageText::prefix(std::size_t n) const {
  EngineMessageText t;
  n = std::min(n, original_.size());
  t.original_ = original_.substr(0, n);
  t.masked_ = masked_.substr(0, n);
  t.lower_ = lower_.substr(0, n);
  return t;
}

std::vector<EngineMessageText> EngineMessageText::lines() const {
  std::vector<EngineMessageText> out;
  std::size_t b = 0;
  while (b <= original_.size()) {
    std::size_t e = original_.find('\n', b);
    if (e == std::string::npos) e = original_.size();
    EngineMessageText t;
    t.original_ = original_.substr(b, e - b);
    t.masked_ = masked_.substr(b, e - b);
    t.lower_ = lower_.substr(b, e - b);
    out.push_back(std::move(t));
    b = e + 1;
  }
  return out;
}

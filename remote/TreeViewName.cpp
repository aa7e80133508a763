#include "remote/TreeViewName.h"

#include <cctype>

namespace remote {

namespace {

// Length of the entity or character reference at `at` ("&amp;", "&#38;", "&#x26;"), 0 when none.
std::size_t entityLength(std::string_view text, std::size_t at) {
  static constexpr std::string_view named[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  for (std::string_view e : named)
    if (text.substr(at, e.size()) == e) return e.size();
  std::size_t i = at + 1;
  if (i >= text.size() || text[i] != '#') return 0;
  ++i;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  while (i < text.size() && i - digits < 8 &&
         (hex ? std::isxdigit(static_cast<unsigned char>(text[i])) : std::isdigit(static_cast<unsigned char>(text[i]))))
    ++i;
  if (i == digits || i >= text.size() || text[i] != ';') return 0;
  return i + 1 - at;
}

}  // namespace

std::string treeViewCommandWithEscapedName(std::string_view command) {
  if (command.find("channel=\"treeview\"") == std::string_view::npos || command.find("type=") != std::string_view::npos)
    return std::string(command);
  std::size_t nameAt = std::string_view::npos;
  for (std::size_t at = command.find("name=\""); at != std::string_view::npos; at = command.find("name=\"", at + 1)) {
    if (at > 0 && std::isspace(static_cast<unsigned char>(command[at - 1]))) {
      nameAt = at;
      break;
    }
  }
  if (nameAt == std::string_view::npos) return std::string(command);
  const std::size_t valueStart = nameAt + 6;
  std::size_t end = command.size();
  while (end > valueStart && (command[end - 1] == '\r' || command[end - 1] == '\n' || command[end - 1] == ' ')) --end;
  if (end == valueStart || command[end - 1] != '>') return std::string(command);
  std::size_t close = end - 1;
  if (close > valueStart && command[close - 1] == '/') --close;
  while (close > valueStart && command[close - 1] == ' ') --close;
  if (close <= valueStart || command[close - 1] != '"') return std::string(command);
  const std::size_t valueEnd = close - 1;

  std::string out(command.substr(0, valueStart));
  for (std::size_t i = valueStart; i < valueEnd; ++i) {
    const char c = command[i];
    if (c == '&') {
      const std::size_t n = entityLength(command.substr(0, valueEnd), i);
      if (n > 0) {
        out.append(command.substr(i, n));
        i += n - 1;
      } else {
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&apos;";
    } else {
      out += c;
    }
  }
  out.append(command.substr(valueEnd));
  return out;
}

}  // namespace remote

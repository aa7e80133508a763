#pragma once
// Engine error text prepared for phrase tests. A file name is data, never a verdict: on every line
// the name the engine quotes (from the first "[" to the last "]" of the line, else between the
// first and the last double quote; on a record line in attribute form, one beginning with "<",
// between the first and the last double quote first) is masked, so a file called "account has been blocked" matches
// no phrase. The masked text has the same length as the original, so a position found in one is
// the same position in the other (splits made on the masked text never cut inside a name).
// Case-insensitive tests compare ASCII letters without case (every phrase is ASCII).
// Immutable after construction; safe to read from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class EngineMessageText {
 public:
  EngineMessageText() = default;
  explicit EngineMessageText(std::string_view text);

  const std::string& original() const { return original_; }
  const std::string& masked() const { return masked_; }
  bool empty() const { return original_.empty(); }
  std::size_t size() const { return original_.size(); }

  // Phrase tests over the text outside names.
  bool contains(std::string_view phrase) const;                 // exact letters
  bool containsCaseInsensitive(std::string_view phrase) const;  // ASCII letters without case
  std::size_t find(std::string_view phrase, std::size_t from = 0) const;  // exact, in the masked text
  std::size_t rfind(std::string_view phrase) const;                       // exact, in the masked text
  // The text begins with the phrase (exact letters, as the original has it).
  bool startsWith(std::string_view phrase) const;

  // The first n bytes, masked alike.
  EngineMessageText prefix(std::size_t n) const;
  // The lines split at line feeds, each masked on its own.
  std::vector<EngineMessageText> lines() const;

 private:
  std::string original_;
  std::string masked_;
  std::string lower_;  // the masked text with ASCII letters lowered
};

// ASCII-only lower case.
std::string asciiLower(std::string_view s);

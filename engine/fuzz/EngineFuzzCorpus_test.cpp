// Runs both fuzz entries over every seed of their corpus and over variants made from the seeds
// by a fixed-seed mutator, so the default build exercises what a fuzzing session does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/fuzz/EngineFuzzEntries.h"

namespace {

// Reads each entry whole and in binary mode, so CR, NUL and high bytes reach the entries
// unchanged. The order is whatever the directory iterator gives, and a missing folder throws.
std::vector<std::string> seeds(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(PLOMAR_ENGINE_CORPUS) + "/" + folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Grammar bytes spliced in, bytes flipped, cut, doubled and repeated.
std::string mutate(std::string s, std::mt19937& gen) {
  // The NUL piece is built with a count because a "\0" literal would convert to an empty string.
  static const std::vector<std::string> pieces = {"]", "]]", "[", "<", ">", "/>", "\"", "=\"", "&#", "&#x1F600;",
                                                  "&#xD83D;", "&amp", "\n", "\r\n", std::string(1, '\0'), "\xff",
                                                  "\xc3", "$$$", ", :", "SFERROR", "No such file or directory",
                                                  "account has been blocked", "nbqarn error", "/srv"};
  const int edits = 1 + static_cast<int>(gen() % 6);
  for (int i = 0; i < edits; ++i) {
    // The position runs from 0 to the size inclusive, so an insert can also append. That end
    // position is not a byte, which is why the flip wraps it round and the erase skips it.
    const std::size_t at = s.empty() ? 0 : gen() % (s.size() + 1);
    switch (gen() % 6) {
      case 0: s.insert(at, pieces[gen() % pieces.size()]); break;
      case 1: if (!s.empty()) s[at % s.size()] = static_cast<char>(gen()); break;
      case 2: s.resize(at); break;
      // Doubles the part before the position: "abcd" at 2 becomes "ababcd".
      case 3: s.insert(at, s.substr(0, at)); break;
      case 4: s.insert(at, std::string(1 + gen() % 64, static_cast<char>("] [<\"&"[gen() % 6]))); break;
      default: if (at < s.size()) s.erase(at, 1 + gen() % 8); break;
    }
    // Checked after each edit because doubling compounds over a chain of variants.
    if (s.size() > 64 * 1024) s.resize(64 * 1024);
  }
  // Both entries return at once on empty input, so one random byte keeps the variant doing work.
  if (s.empty()) s.push_back(static_cast<char>(gen()));
  return s;
}

void runCorpus(const std::string& folder, int (*entry)(const std::uint8_t*, std::size_t)) {
  const std::vector<std::string> corpus = seeds(folder);
  ASSERT_FALSE(corpus.empty());
  // One generator serves the whole corpus, so adding a seed changes the variants of those that
  // follow it.
  std::mt19937 gen(20261227);
  for (const std::string& seed : corpus) {
    entry(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    std::string variant = seed;
    for (int i = 0; i < 400; ++i) {
      // Variants build on one another for 24 steps, then restart from the seed: i = 0, 25 and so
      // on up to 375 are the seed itself, leaving 384 mutated inputs of the 400.
      variant = (i % 25 == 0) ? seed : mutate(variant, gen);
      entry(reinterpret_cast<const std::uint8_t*>(variant.data()), variant.size());
    }
  }
}

}  // namespace

TEST(EngineFuzzCorpus, TheLineGrammarTakesEverySeedAndItsVariants) {
  runCorpus("line_grammar", enginefuzz::lineGrammarOneInput);
}

TEST(EngineFuzzCorpus, TheErrorParsersTakeEverySeedAndItsVariants) {
  runCorpus("error_parser", enginefuzz::errorParserOneInput);
}

TEST(EngineFuzzCorpus, HugeAndBinaryInputsGiveNoCrash) {
  std::string big(1, '\0');
  big += std::string(10 * 1024 * 1024, 'a');  // one line of 10 MB
  enginefuzz::lineGrammarOneInput(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
  enginefuzz::errorParserOneInput(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
  std::string columns(1, '\0');
  for (int i = 0; i < 1000000; ++i) columns += "[1]";
  enginefuzz::lineGrammarOneInput(reinterpret_cast<const std::uint8_t*>(columns.data()), columns.size());
  // An opened attribute value followed by 1,048,576 quotes, with option byte 1 instead of 0.
  std::string quotes(1, '\x01');
  quotes += "<f a=\"" + std::string(1 << 20, '"');
  enginefuzz::lineGrammarOneInput(reinterpret_cast<const std::uint8_t*>(quotes.data()), quotes.size());
  SUCCEED();
}

// Runs the pulled-payload fuzz entry over every seed of its corpus and over variants made from the
// seeds by a fixed-seed mutator, so the default build exercises what a fuzzing session does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/remote/fuzz/PulledRecordFuzzEntry.h"

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(PLOMAR_REMOTE_CORPUS) + "/pulled")) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Markup, codec and path bytes spliced in, bytes flipped, cut, doubled and repeated; the first
// byte (the reader) is kept.
std::string mutate(std::string s, std::mt19937& gen) {
  static const std::vector<std::string> pieces = {"<item ", "/>", "\"", "=\"", "&amp;", "&#", "\r\n", "\\\\", "~/",
                                                  "/../", "{\"path\":", "[", "]", "}", "H4sI", "==",
                                                  std::string(1, '\0'), "\xff", "\xc3", "<![CDATA[", "]]>",
                                                  "588b6d8a", "609f908c", "4001"};
  const int edits = 1 + static_cast<int>(gen() % 6);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = s.size() <= 1 ? 1 : 1 + gen() % s.size();
    switch (gen() % 6) {
      case 0: s.insert(std::min(at, s.size()), pieces[gen() % pieces.size()]); break;
      case 1: if (at < s.size()) s[at] = static_cast<char>(gen()); break;
      case 2: s.resize(std::min(at, s.size())); break;
      case 3: s.insert(std::min(at, s.size()), s.substr(1, at)); break;
      case 4: s.insert(std::min(at, s.size()), std::string(1 + gen() % 64, static_cast<char>("<\"&/\\~"[gen() % 6]))); break;
      default: if (at < s.size()) s.erase(at, 1 + gen() % 8); break;
    }
    if (s.size() > 64 * 1024) s.resize(64 * 1024);
  }
  return s;
}

TEST(PulledRecordFuzzCorpus, PulledPayloadsAndRepliesOfTheCorpusAndItsVariantsNeverCrash) {
  const std::vector<std::string> corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  std::mt19937 gen(20261228);
  for (const std::string& seed : corpus) {
    ASSERT_FALSE(seed.empty());
    remotefuzz::pulledRecordOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    std::string variant = seed;
    for (int i = 0; i < 300; ++i) {
      variant = (i % 25 == 0) ? seed : mutate(variant, gen);
      remotefuzz::pulledRecordOneInput(reinterpret_cast<const std::uint8_t*>(variant.data()), variant.size());
    }
  }
}

}  // namespace

// Runs both fuzz entries over every seed of their corpus and over variants made from the seeds
// by a fixed-seed mutator, so the default build exercises what a fuzzing session does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/http/urlEncode.h"
#include "testing/remote/fuzz/RemoteFuzzEntries.h"
#include "testing/TempKeyTable.h"

namespace {

// Read in binary so that the bytes arrive unchanged. Directory order is unspecified, and as the
// seeds share one generator, the variants a seed gets can differ between file systems.
std::vector<std::string> seeds(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(PLOMAR_REMOTE_CORPUS) + "/" + folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// JSON and XML bytes spliced in, bytes flipped, cut, doubled and repeated; the selector byte kept.
std::string mutate(std::string s, std::mt19937& gen) {
  static const std::vector<std::string> pieces = {"{", "}", "[", "]", "\"", ":", ",", "\\u0000", "\\ud800", "null",
                                                  "1e999", "-0", "<item ", "/>", "&amp;", "&#x1F600;", "\"content\":",
                                                  "\"channeltype\":\"", "timeout", "list", "gid_web", "=", "/",
                                                  std::string(1, '\0'), "\xff", "\xc3"};
  const int edits = 1 + static_cast<int>(gen() % 6);
  for (int i = 0; i < edits; ++i) {
    // An offset from 1 up to the size, so the selector at 0 is not touched; with 5 bytes it is 1
    // to 5, where 5 means the end.
    const std::size_t at = s.size() <= 1 ? 1 : 1 + gen() % s.size();
    switch (gen() % 6) {
      case 0: s.insert(std::min(at, s.size()), pieces[gen() % pieces.size()]); break;
      // Wraps the offset back onto an existing byte after the selector: with 5 bytes and offset 5,
      // 1 + 5 % 4 changes index 2.
      case 1: if (s.size() > 1) s[1 + at % (s.size() - 1)] = static_cast<char>(gen()); break;
      case 2: s.resize(std::min(at, s.size())); break;
      case 3: s.insert(std::min(at, s.size()), s.substr(1, at)); break;
      case 4: s.insert(std::min(at, s.size()), std::string(1 + gen() % 64, "[{\"<&="[gen() % 6])); break;
      default: if (at < s.size()) s.erase(at, 1 + gen() % 8); break;
    }
    // Edits pile up over successive variants and case 3 can double the text, so the size is capped
    // after each edit.
    if (s.size() > 64 * 1024) s.resize(64 * 1024);
  }
  // Without a selector byte the entry would return at once and the variant would test nothing.
  if (s.empty()) s.push_back(static_cast<char>(gen()));
  return s;
}

void runCorpus(std::vector<std::string> corpus, int (*entry)(const std::uint8_t*, std::size_t)) {
  ASSERT_FALSE(corpus.empty());
  std::mt19937 gen(20261228);
  for (const std::string& seed : corpus) {
    entry(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    std::string variant = seed;
    for (int i = 0; i < 300; ++i) {
      // Variants build on each other and go back to the seed every 25 rounds. Of the 300 rounds,
      // 12 replay the seed and 288 are mutated, at most 24 mutations deep.
      variant = (i % 25 == 0) ? seed : mutate(variant, gen);
      entry(reinterpret_cast<const std::uint8_t*>(variant.data()), variant.size());
    }
  }
}

TEST(RemoteFuzzCorpus, WebsocketFramesOfTheCorpusAndTheirVariantsAreReadWithoutFault) {
  // Must exist before the entries run, because the handlers look up their file paths in the key
  // table.
  plomartest::TempKeyTable keys;
  runCorpus(seeds("websocket_frames"), remotefuzz::websocketFrameOneInput);
}

TEST(RemoteFuzzCorpus, PulledPayloadsOfTheCorpusAndTheirVariantsAreReadWithoutFault) {
  plomartest::TempKeyTable keys;
  // The leading zero byte leaves bit 0 clear, so the entry reads the JSON as it stands and only
  // the content inside is encoded.
  std::vector<std::string> corpus = seeds("pulled_payloads");
  // Replies whose payload went through the content codec, as the channel server sends them.
  for (const char* item : {"<item channel=\"settings\" name=\"a&amp;b&lt;c\"/>", "[{\"bkpsetname\":\"x\"}]"})
    corpus.push_back(std::string(1, '\0') + "{\"type\":\"data\",\"seq\":2,\"content\":\"" +
                     urlEncode::encodePerRequirement(item) + "\"}");
  runCorpus(corpus, remotefuzz::pulledPayloadOneInput);
}

}  // namespace

// libFuzzer target: engine output lines (see EngineFuzzEntries.h).
#include "engine/fuzz/EngineFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return enginefuzz::lineGrammarOneInput(data, size);
}

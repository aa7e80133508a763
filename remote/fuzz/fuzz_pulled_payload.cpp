// libFuzzer target: pulled payloads and replies (see RemoteFuzzEntries.h).
#include "remote/fuzz/RemoteFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return remotefuzz::pulledPayloadOneInput(data, size);
}

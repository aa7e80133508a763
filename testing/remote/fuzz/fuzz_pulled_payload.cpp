// libFuzzer target: pulled payloads and replies (see RemoteFuzzEntries.h).
#include "testing/remote/fuzz/PulledRecordFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return remotefuzz::pulledRecordOneInput(data, size);
}

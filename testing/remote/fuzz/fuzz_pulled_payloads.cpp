// libFuzzer target: pulled channel-server replies and database answers (see RemoteFuzzEntries.h).
#include <memory>

#include "testing/remote/fuzz/RemoteFuzzEntries.h"
#include "testing/TempKeyTable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::unique_ptr<plomartest::TempKeyTable> keys = std::make_unique<plomartest::TempKeyTable>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return remotefuzz::pulledPayloadOneInput(data, size);
}

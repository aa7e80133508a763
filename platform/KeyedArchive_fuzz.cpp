// libFuzzer target: any bytes through the keyed-archive decoder (records of one class allowed),
// and what it decodes through the encoder and decoder again, which must encode to the same bytes
// (compared as bytes, since a NaN never equals itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace archive = platform::archive;
  const auto top = archive::decode(std::string_view(reinterpret_cast<const char*>(data), size), {"Item"});
  if (!top) return 0;
  const auto bytes = archive::encode(*top, {{"Item", {"NSObject"}}});
  if (!bytes) return 0;
  const auto again = archive::decode(*bytes, {"Item"});
  if (!again) std::abort();  // what was written must read back
  if (archive::encode(*again, {{"Item", {"NSObject"}}}) != bytes) std::abort();  // decode and encode agree
  return 0;
}

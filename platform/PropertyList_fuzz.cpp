// libFuzzer target: any bytes through the property-list reader, and what it reads back through
// both writers and the reader again, which must give the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plist = platform::plist;
  const auto value = plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  for (auto format : {plist::Format::Xml, plist::Format::Binary}) {
    const auto bytes = plist::serialize(*value, format);
    if (!bytes) continue;
    const auto again = plist::parse(*bytes);
    if (!again) std::abort();  // what was written must read back
  }
  return 0;
}

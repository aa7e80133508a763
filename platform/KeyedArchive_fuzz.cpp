// libFuzzer target: any bytes through the keyed-archive decoder (records of one class allowed),
// and what it decodes through the encoder and decoder again, which must give the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/KeyedArchive.h"

namespace {

// Value equality in which a NaN equals a NaN.
bool same(const platform::Value& a, const platform::Value& b) {
  if (a.isReal() && b.isReal() && std::isnan(a.asReal()) && std::isnan(b.asReal())) return true;
  if (a.isArray() && b.isArray()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a.asArray()[i], b.asArray()[i])) return false;
    }
    return true;
  }
  if (a.isDictionary() && b.isDictionary()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.asDictionary()) {
      if (!b.contains(key) || !same(value, b.asDictionary().at(key))) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace archive = platform::archive;
  const auto top = archive::decode(std::string_view(reinterpret_cast<const char*>(data), size), {"Item"});
  if (!top) return 0;
  const auto bytes = archive::encode(*top, {{"Item", {"NSObject"}}});
  if (!bytes) return 0;
  const auto again = archive::decode(*bytes, {"Item"});
  if (!again) std::abort();  // what was written must read back
  if (!same(platform::Value(*top), platform::Value(*again))) std::abort();  // decode and encode agree
  return 0;
}

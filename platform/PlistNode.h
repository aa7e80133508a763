#pragma once
// Internal to platform/: libplist node trees shared by PropertyList and KeyedArchive.
// Everything that reaches libplist's parsers goes through parseNode(), which refuses input that
// would make libplist recurse without bound (deep nesting) or expand shared objects without bound.

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyList.h"

namespace platform::plist_detail {

// Deepest container nesting accepted anywhere (parsing, conversion, archives).
inline constexpr int kMaxDepth = 512;
// Nodes that shared objects may add once expanded (each use counts), beyond one per stored object.
inline constexpr std::uint64_t kMaxNodes = 1u << 18;

// What one decode may build, in bytes: a fixed allowance plus a multiple of the input's size.
// A shared object is copied into every place that refers to it, so each reference is charged
// its whole size; every node is charged kNodeBytes besides its text or data.
inline constexpr std::uint64_t kMaxBuiltBytes = 64ull << 20;
inline constexpr std::uint64_t kBuiltBytesPerInputByte = 64;
inline constexpr std::uint64_t kNodeBytes = 64;
inline std::uint64_t buildBudget(std::size_t inputBytes) {
  return kMaxBuiltBytes + kBuiltBytesPerInputByte * static_cast<std::uint64_t>(inputBytes);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view s);

// Writes a trace line saying why a property list or archive was refused.
void traceRefusal(const std::string& why);

struct NodeDeleter {
  void operator()(void* p) const;
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Null for malformed input (a trace line says why when the input is hostile rather than damaged):
// the tree is at most kMaxDepth deep, builds at most buildBudget(bytes.size()) bytes and holds
// only valid UTF-8 text, so what is read can be written back unchanged.
Node parseNode(std::string_view bytes);
std::optional<std::string> serializeNode(plist_t node, plist::Format format);

// Date nodes hold seconds since 2001 at microsecond precision.
plist_t newDate(double secondsSinceReferenceDate);
double dateValue(plist_t node);

// The value of a boolean, integer, real, data or date node; nothing for any other node.
std::optional<Value> leafValue(plist_t node);

}  // namespace platform::plist_detail

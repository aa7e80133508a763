#pragma once
// Internal to platform/: libplist node trees shared by PropertyList and KeyedArchive.
// Everything that reaches libplist's parsers goes through parseNode(), which refuses input that
// would make libplist recurse without bound (deep nesting) or expand shared objects without bound.

#include <plist/plist.h>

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

struct NodeDeleter {
  void operator()(void* p) const;
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Null for malformed input; the tree is at most kMaxDepth deep.
Node parseNode(std::string_view bytes);
std::optional<std::string> serializeNode(plist_t node, plist::Format format);

// Date nodes hold seconds since 2001 at microsecond precision.
plist_t newDate(double secondsSinceReferenceDate);
double dateValue(plist_t node);

// The value of a boolean, integer, real, data or date node; nothing for any other node.
std::optional<Value> leafValue(plist_t node);

}  // namespace platform::plist_detail

#pragma once
// Extended attributes of one file system entry (llistxattr/lgetxattr when links are not
// followed, listxattr/getxattr when they are). Stateless; any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class NBXattrWrapper {
 public:
  // Attribute names; names that are not UTF-8 are left out. Empty on error or when there are none.
  static std::vector<std::string> allKeysAtPath(const std::string& path, bool traverseLink);
  static std::optional<platform::Data> dataForKey(const std::string& name, const std::string& path,
                                                  bool traverseLink);
  // Every attribute with a readable value, as name -> data.
  static platform::Dictionary allXattributes(const std::string& path, bool traverseLink);
};

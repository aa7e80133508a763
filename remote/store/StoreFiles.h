#pragma once
// File helpers of the remote settings store (internal to remote/): property lists read with the
// safe-file layer's cap, and the two write modes the store uses. What is made in a home belongs
// to the home's owner (the safe-file layer gives a new file its folder's owner).

#include <optional>
#include <string>

#include "platform/Value.h"

namespace remote::storefiles {

enum class Read { Missing, Unreadable, Ok };
struct PlistRead {
  Read state = Read::Missing;
  platform::Value value;  // a dictionary when Ok; empty otherwise
};
// A dictionary file: missing, unreadable (refused, malformed or not a dictionary) or read.
PlistRead readDictionary(const std::string& path);
// The dictionary, or an empty one for a missing or unreadable file.
platform::Value dictionaryOrEmpty(const std::string& path);
platform::Value arrayOrEmpty(const std::string& path);

// Owner-only (0600) files of one profile's account, replaced whole.
bool writeOwnerOnly(const std::string& path, const platform::Value& value);
bool writeOwnerOnlyText(const std::string& path, const std::string& text);
// Files every local program of the system reads (the daemon preference file): group "plomar"
// 0640 when that group exists, else 0600. Every account is in the group, so it never writes:
// a monitor's change comes through the daemon.
bool writeGroupShared(const std::string& path, const platform::Value& value);

void remoteTrace(const std::string& line);

}  // namespace remote::storefiles

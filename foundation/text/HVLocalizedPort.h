#pragma once
// A port the key table gives (the rsync runs' tunnel and plain ports), read one way by every caller.

#include <cstdint>

// The value of `key` as decimal text, 1 to 65535 with nothing around it; `fallback` otherwise.
std::uint16_t HVLocalizedPort(const char* key, std::uint16_t fallback);

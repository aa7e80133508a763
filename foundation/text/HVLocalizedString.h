#pragma once
// The key table: the bundle's "Localizable.plist", a flat dictionary of string keys to string
// values (paths, path formats, names). Read once, on the first lookup, and kept for the life of
// the process.

#include <cstdint>
#include <optional>
#include <string>

// The value of `key`; the key itself when the table has no entry for it.
std::string HVLocalizedString(const std::string& key);
// No key (nullptr / no value) gives the empty text.
std::string HVLocalizedString(const char* key);
std::string HVLocalizedString(const std::optional<std::string>& key);

// Drops the cached table so that the next lookup reads the bundle again. Tests only: call it
// while no other thread looks keys up.
void HVLocalizedStringResetForTesting();
// Changes each time the table is dropped, so that a caller may keep values it looked up while
// this stays the same.
std::uint64_t HVLocalizedStringGeneration();

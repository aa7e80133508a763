#pragma once
// UTF-16 helpers: lengths, cuts and conversions in UTF-16 code units, which is how the
// system counts characters. Invalid UTF-8 becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf16 {

std::u16string fromUtf8(std::string_view s);
std::string toUtf8(std::u16string_view s);  // lone surrogates become U+FFFD
bool isValidUtf8(std::string_view s);

std::size_t length(std::string_view utf8);  // UTF-16 units
// The first / last `n` units. With `keepPairs`, a cut never splits a surrogate pair
// (the result may then be one unit shorter).
std::string prefix(std::string_view utf8, std::size_t n, bool keepPairs = true);
std::string suffix(std::string_view utf8, std::size_t n, bool keepPairs = true);

// Case-insensitive replace of every occurrence (ASCII and simple Unicode case folding via ICU).
std::string replaceAllCaseInsensitive(std::string_view haystack, std::string_view needle,
                                      std::string_view replacement);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

}  // namespace platform::utf16

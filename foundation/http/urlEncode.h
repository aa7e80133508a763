#pragma once
// The request scramble and the server-time scramble shared with the service, and the Base64
// coder they use. Neither scramble takes a key: they hide text from a glance, they protect
// nothing. Positions count UTF-16 units; a "group" is four units starting at a multiple of 4.

#include <optional>
#include <string>
#include <string_view>

class urlEncode {
 public:
  urlEncode() = delete;

  // Base64( UTF-8( rotate( Base64( UTF-8( pad digit + "%010d" length + rotate(text + pad "#") ) ) ) ) )
  // with 1-4 pad characters. The empty text for the empty text, for text that is not UTF-8, and
  // for text whose rotated body would split a surrogate pair (a character outside the BMP
  // straddling a group boundary), which UTF-8 cannot carry.
  static std::string encodePerRequirement(std::string_view text);
  // The same with 0-3 pad characters (none when the length is a multiple of 4).
  static std::string encodePerRequirementForWebSock(std::string_view text);
  // The plain text of either variant; the empty text for anything that is not a valid scramble.
  static std::string decodePerRequirement(std::string_view scrambled);

  // Every group c0 c1 c2 c3 becomes c3 c0 c1 c2; units of a last incomplete group are dropped.
  static std::u16string swapCharsToEnc(std::u16string_view text);
  // Every group e0 e1 e2 e3 becomes e1 e2 e3 e0; units of a last incomplete group are dropped.
  static std::u16string swapCharsToDec(std::u16string_view text);

  // Standard alphabet, "=" padding, no line breaks.
  static std::string base64EncodeData(std::string_view bytes);
  // White space and "=" are skipped; none for any other character outside the alphabet, for a
  // single leftover character, or for non-ASCII text. Empty bytes for the empty text.
  static std::optional<std::string> base64DecodeString(std::string_view text);

  // The integer value of the text, "%ld000000", with the two halves of every group swapped
  // (units of a last incomplete group stay in place).
  static std::string encryptServerTime(std::string_view time);
  // The inverse: halves swapped back and the last six characters dropped ("" when shorter).
  static std::string decrtyptServerTime(std::string_view scrambled);
};

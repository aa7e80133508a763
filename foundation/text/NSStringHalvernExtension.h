#pragma once
// Text operations the string type lacks: version comparison, the stored-secret shift, escaping,
// wildcard matching and path relations. Every member takes the receiver text as its first
// argument and never changes it. Texts are UTF-8; "character" means a UTF-16 code unit, as the
// stored forms and the service count them.

#include <optional>
#include <string>
#include <string_view>

class NSStringHalvernExtension {
 public:
  NSStringHalvernExtension() = delete;

  // Versions: components separated by "."; a component's value is its leading digits (0 without).
  static int compareToVersion(std::string_view receiver, std::string_view other);
  // The same comparison with the last component of both versions left out.
  static int compareToNuberoVersion(std::string_view receiver, std::string_view other);
  static bool isOlderThanVersion(std::string_view receiver, std::string_view other);
  static bool isNewerThanVersion(std::string_view receiver, std::string_view other);
  static bool isEqualToVersion(std::string_view receiver, std::string_view other);
  static bool isEqualOrOlderThanVersion(std::string_view receiver, std::string_view other);
  static bool isEqualOrNewerThanVersion(std::string_view receiver, std::string_view other);
  static bool isOlderThanNuberoVersion(std::string_view receiver, std::string_view other);

  // Stored-secret shift: every UTF-16 unit shifted left by one bit. Nothing (never a text, so it
  // cannot pass for an empty secret) when a unit could not come back through decryptedString
  // (0x8000 and above lose their top bit; 0x6C00-0x6FFF would become lone surrogates, which a UTF-8
  // text cannot hold) or when the receiver is not UTF-8: a writer must then refuse to store it.
  static std::optional<std::string> encryptedString(std::string_view receiver);
  // Every UTF-16 unit shifted right by one bit; the empty text when the receiver is not UTF-8.
  static std::string decryptedString(std::string_view receiver);

  static std::string escapeDoubleQuotes(std::string_view receiver);
  // The exclusion-pattern form of a partial name: "*name*", "**" -> "*", "?" -> "*", then "\", "|"
  // and "_" each preceded by "\", trimmed.
  static std::string escapedPattern(std::string_view receiver);
  // A backslash before each of `~!#&*()[]?';<> (not a complete shell quoting: never feed a shell).
  static std::string posixPathForString(std::string_view text);

  // Percent escapes in UTF-8 for form and query values: everything but letters, digits, "-", ".",
  // "_" and "*" is escaped, so "&", "=", "+" and "/" in a value cannot change the request.
  static std::string stringByAddingRFC3875PercentEscapesUsingEncodingForKey(std::string_view receiver);
  // Percent escapes for URL text: what is not legal in a URL plus ";?:@&=$+{}<>,".
  static std::string stringByAddingRFC3875PercentEscapesUsingEncoding(std::string_view receiver);
  // As above plus "_".
  static std::string stringByAddingRFC3875PercentEscapesUsingEncodingForShare(std::string_view receiver);
  // Decodes every "%XX"; the empty text when an escape is malformed or the result is not UTF-8.
  static std::string stringByReplacingRFC3875PercentEscapesUsingEncoding(std::string_view receiver);

  // Case-insensitive wildcard match ("*" any run, "?" one character); false for no pattern.
  static bool isStringMatchesExpression(std::string_view receiver, const std::optional<std::string>& pattern);

  // Path relations, compared as texts unless standardised.
  static bool isChildOfFolder(std::string_view folder, std::string_view path);
  static bool isSubFolderOfFolder(std::string_view receiver, std::string_view folder);
  static bool isSuperStringOf(std::string_view receiver, std::string_view path);
  static bool isChildOfHiddenFolder(std::string_view receiver);
  // True when the receiver or one of its folders above `baseFolder` is missing; `missing` (when
  // given) receives the highest missing path tested.
  static bool isAnyNonExistentDirectoryInPath(std::string_view receiver, std::string_view baseFolder,
                                              std::string* missing = nullptr);
  static bool isDir(std::string_view receiver);
  static bool fileVisible(std::string_view path);
  static bool isOSFile(std::string_view path);

  // Small helpers. A "character" here is one code point, so a surrogate pair is never split.
  static std::string trimFirstLastCharacters(std::string_view receiver);
  static std::string removeLeadingCharacter(std::string_view receiver);
  static std::string removeTrailingCharacter(std::string_view receiver);
  static std::string trimCharactersAtFirstandLast(std::string_view receiver, std::string_view unused = {});
  static std::string subStringFromString(std::string_view receiver, std::string_view startMark,
                                         std::string_view endMark, bool isBackward = false);
  static std::string reverseString(std::string_view receiver);
  // Grouped as "#,##,###" (12,34,567), no decimals; "0" when the value is not positive.
  static std::string numberFormat(std::string_view receiver);

  // Writes the text as UTF-8 (ill-formed sequences replaced) atomically.
  static bool saveToFile(std::string_view receiver, const std::string& path, std::string* error = nullptr);
  // The file's contents; none when it cannot be read or is not UTF-8.
  static std::optional<std::string> loadStringFromFile(const std::string& path, std::string* error = nullptr);
};

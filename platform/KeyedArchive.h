#pragma once
// Keyed archives: the object graph of "$archiver" "NSKeyedArchiver", "$version" 100000,
// "$objects" (index 0 is "$null"), "$top" and UID references, stored as a binary or XML plist.
//
// Mapping to Value:
//  - string, integer, real, bool, data, date, array and dictionary map onto their archive classes
//    (NSString, NSNumber, NSData, NSDate, NSArray/NSMutableArray, NSDictionary/NSMutableDictionary);
//  - a record of a registered class is a Dictionary whose key "$classname" names the class; the other
//    keys are its encoded fields. `$classes` lists the class and its ancestors ("NSObject" last).
//  - integers, reals and bools that are fields of a record or root entries are stored inline (as
//    encodeInt:/encodeBool: do); everywhere else every value is an object referenced by UID. A null
//    value is UID 0 ("$null"). Field names starting with "$" are stored with one more "$".
//  - decoding also takes NSMutableString/NSString objects ({"NS.string": ...}), NSMutableData and
//    NSNull, and fails on bad references, cycles, nesting deeper than 512, text that is not UTF-8,
//    and shared objects whose copies would build more than a fixed allowance plus 64 bytes per
//    input byte. A plain dictionary holding a "$classname" text fails too: it would read back as
//    a record, which is what the encoder makes of such a dictionary.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace platform::archive {

inline constexpr const char* kClassNameKey = "$classname";

struct ClassInfo {
  std::string name;
  std::vector<std::string> ancestors;  // without the class itself, e.g. {"NSObject"}
};

// `top` maps root keys to values ("root" for a single archived object, or the Parts' own keys).
std::optional<std::string> encode(const Dictionary& top, const std::vector<ClassInfo>& classes = {},
                                  plist::Format format = plist::Format::Binary);

// Decodes the "$top" dictionary. Record classes not in `allowedClasses` make the decode fail
// (empty optional); the standard collection and value classes are always allowed.
std::optional<Dictionary> decode(std::string_view bytes, const std::set<std::string>& allowedClasses = {});

// Convenience for a single root key.
std::optional<std::string> encodeRoot(const std::string& key, const Value& v,
                                      const std::vector<ClassInfo>& classes = {},
                                      plist::Format format = plist::Format::Binary);

bool writeFile(const std::string& path, const Dictionary& top, const std::vector<ClassInfo>& classes = {},
               unsigned mode = 0644);
std::optional<Dictionary> readFile(const std::string& path, const std::set<std::string>& allowedClasses = {});

}  // namespace platform::archive

#include "foundation/accounts/AccountNames.h"

#include "platform/Text.h"

namespace {

// Profiles, service users, then device ids and computer folder names.
constexpr const char* kNameKeys[] = {"profileName", "Profile",  "ProfileName", "nuberoUserName",
                                     "userName",    "UserName", "Username",    "DeviceId",
                                     "deviceID",    "device_id", "nickName"};

constexpr std::size_t kKeyCount = sizeof kNameKeys / sizeof kNameKeys[0];

// The place of `key` among kNameKeys, kKeyCount when it is none of them.
std::size_t nameKeyIndex(const std::string& key) {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (key == kNameKeys[i]) return i;
  }
  return kKeyCount;
}

// One pass over the message's own keys (a message has a few, the list many): the bad name whose
// key comes first in kNameKeys.
std::string firstBadKey(const platform::Value& data) {
  if (!data.isDictionary()) return {};
  std::size_t first = kKeyCount;
  for (const auto& [key, v] : data.asDictionary()) {
    const std::size_t at = nameKeyIndex(key);
    if (at >= first) continue;
    if (v.isString() && !v.asString().empty() && !AccountNames::isPlain(v.asString())) first = at;
  }
  return first < kKeyCount ? kNameKeys[first] : std::string();
}

}  // namespace

bool AccountNames::isPlain(std::string_view name) { return platform::text::isSafePathComponent(name); }

std::string AccountNames::firstNameThatIsNotPlain(const platform::Value& data) {
  std::string key = firstBadKey(data);
  if (key.empty() && data.isDictionary()) key = firstBadKey(data["operationData"]);
  return key;
}

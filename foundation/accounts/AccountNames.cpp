#include "foundation/accounts/AccountNames.h"

#include "platform/Text.h"

namespace {

// Profiles, service users, then device ids and computer folder names.
constexpr const char* kNameKeys[] = {"profileName", "Profile",  "ProfileName", "nuberoUserName",
                                     "userName",    "UserName", "Username",    "DeviceId",
                                     "deviceID",    "device_id", "nickName"};

std::string firstBadKey(const platform::Value& data) {
  if (!data.isDictionary()) return {};
  for (const char* key : kNameKeys) {
    if (!data.contains(key)) continue;
    const platform::Value& v = data[key];
    if (v.isString() && !v.asString().empty() && !AccountNames::isPlain(v.asString())) return key;
  }
  return {};
}

}  // namespace

bool AccountNames::isPlain(std::string_view name) { return platform::text::isSafePathComponent(name); }

std::string AccountNames::firstNameThatIsNotPlain(const platform::Value& data) {
  std::string key = firstBadKey(data);
  if (key.empty() && data.isDictionary()) key = firstBadKey(data["operationData"]);
  return key;
}

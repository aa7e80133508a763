/*
 * Keeps one on/off state per user in a property list and answers from it. Both directions build
 * the file's path from a key table template through keyPath; reading goes through rootsOwn, which
 * yields nothing unless uid 0 owns the file and it parses to a dictionary.
 */
#include "foundation/accounts/AdminNotificationBlock.h"

#include <optional>

#include "foundation/text/HVLocalizedString.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Value.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr const char* kStateKey = "adminNotificationEnableState";

// The template must hold "%@": without it, all users would share one file. The path is
// standardized first and then must be absolute, so "" stands for a bad name and for an unusable
// template alike.
std::string keyPath(const char* key, const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  const std::string value = HVLocalizedString(key);
  if (value.find("%@") == std::string::npos) return {};
  const std::string path = text::standardizePath(text::format(value, {user}));
  return text::startsWith(path, "/") ? path : std::string();
}

// The dictionary of a root-owned file nobody else may write, or none.
std::optional<Value> rootsOwn(const std::string& path) {
  if (path.empty()) return std::nullopt;
  platform::safefile::Quiet quiet;  // missing is the common case
  const std::optional<std::string> bytes = platform::safefile::readFileOwnedBy(path, 0u, platform::safefile::kPropertyListMaxBytes);
  std::optional<Value> parsed = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return parsed;
}

}  // namespace

std::string AdminNotificationBlock::pathForUser(const std::string& user) { return keyPath("AdminNotificationBlockPath", user); }

bool AdminNotificationBlock::isBlocked(const std::string& user) {
  std::optional<Value> record = rootsOwn(pathForUser(user));
  // The second file counts only when the first gives no record. A first record that says 0
  // therefore settles the matter as not blocked.
  if (!record) record = rootsOwn(keyPath("NotificationDetailsRootFilePath", user));
  if (!record) return false;
  const Value& state = (*record)[kStateKey];
  // A record without a state blocks nothing.
  return !state.isNull() && state.toBool();
}

bool AdminNotificationBlock::setState(const std::string& user, std::int64_t state) {
  const std::string path = pathForUser(user);
  if (path.empty()) return false;
  // The number is stored as it came, so 1 reads back as blocked and 0 as lifted.
  const std::optional<std::string> bytes =
      platform::plist::serialize(Value::dictionary({{kStateKey, Value(state)}}), platform::plist::Format::Xml);
  if (!bytes) return false;
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, *bytes, options);
}

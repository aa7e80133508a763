#include "foundation/accounts/LastCreateTimeFile.h"

#include <algorithm>
#include <vector>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

constexpr const char* kName = "LastCreateTime.txt";
constexpr std::size_t kMaxBytes = 4096;

// Where earlier builds wrote the file: the profile's user folder and the folder of its
// verification settings (the same folder in the shipped key table).
std::vector<std::string> olderPlaces(const std::string& user, const std::string& home) {
  std::vector<std::string> places;
  if (home.empty()) return places;
  for (const char* key : {"UserFolder", "EnumerationVerifySelectionSettings"}) {
    std::string folder = platform::text::standardizePath(platform::text::format(HVLocalizedString(key), {home, user}));
    if (std::string(key) != "UserFolder") folder = platform::text::deletingLastPathComponent(folder);
    if (folder.empty()) continue;
    const std::string file = folder + "/" + kName;
    if (std::find(places.begin(), places.end(), file) == places.end()) places.push_back(file);
  }
  return places;
}

}  // namespace

std::string LastCreateTimeFile::path(const std::string& user) {
  if (!platform::text::isSafePathComponent(user)) return "";
  NBSupportFileManager files;
  if (!files.setNuberoUserName(user)) return "";
  const std::string folder = files.pathForApplicationFile(59);
  return folder.empty() ? std::string() : folder + "/" + kName;
}

std::optional<std::string> LastCreateTimeFile::read(const std::string& user, const std::string& home) {
  const std::string file = path(user);
  if (file.empty()) return std::nullopt;
  if (std::optional<std::string> stored = platform::safefile::readFile(file, kMaxBytes)) return stored;
  if (!platform::text::isSafePathComponent(user)) return std::nullopt;
  for (const std::string& older : olderPlaces(user, home)) {
    // Read from the home without following what an account may have put there.
    std::optional<std::string> stored = platform::safefile::readFile(older, kMaxBytes);
    if (!stored) continue;
    // The older copy goes only once the time is safely in its new place.
    if (write(user, *stored)) platform::safefile::removeFile(older);
    return stored;
  }
  return std::nullopt;
}

bool LastCreateTimeFile::write(const std::string& user, const std::string& time) {
  const std::string file = path(user);
  if (file.empty()) return false;
  platform::safefile::WriteOptions o;
  o.mode = 0600;
  o.makeFolders = true;
  return platform::safefile::writeAtomically(file, time, o);
}

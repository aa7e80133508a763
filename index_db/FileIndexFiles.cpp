/*
 * Reads and changes property lists on disk: a details dictionary per service user and one shared
 * queue of index requests. Writes go through updatePropertyList, which holds the mutex of that
 * path from the read to the write, and the class methods that parse these files take the same
 * mutex. The change callback decides by its return value whether anything is written. An empty
 * path stands for a user who can have no file. The mutexes are not recursive, so a callback must
 * not call a reader or writer for the same path.
 */
#include "index_db/FileIndexFiles.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace {

std::mutex& lockFor(const std::string& path) {
  static std::mutex tableMutex;
  // Entries are never removed and each mutex sits behind a pointer, so the returned reference
  // stays valid after tableMutex is released. The path text is the key, so one file must be named
  // by one spelling.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(tableMutex);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string userFile(const char* key, const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString(key), {user}));
}

}  // namespace

namespace fileindex {

bool updatePropertyList(const std::string& path, unsigned mode, bool create,
                        const std::function<bool(Value&)>& change) {
  if (path.empty()) return false;
  std::lock_guard lock(lockFor(path));
  std::optional<Value> current = platform::plist::readFile(path);
  // A missing, unparsable or non-dictionary file becomes an empty dictionary. Without `create`
  // this still holds for a file that exists but cannot be used; just a missing one ends the call.
  if (!current || !current->isDictionary()) {
    if (!create && !platform::fileio::exists(path)) return false;
    current = Value::dictionary();
  }
  // False from the callback means there is nothing to change, which counts as success: removing a
  // user who is not queued returns true and leaves the file as it was.
  if (!change(*current)) return true;
  const std::string folder = text::deletingLastPathComponent(path);
  if (!platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0700);
  return platform::plist::writeFile(path, *current, platform::plist::Format::Xml, mode);
}

bool shouldContinueAutoSyncForUser(const std::string& user, const FileIndexRequestFile& requests) {
  const Value request = requests.requestForUser(user);
  const std::string code = request["OpCode"].asString();
  // These are the two codes notifyDaemonWithOpCode stores together with a backup set. A user
  // without a stored request has no code and stops here too.
  if (code != kOpCodeBackup && code != kOpCodeDiscon) return false;
  std::vector<std::string> set;
  for (const Value& p : request["backupset"].asArray()) set.push_back(p.asString());
  return HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet(set);
}

bool isAutosyncEnabledForUser(const std::string& user, const std::string& consoleHome) {
  if (consoleHome.empty()) return false;
  const std::string path = text::standardizePath(text::format(HVLocalizedString("ApplicationUserDefault"), {consoleHome}));
  std::optional<Value> defaults = platform::plist::readFile(path);
  if (!defaults) return false;
  const Value& entry = (*defaults)[user];
  return entry.isDictionary() && entry["AutomaticSync"].toBool();
}

}  // namespace fileindex

// ---- details file ----

std::string FileIndexDetailsFile::pathForUser(const std::string& user) { return userFile("LDBDetailsFilePath", user); }
std::string FileIndexDetailsFile::localPathForUser(const std::string& user) {
  return userFile("LDBDetailsLocalFilePath", user);
}

bool FileIndexDetailsFile::exists() const { return !path_.empty() && platform::fileio::exists(path_); }

std::optional<Value> FileIndexDetailsFile::read() const {
  if (path_.empty()) return std::nullopt;
  std::lock_guard lock(lockFor(path_));
  std::optional<Value> v = platform::plist::readFile(path_);
  // A root of another type is reported like a missing file, so callers can index the result by key
  // without checking its type.
  if (v && !v->isDictionary()) return std::nullopt;
  return v;
}

Value FileIndexDetailsFile::valueForKey(const std::string& key) const {
  std::optional<Value> v = read();
  return v ? (*v)[key] : Value();
}

bool FileIndexDetailsFile::setValue(const std::string& key, const std::optional<Value>& value) const {
  return fileindex::updatePropertyList(path_, 0600, false, [&](Value& d) {
    if (value) d.set(key, *value);
    else d.erase(key);
    return true;
  });
}

bool FileIndexDetailsFile::update(const std::function<void(Value&)>& change, bool create) const {
  return fileindex::updatePropertyList(path_, 0600, create, [&](Value& d) {
    change(d);
    // Whatever a caller hands in, the file never stores a password.
    d.erase("Password");
    return true;
  });
}

std::optional<std::string> FileIndexDetailsFile::passwordForUser(const std::string& user) {
  const FileIndexDetailsFile details = forUser(user);
  const std::string profile = details.valueForKey(fileindex::kProfile).asString();
  // The name comes out of a file and is used to look up a home folder, so it has to be a plain
  // path component first.
  if (!text::isSafePathComponent(profile)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home || home->empty()) return std::nullopt;
  const std::string login =
      text::standardizePath(text::format(HVLocalizedString("LoginDetailsFilePath"), {*home, user}));
  std::optional<Value> d = platform::plist::readFile(login, platform::safefile::kLoginDetailsMaxBytes);
  if (!d) return std::nullopt;
  std::string password;
  // For a Qarn login a present "Password" entry is used as stored, even when empty;
  // "NuberoPassword" is decrypted when that entry is absent. Other logins decrypt "Password".
  if ((*d)["isQarn"].asBool()) {
    password = d->contains("Password") ? (*d)["Password"].asString()
                                       : NSStringHalvernExtension::decryptedString((*d)["NuberoPassword"].asString());
  } else {
    password = NSStringHalvernExtension::decryptedString((*d)["Password"].asString());
  }
  if (password.empty()) return std::nullopt;
  return password;
}

// ---- request file ----

std::string FileIndexRequestFile::path() { return text::standardizePath(HVLocalizedString("BGFilePath")); }

bool FileIndexRequestFile::exists() const { return platform::fileio::exists(path_); }

std::vector<std::string> FileIndexRequestFile::users() const {
  std::lock_guard lock(lockFor(path_));
  std::vector<std::string> out;
  if (std::optional<Value> v = platform::plist::readFile(path_))
    for (const Value& u : (*v)["Users"].asArray()) out.push_back(u.asString());
  return out;
}

Value FileIndexRequestFile::requestForUser(const std::string& user) const {
  std::lock_guard lock(lockFor(path_));
  std::optional<Value> v = platform::plist::readFile(path_);
  if (!v) return Value();
  // Requests and the queue share one dictionary, so the type check also keeps the "Users" array
  // from being returned as a request.
  const Value& entry = (*v)[user];
  return entry.isDictionary() ? entry : Value();
}

bool FileIndexRequestFile::notifyDaemonWithOpCode(const std::string& opCode, const std::vector<std::string>& backupSet,
                                                  const std::string& user) const {
  // A user named "Users" would overwrite the queue's own key.
  if (!text::isSafePathComponent(user) || user == "Users") return false;
  return fileindex::updatePropertyList(path_, 0600, true, [&](Value& d) {
    const platform::Array& waiting = d["Users"].asArray();
    // The false leaves the file untouched while the caller still gets true: after "bckp" with /a,
    // a "dscn" with /b is accepted but /a stays.
    if (std::any_of(waiting.begin(), waiting.end(), [&](const Value& u) { return u.asString() == user; })) return false;
    Value users = d["Users"].isArray() ? d["Users"] : Value::array();
    users.push_back(user);
    d.set("Users", users);
    if (opCode == fileindex::kOpCodeBackup || opCode == fileindex::kOpCodeDiscon) {
      Value set = Value::array();
      for (const std::string& p : backupSet) set.push_back(p);
      d.set(user, Value::dictionary({{"OpCode", opCode}, {"backupset", set}}));
    }
    return true;
  });
}

bool FileIndexRequestFile::removeUser(const std::string& user) const {
  return fileindex::updatePropertyList(path_, 0600, false, [&](Value& d) {
    Value users = Value::array();
    bool found = false;
    // Rebuilding the array keeps the order of the others and drops every entry of this user,
    // should there be more than one.
    for (const Value& u : d["Users"].asArray()) {
      if (u.asString() == user) found = true;
      else users.push_back(u);
    }
    if (!found) return false;
    d.set("Users", users);
    return true;
  });
}

/*
 * Builds each path form by plain text replacement in a fixed order: the machine folder goes in
 * front, a Qarn account's own backslashes become "!%", and only then do slashes turn into
 * backslashes. The way back turns the separators first and restores "!%" after them. The settings
 * files are looked up on each call, so a result follows what they hold at that moment.
 */
#include "daemon/FileIndexPathForms.h"

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace fileindexpaths {

namespace {

// The search goes on behind the inserted text, so "'" replaced by "''" is not found again. `from`
// must not be empty, or the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// "/a/it's" becomes "\\a\it''s": one leading backslash comes from the slash, the other is put in
// front.
std::string windowsBody(const std::string& path) { return "\\" + replaceAll(replaceAll(path, "/", "\\"), "'", "''"); }

// A null value stands for an unsafe user name, an unreadable file and a file without a dictionary
// alike.
Value indexDetails(const std::string& user) {
  if (!text::isSafePathComponent(user)) return Value();
  std::optional<Value> d =
      platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("LDBDetailsFilePath"), {user})));
  return d && d->isDictionary() ? *d : Value();
}

// "/" + name joined with path as a path component.
std::string withMachineFolder(const std::string& name, const std::string& path) {
  return text::appendingPathComponent("/" + name, path);
}

}  // namespace

bool isQarnUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return false;
  return platform::fileio::exists(text::standardizePath(text::format(HVLocalizedString("QarnUserDetails"), {user})));
}

std::string ldbWindowsPathWithString(const Context& c, const std::string& path, bool forBackup) {
  std::string out = path;
  if (forBackup && c.isMultiplePCEnabled && !c.multiplePCFolderName.empty()) {
    std::optional<Value> state =
        platform::plist::readFile(text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")));
    if (state && (*state)[c.jobUser]["EnableMultipleMacBackupKey"].toString() == "1")
      out = withMachineFolder(c.multiplePCFolderName, out);
  }
  const std::string user = c.jobUser.empty() ? c.indexUser : c.jobUser;
  // Has to come before windowsBody: afterwards a backslash inside a name could not be told from a
  // separator.
  if (isQarnUser(user)) out = replaceAll(out, "\\", "!%");
  out = windowsBody(out);
  // "//x" has become three backslashes and "x" by now; dropping one leaves the usual two.
  if (text::startsWith(out, "\\\\\\")) out.erase(0, 1);
  return out;
}

std::string ldbAutosyncPathWithString(const Context& c, const std::string& path, bool forBackup) {
  std::string out = path;
  if (forBackup) {
    const Value d = indexDetails(c.indexUser);
    const std::string name = d["MultiplePCName"].asString();
    if (d["ISMultiplePCEnabled"].toBool() && !name.empty()) out = withMachineFolder(name, out);
  }
  if (isQarnUser(c.jobUser)) out = replaceAll(out, "\\", "!%");
  return windowsBody(out);
}

std::string ldbMacPathForString(const Context& c, const std::string& path) {
  std::string out = replaceAll(replaceAll(path, "\\", "/"), "''", "'");
  // Done after the separators are turned, or the restored backslashes would become slashes too.
  if (isQarnUser(c.jobUser)) out = replaceAll(out, "!%", "\\");
  // Drops the extra separator in front, "//Users/a" to "/Users/a"; substr(1) would throw on an
  // empty string.
  return out.empty() ? out : out.substr(1);
}

std::string ldbWindowPathWithString(const Context& c, const std::optional<std::string>& path, bool forLocalBackup,
                                    const std::string& mpcName, bool isDedupServer) {
  const std::string machine = "/" + mpcName;
  if (!path) return mpcName.empty() ? machine : windowsBody(machine);
  if (!forLocalBackup) return *path;
  if (isDedupServer) return "/" + c.userServerRoot + *path;
  // A record that already begins with the machine folder is kept, so the folder is not added
  // twice.
  if (text::startsWith(*path, machine)) return *path;
  if (text::startsWith(*path, machine.substr(1))) return "/" + *path;
  return machine + *path;
}

std::string LDBPathByAddingMultiplePCName(const Context& c, const std::string& path) {
  const Value d = indexDetails(c.indexUser);
  if (!d["ISMultiplePCEnabled"].toBool()) return path;
  return "/" + d["MultiplePCName"].asString() + path;
}

std::string LDBPathByRemovingMultiplePCName(const Context& c, const std::string& path) {
  if (!indexDetails(c.indexUser)["ISMultiplePCEnabled"].toBool()) return path;
  std::vector<std::string> parts;
  for (const std::string& p : text::split(path, "/"))
    if (!p.empty()) parts.push_back(p);
  // Components are "/", the machine folder, then the rest.
  if (parts.size() <= 1) return "/";
  // The first component goes whatever its name is, so callers must pass a path that has the
  // machine folder.
  parts.erase(parts.begin());
  return "/" + text::join(parts, "/");
}

std::optional<std::string> subAccountPathForUser(const std::string& user) {
  const Value d = indexDetails(user);
  if (!d.isDictionary()) return std::nullopt;
  return d["Subaccount Path"].asString();
}

}  // namespace fileindexpaths

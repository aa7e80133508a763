#include "testing/TempKeyTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/FixtureSupport.h"

#ifndef PLOMAR_SOURCE_DIR
#error "PLOMAR_SOURCE_DIR must name the source tree"
#endif
#ifndef PLOMAR_ENGINE_SIM
#error "PLOMAR_ENGINE_SIM must name the built engine stand-in"
#endif

namespace plomartest {

namespace {

// Absolute values move under the temporary root; read-only system programs stay.
// A value under a dot folder of "/" ("/.local/share/plomar") is a place in every home, joined to one
// by the code: it stays as it ships.
bool relocates(const std::string& value) {
  return platform::text::startsWith(value, "/") && !platform::text::startsWith(value, "/usr/") &&
         !platform::text::startsWith(value, "/.");
}

// Web hosts of the shipped table point at a closed loopback port, so no test reaches past the
// machine (not even a name lookup); tests that need a server set their own fixture's address.
std::string offMachineToLoopback(const std::string& value) {
  for (const char* scheme : {"https://", "http://"}) {
    if (!platform::text::startsWith(value, scheme)) continue;
    const std::size_t hostStart = std::char_traits<char>::length(scheme);
    const std::size_t hostEnd = value.find('/', hostStart);
    const std::string host = value.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (platform::text::startsWith(host, "127.0.0.1") || platform::text::startsWith(host, "localhost")) return value;
    return std::string(scheme) + "127.0.0.1:9" + (hostEnd == std::string::npos ? "" : value.substr(hostEnd));
  }
  return value;
}

}  // namespace

TempKeyTable::TempKeyTable() : root_(makeFixtureFolder("plomar-keys")) {
  const std::string source = std::string(PLOMAR_SOURCE_DIR) + "/resources/Localizable.plist";
  std::optional<platform::Value> shipped = platform::plist::readFile(source);
  if (!shipped || !shipped->isDictionary()) throw std::runtime_error("cannot read " + source);
  for (const auto& [key, v] : shipped->asDictionary()) {
    const std::string& text = v.asString();
    table_[key] = relocates(text) ? mapped(text) : offMachineToLoopback(text);
  }
  // The engine keys name the engine stand-in built with the project.
  for (const char* key : {"ExecuterPathQarn", "ExecuterPathDedupQarn", "ExecuterPath"}) table_[key] = PLOMAR_ENGINE_SIM;
  // The thumbnail tool built with the project.
  table_["ThumbnailToolPath"] = PLOMAR_THUMBNAILER_TOOL;
  for (const char* dir : {"/var/lib/plomar", "/var/log/plomar", "/run/plomar", "/etc/plomar"}) {
    platform::fileio::createDirectories(mapped(dir), 0700);
  }
  // As "/" and "/home" are: every account's own process reaches its home through them.
  ::chmod(root_.c_str(), 0755);
  platform::fileio::createDirectories(homeRoot(), 0755);
  platform::fileio::createDirectories(mediaRoot(), 0755);
  platform::fileio::createDirectories(bundleDir(), 0700);
  write();
  platform::hostpaths::setBundleDirForTesting(bundleDir());
  platform::hostpaths::setHomeRootForTesting(homeRoot());
  HVLocalizedStringResetForTesting();
  DeploymentSettings::reload();
}

TempKeyTable::~TempKeyTable() {
  platform::hostpaths::setBundleDirForTesting("");
  platform::hostpaths::setHomeRootForTesting("");
  HVLocalizedStringResetForTesting();
  DeploymentSettings::reload();
  platform::fileio::removeAll(root_);
}

std::string TempKeyTable::path(const std::string& relative) const { return root_ + "/" + relative; }
std::string TempKeyTable::bundleDir() const { return root_ + "/bundle"; }
std::string TempKeyTable::tablePath() const { return bundleDir() + "/Localizable.plist"; }
std::string TempKeyTable::homeRoot() const { return root_ + "/home"; }
std::string TempKeyTable::mediaRoot() const { return root_ + "/media"; }
std::string TempKeyTable::mapped(const std::string& absolute) const { return root_ + "/root" + absolute; }

std::string TempKeyTable::engineStore() const {
  const std::string store = path("store");
  if (!makeEngineStore(store)) throw std::runtime_error("cannot make " + store);
  return store;
}

bool makeEngineStore(const std::string& path) {
  if (::mkdir(path.c_str(), 01777) != 0 && errno != EEXIST) return false;
  return ::chmod(path.c_str(), 01777) == 0;
}

std::string TempKeyTable::makeHome(const std::string& account) const {
  return makeHome(account, idsForAccountName(account));
}

std::string TempKeyTable::makeHome(const std::string& account, const AccountIds& owner) const {
  const std::string home = homeRoot() + "/" + account;
  // As the system's account tool makes a home: a 0700 folder handed to the account at once.
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + home);
  if (::geteuid() == 0 && ::lchown(home.c_str(), owner.uid, owner.gid) != 0) throw std::runtime_error("cannot hand over " + home);
  // The desktop application's folder in it, made by the account's own process.
  const std::string support = value("ApplicationSupportFolderPath");
  std::string error;
  if (platform::text::startsWith(support, "/") &&
      !runAsAccount(ownerOfHome(home), {{AccountStep::Kind::Folders, home + support, {}, 0}}, &error))
    throw std::runtime_error(error);
  return home;
}

std::string TempKeyTable::value(const std::string& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? std::string() : it->second;
}

void TempKeyTable::set(const std::string& key, const std::string& value) {
  table_[key] = value;
  write();
  HVLocalizedStringResetForTesting();
}

void TempKeyTable::erase(const std::string& key) {
  table_.erase(key);
  write();
  HVLocalizedStringResetForTesting();
}

std::map<std::string, std::string> TempKeyTable::environment() const {
  return {{"PLOMAR_BUNDLE_DIR", bundleDir()}, {"PLOMAR_HOME_ROOT", homeRoot()}, {"PLOMAR_MEDIA_ROOTS", mediaRoot()}};
}

std::vector<std::string> TempKeyTable::childEnvironment() const {
  const std::map<std::string, std::string> own = environment();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    if (own.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);
  return env;
}

void TempKeyTable::write() {
  platform::Value dict = platform::Value::dictionary();
  for (const auto& [key, v] : table_) dict.set(key, v);
  if (!platform::plist::writeFile(tablePath(), dict)) throw std::runtime_error("cannot write " + tablePath());
}

}  // namespace plomartest

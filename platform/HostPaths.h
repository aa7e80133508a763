#pragma once
// The one place where the macOS folder conventions meet Linux.
//  - home folder of an account: the passwd database, or $PLOMAR_HOME_ROOT/<name> when set
//  - media mount roots ("/Volumes"): "/media", "/run/media/<user>", or $PLOMAR_MEDIA_ROOTS (":" list)
//  - the bundle's resources folder: $PLOMAR_BUNDLE_DIR, else ../share/plomar beside the executable,
//    else ../../resources from the build tree
// Tests point all of these at temporary folders.

#include <optional>
#include <string>
#include <vector>

namespace platform::hostpaths {

std::optional<std::string> homeForUser(const std::string& account);
// The desktop accounts of the machine: with a home root set, the names of the folders under it;
// otherwise the passwd entries of uid 1000 and above other than 65534.
std::vector<std::string> localAccounts();
std::string processHome();  // $HOME, else the passwd entry of the effective user
std::vector<std::string> mediaRoots();
std::string bundleResourcesDir();
std::string executablePath();  // /proc/self/exe

// Test hooks (override the environment variables above for this process).
void setHomeRootForTesting(const std::string& root);  // empty: back to the passwd database
void setBundleDirForTesting(const std::string& dir);  // empty: back to the default search

}  // namespace platform::hostpaths

// The main of every test program. Before any test runs, the program gets a key table of its own
// in a temporary folder, named by PLOMAR_BUNDLE_DIR: what a test reaches without a key table of
// its own (a trace line, a seam's notice, a child program started without one), and whatever
// still writes after a test's own table went, lands there, never in the machine's
// /var/lib/plomar, /var/log/plomar or /run/plomar. A test's own TempKeyTable takes precedence
// while it lives. Homes are left as the system has them, as before.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "testing/TempKeyTable.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<plomartest::TempKeyTable> programTable;
  try {
    programTable = std::make_unique<plomartest::TempKeyTable>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no key table for the test program: %s\n", e.what());
    return 1;
  }
  // The rest of the shipped resources (deployment defaults, icons, the bundle's information) beside
  // the table, as the shipped bundle has them.
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(std::string(PLOMAR_SOURCE_DIR) + "/resources", ec)) {
    const std::filesystem::path name = entry.path().filename();
    if (name == "Localizable.plist") continue;
    std::filesystem::create_symlink(entry.path(), std::filesystem::path(programTable->bundleDir()) / name, ec);
  }
  ::setenv("PLOMAR_BUNDLE_DIR", programTable->bundleDir().c_str(), 1);
  // Found through the environment from now on, as a program started with it finds it.
  platform::hostpaths::setBundleDirForTesting("");
  platform::hostpaths::setHomeRootForTesting("");
  HVLocalizedStringResetForTesting();
  DeploymentSettings::reload();
  return RUN_ALL_TESTS();
}

// The test programs' own key table: a test with no key table of its own reaches none of the
// machine's folders, and a table a test made and ended leaves the program's in force.

#include <gtest/gtest.h>

#include <optional>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

namespace text = platform::text;

// The absolute values of the key table in force that lie in the machine's own folders.
std::vector<std::string> machineFolderValues() {
  std::vector<std::string> found;
  const std::string bundle = platform::hostpaths::bundleResourcesDir();
  const std::optional<platform::Value> table = platform::plist::readFile(bundle + "/Localizable.plist");
  if (!table || !table->isDictionary()) return {"no key table at " + bundle};
  for (const auto& [key, value] : table->asDictionary()) {
    const std::string looked = HVLocalizedString(key);
    for (const char* machine : {"/var/lib/plomar", "/var/log/plomar", "/run/plomar", "/etc/plomar"})
      if (text::startsWith(looked, machine)) found.push_back(key + " = " + looked);
  }
  return found;
}

TEST(TestProgramKeyTable, ATestWithoutATableOfItsOwnAndOneWhoseTableEndedReachNoMachineFolder) {
  EXPECT_EQ(machineFolderValues(), std::vector<std::string>{});
  const std::string before = HVLocalizedString("DaemonTraceFilePath");
  {
    plomartest::TempKeyTable own;
    EXPECT_NE(HVLocalizedString("DaemonTraceFilePath"), before);
    EXPECT_TRUE(text::startsWith(HVLocalizedString("DaemonTraceFilePath"), own.root()));
  }
  EXPECT_EQ(HVLocalizedString("DaemonTraceFilePath"), before);
  EXPECT_EQ(machineFolderValues(), std::vector<std::string>{});
}

}  // namespace

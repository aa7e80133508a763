/*
 * Checks the translation of older-style job setups into operation requests, without starting an
 * operation. One test walks a table of job kinds and compares the resulting type numbers; the
 * other follows a list of restore items into both forms of the restore set.
 */
#include "operations/OlderStyleJobControllers.h"

#include <gtest/gtest.h>

namespace {

using platform::Value;

// Fills in only the job type and the identity, so each case shows the effect of the single flag it
// sets on top of the defaults.
OlderStyleJobSetup setup(const std::string& type) {
  OlderStyleJobSetup s;
  s.jobType = type;
  s.user = "svc";
  s.profile = "alice";
  return s;
}

TEST(OlderStyleJobRequests, EachJobKindRunsAsTheOperationOfItsKind) {
  struct Case {
    const char* what;
    OlderStyleJobSetup s;
    int type, detailed;
  };
  // The plain online restore expects detailed type 2, and each flagged variant replaces just that
  // number while the operation type stays 2. Local jobs change the operation type as well: 1 for a
  // backup, 3 for a restore.
  std::vector<Case> cases;
  cases.push_back({"online backup", setup("IntBackup"), 0, 0});
  OlderStyleJobSetup wifi = setup("IntLocalBackup");
  wifi.isWifiDevice = true;
  cases.push_back({"Wi-Fi disk backup", wifi, 1, 9});
  cases.push_back({"local disk backup", setup("IntLocalBackup"), 1, 8});
  cases.push_back({"restore", setup("IntRestore"), 2, 2});
  OlderStyleJobSetup search = setup("IntRestore");
  search.isSearchRestore = true;
  cases.push_back({"search restore", search, 2, 4});
  OlderStyleJobSetup trash = setup("IntRestore");
  trash.isDedupTrashRestore = true;
  cases.push_back({"trash restore", trash, 2, 3});
  OlderStyleJobSetup version = setup("IntRestore");
  version.isVersionRestore = true;
  version.versionRequest = Value::dictionary({{"versionRestoreType", 1}, {"versionForRestore", 3}});
  cases.push_back({"version restore", version, 2, 6});
  cases.push_back({"local restore", setup("LocalIntRestore"), 3, 10});
  for (const Case& c : cases) {
    const Value r = operations::olderStyleOperationRequest(c.s);
    EXPECT_EQ(r["operationType"].asInt(), c.type) << c.what;
    EXPECT_EQ(r["operationDetailedType"].asInt(), c.detailed) << c.what;
    EXPECT_EQ(r["userName"].asString(), "svc") << c.what;
    EXPECT_EQ(r["operationStartType"].asInt(), 0) << c.what;
  }
  // The type numbers alone would not show that the version request's own fields are carried into
  // operationData.
  EXPECT_EQ(operations::olderStyleOperationRequest(version)["operationData"]["versionForRestore"].asInt(), 3);
}

TEST(OlderStyleJobRequests, TheDraggedItemsBecomeTheRestoreSetWithTheirFoldersMarked) {
  OlderStyleJobSetup s = setup("IntRestore");
  s.restoreLocation = "/home/alice/Restored";
  s.restoreFiles = {"/Mac/a.txt", "/Mac/Docs/"};
  s.restoreFilesSize = Value::array({"10", "20"});
  const Value data = operations::olderStyleOperationRequest(s)["operationData"];
  EXPECT_EQ(data["restoreLocation"].asString(), "/home/alice/Restored");
  // The whole list is compared, so order matters too: each size must stay with the name at its
  // index, and the trailing slash must have become the "Folder" type.
  EXPECT_EQ(data["restoreSetSize"],
            Value::array({Value::dictionary({{"FileName", "/Mac/a.txt"}, {"FileType", "File"}, {"fileSize", "10"}}),
                          Value::dictionary({{"FileName", "/Mac/Docs"}, {"FileType", "Folder"}, {"fileSize", "20"}})}));
  // The dictionary form must use the stripped name as its key, the same as the list form.
  EXPECT_TRUE(data["restoreSetDictionary"].contains("/Mac/Docs"));
}

}  // namespace

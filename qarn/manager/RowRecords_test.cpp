// The engine-output records of this folder, filled by the real line parser from engine lines.

#include <gtest/gtest.h>

#include "engine/HVSYNCParser.h"
#include "qarn/uploads/DeleteHandlerData.h"
#include "qarn/manager/QarnFileListHandler.h"

namespace {

using Field = std::optional<std::string>;

TEST(DeleteHandlerData, KeepsTheLastOfEachOfItsThreeKeysIgnoresOthersAndClearsToNone) {
  DeleteHandlerData d;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<item op="deleted" fname="/a/first" size="12" fname="/a/second &amp; &quot;q&quot;" />)",
                                       d, HVSYNCParser::kDeletionList),
            HVSYNCParser::kParsed);
  EXPECT_EQ(d.operationStatus(), Field("deleted"));
  EXPECT_EQ(d.fileName(), Field("/a/second & \"q\""));
  EXPECT_EQ(d.totalItemsDeleted(), std::nullopt);
  HVSYNCParser::ParseLineStr(R"(<total op="total" tot_items_deleted="7" fname="tot_items_deleted=7" />)", d,
                             HVSYNCParser::kDeletionList);
  EXPECT_EQ(d.totalItemsDeleted(), Field("7"));
  // Column lines of the deletion set carry the operation and the name, a name with "]" in it too.
  HVSYNCParser::ParseLineStr("[deleted][/b/name ]] with ]]", d, HVSYNCParser::kDeletionList);
  EXPECT_EQ(d.operationStatus(), Field("deleted"));
  EXPECT_EQ(d.fileName(), Field("/b/name ]] with ]"));
  d.Data("9", "size");
  EXPECT_EQ(d.totalItemsDeleted(), std::nullopt);
  d.ClearData();
  EXPECT_EQ(d.operationStatus(), std::nullopt);
  EXPECT_EQ(d.fileName(), std::nullopt);
  EXPECT_EQ(d.totalItemsDeleted(), std::nullopt);
}

TEST(QarnFileListHandler, TakesTheEightItemAttributesAndClearsThemAll) {
  QarnFileListHandler h;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<file fname="/d/r&#233;sum&#233; &lt;1&gt;.txt" restype="F" size="42" file_ver="3" )"
                                       R"(mod_time="2024/01/02 10:00:00" thumb="0" in_trash="1" ref_id="77" perm="-rw" />)",
                                       h, HVSYNCParser::kSearch),
            HVSYNCParser::kParsed);
  const std::pair<Field, Field> fields[] = {
      {h.fileName(), "/d/r\xc3\xa9sum\xc3\xa9 <1>.txt"}, {h.fileType(), "F"}, {h.fileSize(), "42"},
      {h.fileVersion(), "3"}, {h.modificationTime(), "2024/01/02 10:00:00"}, {h.thumbnail(), "0"},
      {h.inTrash(), "1"}, {h.refId(), "77"}};
  for (const auto& [got, want] : fields) EXPECT_EQ(got, want);
  // The search header set: modification time, size, version, trash flag, name.
  HVSYNCParser::ParseLineStr("[2024/01/02 10:00:00][  9][2][0][/d/x]", h, HVSYNCParser::kSearch);
  EXPECT_EQ(h.fileName(), Field("/d/x"));
  EXPECT_EQ(h.fileSize(), Field("  9"));
  EXPECT_EQ(h.refId(), std::nullopt);
  h.ClearData();
  for (const Field& f : {h.fileName(), h.fileType(), h.fileSize(), h.fileVersion(), h.modificationTime(),
                         h.thumbnail(), h.inTrash(), h.refId()})
    EXPECT_EQ(f, std::nullopt);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "foundation/HVXMLParserController.h"
#include "remote/TreeViewName.h"

namespace {

TEST(TreeViewName, TheFolderNameIsEscapedSoTheCommandReadsAsXml) {
  struct Case {
    std::string command;
    std::string name;  // what the XML reader then gives
  } cases[] = {
      {R"(<item channel="treeview" name="/home/a & "b" <c>"/>)", R"(/home/a & "b" <c>)"},
      {"<item channel=\"treeview\" name=\"/home/it's\"/>\r\n", "/home/it's"},
      {R"(<item channel="treeview" name="/home/x" />)", "/home/x"},
      // Already escaped by the writer: read once, not twice.
      {R"(<item channel="treeview" name="/home/a &amp; &quot;b&quot; &#38;"/>)", R"(/home/a & "b" &)"},
      {R"(<item channel="treeview" name="/home/&unknown"/>)", "/home/&unknown"},
      {R"(<item channel="treeview" name="lroot"/>)", "lroot"},
  };
  for (const auto& c : cases) {
    const std::string safe = remote::treeViewCommandWithEscapedName(c.command);
    HVXMLParserController parser(safe);
    parser.parseXML();
    ASSERT_FALSE(parser.iTemArray().empty()) << safe;
    EXPECT_EQ(parser.iTemArray().front()["name"].asString(), c.name) << safe;
  }
}

TEST(TreeViewName, OtherCommandsAndOtherShapesComeBackUnchanged) {
  for (const std::string& command : {
           std::string(R"(<item channel="treeview" type="restore" name="/a & b"/>)"),
           std::string(R"(<item channel="restore" cmd="setpath" path="/a"/>)"),
           std::string(R"(<item channel="treeview" filename="x"/>)"),
           std::string(R"(<item channel="treeview" name="unterminated)"),
           std::string(""),
       })
    EXPECT_EQ(remote::treeViewCommandWithEscapedName(command), command);
}

}  // namespace

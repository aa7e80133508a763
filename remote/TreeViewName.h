#pragma once
// A polling-flow tree-view command carries the folder name as the dashboard writes it, without
// XML escaping: `<item channel="treeview" name="/home/a & "b""/>`. Before the command is read as
// XML, the name attribute's value (from `name="` to the last quote before the closing `/>` or `>`,
// trailing line breaks allowed) is escaped. Entities already in the value stay as they are, so a
// name that was escaped before is not escaped twice. Commands with a "type" attribute, other
// commands, and texts without that shape come back unchanged.

#include <string>
#include <string_view>

namespace remote {

std::string treeViewCommandWithEscapedName(std::string_view command);

}  // namespace remote

#pragma once
// What the local and the online backup controllers both send and write: their progress frames
// to the applications, the session-log line of a file the engine finished, and the engine errors
// that go to the errors log in place of the session log.

#include <optional>
#include <string>

#include "platform/Value.h"
#include "qarn/manager/QarnProgressRecord.h"

namespace qarn {

// {"type": "Progress", "operation": jobType, "State": state, "UserName": user, "data": data}.
platform::Value progressFrame(const char* jobType, const std::string& state, const std::string& user,
                              const platform::Value& data);
// The "InProgress" frame of `progress` when the last one (`last`) is more than a quarter of a second
// before `now`: then `last` becomes `now`. None while frames are that close.
std::optional<platform::Value> dueProgressFrame(const char* jobType, const std::string& user,
                                                const QarnProgressRecord& progress, bool showPercentage,
                                                platform::Date& last, platform::Date now);
// " <mode> [<session-log time>] File: <name> File size: <size>".
std::string fileDoneLine(const std::string& mode, const std::string& name, const std::string& size);
// An engine error about a file gone since the walk ("No such file or directory", "Path not Found").
bool isGoneFileError(const std::string& message);

}  // namespace qarn

#pragma once
// The trace sink: code below the logging layer writes trace lines through here. The logger
// installs the real sink at start-up; until then lines go nowhere.

#include <functional>
#include <string>

namespace platform {

enum class TraceKind { Interactive, Operation, AppInterface, Daemon, Dedup, Schedule, Remote };

using TraceSink = std::function<void(TraceKind kind, const std::string& message, bool flush)>;

void setTraceSink(TraceSink sink);
void trace(TraceKind kind, const std::string& message, bool flush = true);

}  // namespace platform

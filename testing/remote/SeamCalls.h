#pragma once
// The seam defaults a daemon under test reached. Started with PLOMAR_SEAM_CALLS_FILE, the daemon
// appends one line per call that reached a default body; the file outlives its restarts.

#include <set>
#include <string>

#include "platform/FileIO.h"
#include "platform/Text.h"

namespace remotetest {

inline std::set<std::string> seamCallsIn(const std::string& path) {
  std::set<std::string> out;
  for (const std::string& line : platform::text::split(platform::fileio::readFile(path).value_or(""), "\n"))
    if (!line.empty()) out.insert(line);
  return out;
}

}  // namespace remotetest

#pragma once
// The orders the windows' file lists are sorted in: folders first, then by path without regard
// to case; or plainly by path. Each returns -1 when `a` goes first, 0 when they tie, 1 otherwise.

#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace customcontrols {

// Items with "filePath" on the server, joined to `root` ("%@/%@") or to "/" without one;
// `isRemoteDirectory` says which joined paths are folders of the server's listing.
int sortRemoteFilesAndFolder(const platform::Value& a, const platform::Value& b, const std::optional<std::string>& root,
                             const std::function<bool(const std::string& path)>& isRemoteDirectory);
// The same on the bare "filePath" values.
int sortSearchedFiles(const platform::Value& a, const platform::Value& b,
                      const std::function<bool(const std::string& path)>& isRemoteDirectory);
// Names inside the local folder `root`: folders (and missing names) before files.
int sortLocalFilesAndFolder(const std::string& a, const std::string& b, const std::string& root);
// Plain orders: of the joined paths, and of the items' "filePath" values.
int sortFiles(const std::string& a, const std::string& b, const std::string& root);
int sortSnapshotObjects(const platform::Value& a, const platform::Value& b);
// Schedule items by their `scheduleTime`.
template <class ScheduleItem>
int scheduleSorting(const ScheduleItem& a, const ScheduleItem& b) {
  return a.scheduleTime < b.scheduleTime ? -1 : b.scheduleTime < a.scheduleTime ? 1 : 0;
}

}  // namespace customcontrols

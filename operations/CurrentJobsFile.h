#pragma once
// The current-jobs file (key `CurrentJobs`): per service user an array of
// {"profileName", "operationDetailedType", "operationStartType", "operationType"}, one entry per
// running operation. Readable by every user, written by the daemon only. Every writer changes it
// through update(), which holds one in-process lock and one lock file beside it, reads the whole
// file, changes it and replaces it atomically. An account whose only jobs are older-style ones
// (the daemon controller's) keeps their {job type: profile} dictionary; a coordinator job of
// that account turns it into records of the list that name their "jobType".

#include <functional>
#include <string>

#include "platform/Value.h"

namespace operations {

class CurrentJobsFile {
 public:
  static std::string path();
  // `change` gets the whole dictionary (empty when missing or unreadable).
  static bool update(const std::function<void(platform::Value& jobs)>& change);
  static bool addJob(const platform::Value& request);
  // Removes the first entry of that detailed type (9 also matches 8) and every entry equal to it.
  static bool removeJob(const std::string& user, int detailedType);
  static platform::Value read();
};

}  // namespace operations

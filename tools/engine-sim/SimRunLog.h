#pragma once
// The run log a test asks for with ENGINE_SIM_RUN_LOG=file, so that it can see which runs worked
// at the same time on what, and what each run showed of itself. Each run that reads a list
// appends JSON lines there (one write each):
//   {"event":"start","run":"<pid>-<start time>","args":[...],"list":[the list's lines]}
//   {"event":"alive","run":id,"others":[runs logged before it that still ran when it began]}
//   {"event":"stored","run":id,"path":server path,"md5":checksum,"held":bool}   a content a
//                                                  backup uploaded; held: the store had it already
//   {"event":"process","pid":pid,"cmdline":[...],"environ":[...]}   what /proc shows anyone of
//                                                  every run at its start, and of the rsync it starts

#include <sys/types.h>

#include <string>
#include <vector>

namespace enginesim::runlog {

// Logs the argument vector and environment of `pid` (this run or a child it just started) as
// /proc gives them, every run alike.
void process(pid_t pid);
void start(const std::vector<std::string>& arguments, const std::string& listPath);
void stored(const std::string& path, const std::string& md5, bool held);

}  // namespace enginesim::runlog

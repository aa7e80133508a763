#pragma once
// An engine of a local backup or restore runs as the account it works for: its uid, primary group
// and supplementary groups. The kernel then decides every open of the run, on the drive and in the
// homes, as it would for the account itself: "/", another account's drive, a root-only folder and a
// link below the mount point to one are refused for the whole run, with no window between a check
// and its use.
//
// The run's own folders (its working folder with the lists, control and output files, and the
// folder of its secret files) are root's and lie in root's state folder, which the account cannot
// enter. Before each launch they are handed to the account (the folder and the plain files root
// made in it for the run), held open and passed to the engine as descriptors: the arguments that
// name anything below them are rewritten to the descriptor's path, so the engine reaches them
// without any right on the folders above. Root's later reads and writes there go through the
// safe-file layer (a folder of the account's: no link is followed), which makes new files the
// folder owner's.
//
// One object per engine runner; prepare() on the thread that launches the engine.

#include <string>
#include <vector>

#include "platform/AccountRights.h"
#include "platform/FileIO.h"

namespace platform {
struct ProcessOptions;
}

class EngineRunAccount {
 public:
  // `folders`: the folders root made for the run (absolute, each root's own, in a folder of root's).
  EngineRunAccount(platform::AccountRights rights, std::vector<std::string> folders);

  // Hands the folders over, sets the options' user and passed descriptors and rewrites the
  // arguments below the folders. False, with `why`, when a folder is not root's own (or already
  // the account's) in a folder of root's: the engine must then not start.
  bool prepare(platform::ProcessOptions& options, std::string* why);

  const platform::AccountRights& rights() const { return rights_; }
  const std::vector<std::string>& folders() const { return folders_; }

  // `argument` with the first path at or below `folder` (after "=" or the whole argument) replaced
  // by `replacement`; unchanged when it names nothing there.
  static std::string rewritten(const std::string& argument, const std::string& folder, const std::string& replacement);

 private:
  platform::AccountRights rights_;
  std::vector<std::string> folders_;
  std::vector<platform::fileio::UniqueFd> held_;
};

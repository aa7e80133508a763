#pragma once
// The daemon controller's path forms of the file indexes: the Windows form the online file index
// stores ("\" separators, "'" doubled, "\" in front), the Mac form back, the server path of a
// local-backup record, and the machine folder that several Macs sharing one account put in front.
// Pure text functions of the names given; the only files read are the Qarn marker of a user,
// the multiple-Mac state file and the index user's file-index details.
//
// Any thread may call them.

#include <optional>
#include <string>

namespace fileindexpaths {

struct Context {
  std::string jobUser;    // the legacy job's service user (gNuberoUserName)
  std::string indexUser;  // the file-index cycle's user (ldbUserName)
  // This Mac's folder for the legacy runner (mIsMultipleMacBackup, mFolderNameForMultiplePCBackup):
  // nothing in the daemon sets them, so they stay off and empty.
  bool isMultiplePCEnabled = false;
  std::string multiplePCFolderName;
  std::string userServerRoot;  // the server root of a deduplicating account
};

// The Qarn marker file of the user exists (its "\" are kept as "!%").
bool isQarnUser(const std::string& user);

std::string ldbWindowsPathWithString(const Context& c, const std::string& path, bool forBackup);
std::string ldbAutosyncPathWithString(const Context& c, const std::string& path, bool forBackup);
// "" for an empty path.
std::string ldbMacPathForString(const Context& c, const std::string& path);
std::string ldbWindowPathWithString(const Context& c, const std::optional<std::string>& path, bool forLocalBackup,
                                    const std::string& mpcName, bool isDedupServer);
std::string LDBPathByAddingMultiplePCName(const Context& c, const std::string& path);
// "/" for the machine folder alone or less.
std::string LDBPathByRemovingMultiplePCName(const Context& c, const std::string& path);
// The "Subaccount Path" of the user's file-index details; none when the file is missing.
std::optional<std::string> subAccountPathForUser(const std::string& user);

}  // namespace fileindexpaths

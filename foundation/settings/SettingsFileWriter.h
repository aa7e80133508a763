#pragma once
// Whole-file replacement of the small settings files that the root daemon shares with the per-user
// programs. The new contents are written aside and renamed into place, so a reader sees the old
// file or the new one, never a part.
//
// A file of the calling account's own in a folder it may not write (an account's settings file in
// the daemon's folder) is rewritten in place instead: a reader may then see a part.
//
// Ownership: a rewritten file keeps its owner and its mode (less any world-write bit); a new file,
// and every folder made for it, belongs to the owner of the folder it is made in, so a file the
// daemon creates in an account's home belongs to that account. Links are followed only inside
// folders that root owns and nobody else may write; below any other folder a link in the path, or a
// link in place of the file, makes the write fail.

#include <string>
#include <string_view>

#include "platform/AccountRights.h"
#include "platform/Value.h"

class SettingsFileWriter {
 public:
  SettingsFileWriter() = delete;

  // `newFileMode` applies only when the file does not exist yet.
  static bool writeBytes(const std::string& path, std::string_view bytes, unsigned newFileMode = 0644);
  static bool writePlist(const std::string& path, const platform::Value& value, unsigned newFileMode = 0644);

  // The same for a file the daemon keeps for an account: written only where the account itself
  // may put it (it may replace the entry in its folder, or make the missing folders in the nearest
  // one it reaches).
  static bool writeBytesForAccount(const platform::AccountRights& account, const std::string& path,
                                   std::string_view bytes, unsigned newFileMode = 0644);
  static bool writePlistForAccount(const platform::AccountRights& account, const std::string& path,
                                   const platform::Value& value, unsigned newFileMode = 0644);
};

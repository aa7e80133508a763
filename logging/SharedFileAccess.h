#pragma once
// Files and folders that the root daemon creates for the user's own programs: each takes the
// owner and group of the folder it is in (so a folder in a home stays the user's, and one under
// the daemon's folders stays root's); in a home folders 0770 and files 0660, in a folder of root's
// 0700 and 0600, since every account is in the daemon's group. Never world-accessible. Everything goes through platform/SafeFile: links are never followed, and only
// items this process made itself (it still owns them, files with one name) change hands.

#include <string>

class SharedFileAccess {
 public:
  SharedFileAccess() = delete;

  // Creates the folder and its missing parents, each shared like its own parent. True when the
  // folder exists afterwards.
  static bool createFolders(const std::string& path);
  // Shares one existing item like its parent folder.
  static void shareLikeParent(const std::string& path);
  // The same for a folder and everything in it.
  static void shareTreeLikeParent(const std::string& path);
  // Moves a file, also between file systems (a home and the daemon's folders). A failed move
  // leaves the file where it was.
  static bool moveFile(const std::string& from, const std::string& to);
};

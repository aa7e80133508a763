#pragma once
// The read side of the destination index that restores use: browsing a folder, searching for a
// name, the stored copies of files, folder and file properties, and presence checks. Names and
// paths are matched exactly (bound values, byte comparison, exact folder prefixes that end at a
// "/"); rows whose FILE_LMD is "0000/00/00 00:00:00" count as absent except in the
// folder-version lookup.
//
// Functions of one open connection, used on the thread that owns it.

#include <optional>
#include <string>
#include <vector>

#include "backupset_db/SQLConnection.h"
#include "platform/Value.h"

namespace destindex {

// Browse entries of the folder ("" the root; no leading or trailing "/"): folders one level
// below it ({"FileName" with its trailing "/", "FileType" "D"}), then its files ({"FileName",
// "FileModificationDate", "FileSize", "FileType" "F", "VersionInfo"}).
platform::Array fetchChildrenForPath(SQLConnection& db, const std::string& folder);
// {"SearchKey", "PathRootForSearch"}: files below the root whose name, or whose folder path
// after the root, contains the key.
platform::Array searchForKeyInsidePath(SQLConnection& db, const platform::Value& request);
// Stored-copy records ({"mpcName", "folderID", "FileSize", "FileModificationDate",
// "VersionInfo", "encFilename"}).
platform::Array searchEncryptedNameForPaths(SQLConnection& db, const platform::Value& request);
platform::Array searchEncryptedNameForPath(SQLConnection& db, const std::string& path);
platform::Array searchEncryptedNameInsidePath(SQLConnection& db, const std::string& folder);
platform::Array searchEncryptedNameInsidePathForFolderVersion(SQLConnection& db, const platform::Value& request);
platform::Array searchEncryptedNameInsidePaths(SQLConnection& db, const std::vector<std::string>& folders);
// {"pathForInfo", "isFolder"}: a folder's total size and file count below it, or a file's size
// and time; "Status" "Success" when something was found.
platform::Value getProperties(SQLConnection& db, const platform::Value& request);
// Every file path and folder path at or below the path.
std::vector<std::string> getAllFilesInside(SQLConnection& db, const std::string& path);
bool doesFileExistOnPortable(SQLConnection& db, const std::string& path);
// {"OriginalPath", "RenamedPath"}: the request with "Status" (and "ErrorDesc" on failure).
platform::Value renameFile(SQLConnection& db, const platform::Value& request);
platform::Value renameFolder(SQLConnection& db, const platform::Value& request);

}  // namespace destindex

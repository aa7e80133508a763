/*
 * Compares two list entries for sorting and gives -1, 0 or 1. The remote, searched and local
 * orders work out a path and a folder flag for each side and hand both to one shared rule, while
 * the other two compare the path strings directly. Only the local order reads the disk, with an
 * lstat for each side in every comparison.
 */
#include "monitor/ui/FileListSorting.h"

#include <sys/stat.h>

#include <QString>

namespace customcontrols {

namespace {

// A string compare promises only the sign of its result, so the size is dropped here.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int caseInsensitive(const std::string& a, const std::string& b) {
  return sign(QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive));
}

int foldersFirst(const std::string& a, bool aFolder, const std::string& b, bool bFolder) {
  // The folder flag decides before the text does: folder /z goes before file /a.
  if (aFolder != bFolder) return aFolder ? -1 : 1;
  return caseInsensitive(a, b);
}

// A file (anything there that is not a folder), as the local order counts it; lstat, so a
// link is never followed.
bool isFileOrPackage(const std::string& path) {
  struct stat st {};
  // A failed lstat gives false, which the local order negates into "folder".
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

int sortRemoteFilesAndFolder(const platform::Value& a, const platform::Value& b, const std::optional<std::string>& root,
                             const std::function<bool(const std::string&)>& isRemoteDirectory) {
  auto join = [&](const platform::Value& item) {
    const std::string& path = item["filePath"].asString();
    return root ? *root + "/" + path : "/" + path;
  };
  const std::string pa = join(a), pb = join(b);
  // With an empty callback both sides count as files and the paths alone decide.
  return foldersFirst(pa, isRemoteDirectory && isRemoteDirectory(pa), pb, isRemoteDirectory && isRemoteDirectory(pb));
}

int sortSearchedFiles(const platform::Value& a, const platform::Value& b, const std::function<bool(const std::string&)>& isRemoteDirectory) {
  const std::string& pa = a["filePath"].asString();
  const std::string& pb = b["filePath"].asString();
  return foldersFirst(pa, isRemoteDirectory && isRemoteDirectory(pa), pb, isRemoteDirectory && isRemoteDirectory(pb));
}

int sortLocalFilesAndFolder(const std::string& a, const std::string& b, const std::string& root) {
  const std::string pa = root + "/" + a, pb = root + "/" + b;
  return foldersFirst(pa, !isFileOrPackage(pa), pb, !isFileOrPackage(pb));
}

int sortFiles(const std::string& a, const std::string& b, const std::string& root) {
  // Case counts here: "B" goes before "a".
  return sign((root + "/" + a).compare(root + "/" + b));
}

int sortSnapshotObjects(const platform::Value& a, const platform::Value& b) {
  return sign(a["filePath"].asString().compare(b["filePath"].asString()));
}

}  // namespace customcontrols

#pragma once
// The change filter: does a changed path concern the watched set? Six stages, each built from a
// list of strings and tested in a fixed order: the folder watch list, the included file types,
// the excluded folders, the excluded names, the excluded name patterns and the excluded folder
// patterns. A stage that is absent does not take part; a filter with no stage rejects every path.
//
// Paths compare exactly (Linux names are case-sensitive) and folders match on whole path
// components: the folder /a/b holds /a/b and /a/b/x, never /a/bc.
//
// Thread safety: one DataFilter may be shared between the reader thread that tests paths and
// the threads that replace its stages; one lock guards the stages for each test and each
// replacement.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace watch {

// A view of a path's bytes; the caller keeps the bytes alive while the view is used.
class FileRef {
 public:
  // Points the view at the bytes and answers the index of the extension's ".", or -1.
  int File(std::string_view path);
  std::string_view view() const { return mFile; }
  int length() const { return static_cast<int>(mFile.size()); }
  int FileTypeLocation() const { return mFileTypeLocation; }
  bool isFile() const { return mFileTypeLocation != -1; }
  // Walking back from the last byte: a "/" first gives -1, a "." its index; neither gives 0.
  static int LocateFileType(std::string_view path);
  // The index just after the last "/", or 0.
  static int LocateLastComponent(std::string_view path);

 private:
  std::string_view mFile;
  int mFileTypeLocation = -1;
};

// A list of folders matched on path boundaries; the search starts at the folder that matched last,
// since changes come in bursts from one folder.
class FolderPath {
 public:
  void SetFolders(const std::vector<std::string>& folders);
  const std::vector<std::string>& Folders() const { return mFolderList; }
  // 0 when a folder holds the path (its position goes to *foundIndex), non-zero otherwise.
  int Compare(const FileRef& path, int* foundIndex);
  // 0 when folder is the path or one of its leading components; "/" holds every absolute path.
  static int CompareFolder(std::string_view path, std::string_view folder);

 private:
  std::vector<std::string> mFolderList;
  std::size_t mIterateIndex = 0;
};

// One pattern: literal text where ".*" stands for any run of characters and "\" makes the next
// character literal. The pattern must account for the whole rest of the path from the start index.
class BasicRegex {
 public:
  explicit BasicRegex(std::string pattern, bool caseFolding = false)
      : mRegex(std::move(pattern)), mCaseFolding(caseFolding) {}
  bool MatchesIndexFileRef(const FileRef& path, int fromIndex) const;
  static bool MatchList(const std::vector<BasicRegex>& list, const FileRef& path, int fromIndex);

 private:
  bool match(std::string_view s, std::size_t si, std::size_t pi) const;
  std::string mRegex;
  bool mCaseFolding;  // path letters a-z compare as A-Z; the pattern is written in upper case
};

class DataFilter {
 public:
  void SetFolderWatchList(const std::vector<std::string>& folders);
  void SetIncludeFileTypes(const std::vector<std::string>& types);
  void SetExcludeAbsPathList(const std::vector<std::string>& folders);
  void SetExcludeFiles(const std::vector<std::string>& names);
  void SetExcludeFileNamePattern(const std::vector<std::string>& patterns);
  void SetExcludeFolderPattern(const std::vector<std::string>& patterns);
  // The watch list as last set, for callers that rescan after dropped events.
  std::vector<std::string> folderWatchList() const;

  // 1 when the path concerns the watched set, -1 otherwise. The operation is not used.
  int FileChangeEvent(FileRef& path, int operation = 0);

 private:
  mutable std::mutex mLock;
  bool mHasFolderWatchList = false;
  FolderPath mFolderWatchList;
  std::set<std::string, std::less<>> mFileWatchList;
  std::set<std::string, std::less<>> mExcludeFiles;
  bool mHasExcludeAbsPathList = false;
  FolderPath mExcludeAbsPathList;
  std::vector<BasicRegex> mFileNamePatternEx;
  std::vector<BasicRegex> mFolderPatternEx;
};

}  // namespace watch

/*
 * Decides whether a changed path passes the filter, working on views into the caller's bytes.
 * FileRef finds the extension and the last component, FolderPath compares whole folders and
 * BasicRegex compares patterns; DataFilter::FileChangeEvent runs them stage by stage and returns
 * at the first rejection. Setters replace a whole stage and tests read the stages, both under
 * mLock, which FolderPath needs because a search also moves its starting position.
 */
#include "watch/DataFilter.h"

namespace watch {

int FileRef::File(std::string_view path) {
  mFile = path;
  mFileTypeLocation = LocateFileType(path);
  return mFileTypeLocation;
}

int FileRef::LocateFileType(std::string_view path) {
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and an
  // empty path skips the loop.
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return -1;
    if (path[i] == '.') return static_cast<int>(i);
  }
  return 0;
}

int FileRef::LocateLastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : static_cast<int>(slash + 1);
}

void FolderPath::SetFolders(const std::vector<std::string>& folders) {
  mFolderList.clear();
  for (auto f : folders) {
    // A trailing "/" would otherwise match nothing inside the folder.
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    // An empty entry is dropped because, as an empty prefix followed by "/", it would hold every
    // absolute path.
    if (!f.empty()) mFolderList.push_back(std::move(f));
  }
  mIterateIndex = 0;
}

int FolderPath::CompareFolder(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size()) return -1;
  // "/" needs its own case: in "/any" the byte after the prefix is "a", so the boundary check
  // below would refuse it.
  if (folder == "/") return path.empty() || path[0] != '/' ? -1 : 0;
  if (path.compare(0, folder.size(), folder) != 0) return 1;
  // For folder /a/b and path /a/bc the prefix agrees, but the byte at index 4 is "c", so the
  // folder does not hold it.
  if (path.size() > folder.size() && path[folder.size()] != '/') return 1;
  return 0;
}

int FolderPath::Compare(const FileRef& path, int* foundIndex) {
  const std::size_t n = mFolderList.size();
  if (n == 0) return -1;
  int last = -1;
  for (std::size_t k = 0; k < n; ++k) {
    // With three folders and a last match at 2, the order is 2, 0, 1.
    std::size_t i = (mIterateIndex + k) % n;
    last = CompareFolder(path.view(), mFolderList[i]);
    if (last == 0) {
      mIterateIndex = i;
      if (foundIndex) *foundIndex = static_cast<int>(i);
      return 0;
    }
  }
  return last;
}

bool BasicRegex::match(std::string_view s, std::size_t si, std::size_t pi) const {
  const std::string& p = mRegex;
  while (pi < p.size()) {
    // Tested before the escape, so in "\.*" the backslash comes first and both "." and "*" are
    // literal. A "." without "*" is literal too.
    if (p[pi] == '.' && pi + 1 < p.size() && p[pi + 1] == '*') {
      pi += 2;
      if (pi == p.size()) return true;
      // The end of the text is tried as well, since what follows may match nothing, as the second
      // ".*" in "R.*.*" does on "R".
      for (std::size_t k = si; k <= s.size(); ++k)
        if (match(s, k, pi)) return true;
      return false;
    }
    if (p[pi] == '\\' && pi + 1 < p.size()) ++pi;
    if (si >= s.size()) return false;
    char c = s[si];
    if (mCaseFolding && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != p[pi]) return false;
    ++si;
    ++pi;
  }
  return si == s.size();
}

bool BasicRegex::MatchesIndexFileRef(const FileRef& path, int fromIndex) const {
  // An index equal to the length is valid and leaves an empty rest.
  if (fromIndex < 0 || fromIndex > path.length()) return false;
  return match(path.view(), static_cast<std::size_t>(fromIndex), 0);
}

bool BasicRegex::MatchList(const std::vector<BasicRegex>& list, const FileRef& path, int fromIndex) {
  for (const auto& r : list)
    if (r.MatchesIndexFileRef(path, fromIndex)) return true;
  return false;
}

void DataFilter::SetFolderWatchList(const std::vector<std::string>& folders) {
  std::lock_guard lock(mLock);
  mFolderWatchList.SetFolders(folders);
  // Taken from the cleaned list, not the argument: a list holding only "" leaves the stage absent.
  mHasFolderWatchList = !mFolderWatchList.Folders().empty();
}

void DataFilter::SetExcludeAbsPathList(const std::vector<std::string>& folders) {
  std::lock_guard lock(mLock);
  mExcludeAbsPathList.SetFolders(folders);
  mHasExcludeAbsPathList = !mExcludeAbsPathList.Folders().empty();
}

void DataFilter::SetIncludeFileTypes(const std::vector<std::string>& types) {
  std::lock_guard lock(mLock);
  mFileWatchList = {types.begin(), types.end()};
}

void DataFilter::SetExcludeFiles(const std::vector<std::string>& names) {
  std::lock_guard lock(mLock);
  mExcludeFiles = {names.begin(), names.end()};
}

void DataFilter::SetExcludeFileNamePattern(const std::vector<std::string>& patterns) {
  std::lock_guard lock(mLock);
  mFileNamePatternEx.clear();
  // Case folding keeps its default of false, so these patterns compare case exactly.
  for (const auto& p : patterns) mFileNamePatternEx.emplace_back(p);
}

void DataFilter::SetExcludeFolderPattern(const std::vector<std::string>& patterns) {
  std::lock_guard lock(mLock);
  mFolderPatternEx.clear();
  for (const auto& p : patterns) mFolderPatternEx.emplace_back(p);
}

std::vector<std::string> DataFilter::folderWatchList() const {
  std::lock_guard lock(mLock);
  // The copy is made under the lock, so the caller can walk it while another thread replaces the
  // list.
  return mFolderWatchList.Folders();
}

int DataFilter::FileChangeEvent(FileRef& path, int /*operation*/) {
  std::lock_guard lock(mLock);
  // Stays -1 unless a stage takes part and lets the path through.
  int verdict = -1;
  if (mHasFolderWatchList) {
    int found = 0;
    if (mFolderWatchList.Compare(path, &found) != 0) return -1;
    verdict = 1;
  }
  if (!mFileWatchList.empty()) {
    int at = path.FileTypeLocation();
    // The type includes its ".": /a/b.jpg has it at 4 and looks up ".jpg".
    if (at < 0 || !mFileWatchList.contains(path.view().substr(static_cast<std::size_t>(at)))) return -1;
    verdict = 1;
  }
  if (mHasExcludeAbsPathList) {
    if (mExcludeAbsPathList.Compare(path, nullptr) == 0) return -1;
    verdict = 1;
  }
  if (!mExcludeFiles.empty()) {
    auto name = path.view().substr(static_cast<std::size_t>(FileRef::LocateLastComponent(path.view())));
    if (mExcludeFiles.contains(name)) return -1;
    verdict = 1;
  }
  if (!mFileNamePatternEx.empty()) {
    if (BasicRegex::MatchList(mFileNamePatternEx, path, FileRef::LocateLastComponent(path.view()))) return -1;
    verdict = 1;
  }
  if (!mFolderPatternEx.empty()) {
    // Matched from index 0, so the pattern must cover the full path, not just its last component.
    if (BasicRegex::MatchList(mFolderPatternEx, path, 0)) return -1;
    verdict = 1;
  }
  return verdict == 1 ? 1 : -1;
}

}  // namespace watch

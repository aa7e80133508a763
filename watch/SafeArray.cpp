/*
 * Gathers paths pushed by several threads into a list that a reader takes whole, and tests paths
 * against folder sets. A mutex guards the list; the set tests take no lock and share one
 * comparison, called with its arguments in opposite orders.
 */
#include "watch/SafeArray.h"

#include <unordered_set>

namespace {

// `path` is `folder` or lies below it.
bool atOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  // For the folder "/a/b", the path "/a/bc" has 'c' at index 4 and fails. A folder that ends in
  // '/', such as "/", already includes its separator.
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace

void SafeArray::pushDataAtEnd(std::string item) {
  std::lock_guard lock(mLock);
  mList.push_back(std::move(item));
}

std::vector<std::string> SafeArray::dataArray() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mLock);
    // The swap keeps the lock short: duplicates are removed from a private list while other
    // threads go on pushing.
    taken.swap(mList);
  }
  return CreateUniqueArray(taken);
}

std::vector<std::string> SafeArray::CreateUniqueArray(const std::vector<std::string>& items) {
  std::unordered_set<std::string> unique(items.begin(), items.end());
  return {unique.begin(), unique.end()};
}

bool PathSet::HasPrefix(const std::set<std::string>& set, const std::string& s) {
  if (s.empty()) return false;
  for (const std::string& m : set)
    if (!m.empty() && atOrBelow(m, s)) return true;
  return false;
}

bool PathSet::fileHasPrefix(const std::set<std::string>& set, const std::string& s) {
  if (s.empty()) return false;
  for (const std::string& m : set)
    if (!m.empty() && atOrBelow(s, m)) return true;
  return false;
}

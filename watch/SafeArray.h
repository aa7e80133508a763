#pragma once
// A list of changed paths that one thread fills while another drains it, and the two prefix
// questions the change watchers ask of a folder set. Prefix tests compare whole path components:
// the member "/a/b" covers "/a/b" and "/a/b/c", never "/a/bc".

#include <mutex>
#include <set>
#include <string>
#include <vector>

class SafeArray {
 public:
  // Any thread.
  void pushDataAtEnd(std::string item);
  // Takes the whole list under the lock and answers it without duplicates (in no particular order).
  std::vector<std::string> dataArray();
  static std::vector<std::string> CreateUniqueArray(const std::vector<std::string>& items);

 private:
  std::mutex mLock;
  std::vector<std::string> mList;
};

// The folder-set extension: the set holds no lock; fill it before other threads test it.
namespace PathSet {
// True when some non-empty member lies at or below `s` (an empty `s` matches nothing).
bool HasPrefix(const std::set<std::string>& set, const std::string& s);
// True when `s` is not empty and lies at or below some non-empty member.
bool fileHasPrefix(const std::set<std::string>& set, const std::string& s);
}  // namespace PathSet

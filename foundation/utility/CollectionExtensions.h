#pragma once
// Small additions to arrays and dictionaries used for queues, persisted lists and backup-set
// selection dictionaries (path -> selected), and the process-wide running total size.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/KeyedArchive.h"
#include "platform/Value.h"

class CollectionExtensions {
 public:
  CollectionExtensions() = delete;

  // ---- arrays ----

  // The texts that begin with `prefix`, in order; none for an empty array.
  static std::optional<std::vector<std::string>> objectsWithPrefix(const std::vector<std::string>& array,
                                                                   std::string_view prefix);
  // Drops every path on a mounted removable medium (the medium's path or below it), then every
  // path whose file system is not local or cannot be asked.
  static void filterRemovableMediaFilePaths(std::vector<std::string>& paths);
  // The mount points of removable media. By default: the mounts below the media roots. The volume
  // layer (and tests) can install their own list; an empty function restores the default.
  static void setRemovableMediaPathsSource(std::function<std::vector<std::string>()> source);
  static std::vector<std::string> removableMediaPaths();

  // Archived list files: a keyed archive whose root holds one array under `key`. The file is
  // replaced atomically with mode 0660 and, when the group exists, group "plomar", so the
  // per-user programs can write it and other accounts cannot.
  static bool writeToArchivedFile(const platform::Array& array, const std::string& path, const std::string& key,
                                  const std::vector<platform::archive::ClassInfo>& classes = {});
  // The array under `key`; an empty array when the archive has no such key; none for an empty
  // path, a file that cannot be read or decoded, a value that is not an array, or a record class
  // outside `allowedClasses` (the standard value and collection classes are always allowed).
  static std::optional<platform::Array> initWithContentsOfArchivedFile(
      const std::string& path, const std::string& key, const std::set<std::string>& allowedClasses = {});

  // Queue: enqueue at the tail, dequeue from the head (none when empty).
  template <typename Sequence>
  static void enqueueObject(Sequence& queue, typename Sequence::value_type object) {
    queue.push_back(std::move(object));
  }
  template <typename Sequence>
  static std::optional<typename Sequence::value_type> dequeueObject(Sequence& queue) {
    if (queue.empty()) return std::nullopt;
    std::optional<typename Sequence::value_type> head(std::move(queue.front()));
    queue.erase(queue.begin());
    return head;
  }

  // ---- dictionaries ----

  // The keys whose value is a text equal to `value`.
  static std::vector<std::string> allKeysThatContainValue(const platform::Dictionary& dictionary,
                                                          std::string_view value);
  // Removes every entry whose value reads as NO (unselected backup-set entries).
  static void filterUnselectedEntries(platform::Dictionary& dictionary);

  // The process-wide running total size, under one lock. Every dictionary shares it.
  static void setTotalSizeValue(double total);
  static double totalSizeValue();
  // When `key` has no value yet: stores `size` and adds its value to the running total.
  static void setSizeObject(platform::Dictionary& dictionary, const std::string& key, const platform::Value& size);
};

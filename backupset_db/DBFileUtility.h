#pragma once
// Small helpers of the backup-set database: the stored name forms, prefix bounds for exact
// prefix matches, the modification-time texts, image types, list chunking, and the modes of the
// database files.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/Value.h"

class DBFileUtility {
 public:
  // "'name'" for a file path's last component.
  static std::string quotedFileName(std::string_view path);
  // The same into `out`, reusing its storage.
  static void assignQuotedFileName(std::string& out, std::string_view path);
  // "'/a/b/'" for the folder "/a/b", "'/'" for the root.
  static std::string quotedFolderName(std::string_view folder);
  // "/a/b" for "/a/b/x", "/" for "/x"; a trailing slash of `path` is ignored.
  static std::string parentFolder(std::string_view path);
  static std::string lastComponent(std::string_view path);
  // Views into `path` (or of "/"): the same texts without a copy.
  static std::string_view parentFolderView(std::string_view path);
  static std::string_view lastComponentView(std::string_view path);
  // The path without trailing slashes ("/" stays "/").
  static std::string withoutTrailingSlash(std::string_view path);
  static std::string trimFirstLastCharacters(std::string_view s);
  // A row's path: the folder NAME and the file NAME without their quotes, joined.
  static std::string rowPath(std::string_view folderName, std::string_view fileName);

  // The smallest text above every text that begins with `prefix` (byte order, which is the
  // order of the BINARY collation): NAME >= prefix AND NAME < bound is an exact prefix match that
  // can use the NAME index. Empty when no such bound exists (a prefix of only 0xFF bytes).
  static std::string prefixUpperBound(std::string_view prefix);

  // "MM-dd-yyyy HH:mm:ss", strictly; the fields in comparison order (year first).
  using LMDStamp = std::tuple<int, int, int, int, int, int>;
  static std::optional<LMDStamp> parseLMD(std::string_view text);
  // The same text read as local time.
  static std::optional<platform::Date> lmdDate(std::string_view text);

  // The date text of folder rows: "yyyy-MM-dd HH:mm:ss +0000".
  static std::string defaultDateText(std::time_t t);
  struct FolderAttributes {
    std::string dateText;  // modification date, the current date when none can be read
    std::int64_t size = 1024;
  };
  static FolderAttributes folderAttributes(const std::string& path);

  static bool isSupportedImage(std::string_view path);
  static bool isSupportedImageFile(std::string_view path, bool video);

  // Folders 0700 and files 0600, root's alone: the databases are read and written by the daemon
  // only, and every account is in the group "plomar". Links are left alone.
  static void protectFolder(const std::string& path);
  static void protectFile(const std::string& path);
  static bool isSymbolicLink(const std::string& path);
  // Removes a database file with its journal, write-ahead log and shared-memory files. True when
  // the database file is gone afterwards; `error` gets the reason otherwise.
  static bool removeDatabaseFile(const std::string& path, std::string* error = nullptr);
  static bool fileExists(const std::string& path);  // lstat

  // Values for a trace line: "(a, b, c)".
  static std::string describe(const std::vector<std::string>& values);

  template <class T>
  static std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t size) {
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < items.size(); i += size) {
      out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                       items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
    }
    return out;
  }
  // Bound values per statement for lists: well below SQLite's variable limit (999 here).
  static constexpr std::size_t kListChunk = 500;
  // "?,?,?" with n marks.
  static std::string placeholders(std::size_t n);
};

/*
 * Gives each engine search a private output folder and reads its results back chunk by chunk.
 * makeFolder comes first, chunkFiles and takeChunk then drain the folder, and removeFolder ends
 * it; a process-wide counter is the only state kept here.
 */
#include "qarn/search/SearchRunFolder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace searchrun {

namespace text = platform::text;

std::string makeFolder(std::string* why) {
  static std::atomic<unsigned long long> next{0};
  const std::string base = text::standardizePath(HVLocalizedString("SearchRefFilePath"));
  if (base.empty() || base[0] != '/') {
    if (why) *why = "no search folder in the key table";
    return {};
  }
  // The first search of process 412 gets "search-412-1"; the atomic counter keeps names apart
  // across threads.
  const std::string folder = text::format(
      "%@/search-%@-%@", {base, std::to_string(::getpid()), std::to_string(next.fetch_add(1) + 1)});
  if (!makeEngineRunFolder(folder, why)) return {};
  return folder;
}

std::vector<std::string> chunkFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> takeChunk(const std::string& path) {
  std::optional<std::string> bytes = platform::fileio::readFile(path);
  // Removal also follows a failed read, so an unreadable chunk is dropped, not retried.
  platform::fileio::removeFile(path);
  if (!bytes) return {};
  return text::split(*bytes, "\n");
}

void removeFolder(const std::string& folder) { removeEngineRunFolder(folder); }

}  // namespace searchrun

#pragma once
// The output folder of one engine search: a fresh folder of the daemon's own (0700) below the key
// table's "SearchRefFilePath", named for this process and search, so that searches running at
// once never read or delete each other's output chunks.

#include <string>
#include <vector>

namespace searchrun {

// The new, empty folder; "" with `why` when it cannot be made.
std::string makeFolder(std::string* why);
// The chunk files of the folder, oldest first (the runner names them by time).
std::vector<std::string> chunkFiles(const std::string& folder);
// The lines of one chunk file, which is then removed (no lines when it cannot be read).
std::vector<std::string> takeChunk(const std::string& path);
void removeFolder(const std::string& folder);

}  // namespace searchrun

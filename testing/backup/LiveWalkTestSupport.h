#pragma once
// What the live-walk backup tests share: a source tree with the names that go wrong most easily,
// and the reading of a local destination as the engine stand-in writes it (every folder holds its
// files under encoded names, with ".folder" naming the source folder and ".names" mapping each
// encoded name back).

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"

namespace livewalktest {

// A short stand-in for a content, so that a mismatch prints small.
inline std::string digest(const std::string& content) {
  return std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
}

// Writes the tree below `src`; path -> content. `extra` more small files go below "many/".
inline std::map<std::string, std::string> makeTree(const std::string& src, int extra = 0, std::size_t bigBytes = 3u << 20) {
  std::map<std::string, std::string> t = {
      {src + "/with space/it's \"quoted\".txt", "quotes"},
      {src + "/brackets]]/x]].txt", "brackets"},
      {src + "/trailing]", "trailing"},
      {src + "/dé jà/ñ.txt", "non-ascii"},
      {src + "/r\xe9sum\xe9/caf\xe9 \xff", "not UTF-8"},
      {src + "/a.txt", "lower"},
      {src + "/A.txt", "upper"},
      {src + "/empty", ""},
      {src + "/big.bin", std::string(bigBytes, 'b')},
  };
  for (int i = 0; i < extra; ++i) t[src + "/many/f" + std::to_string(i)] = std::to_string(i);
  for (const auto& [p, c] : t) {
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(p), 0755);
    plomartest::writeWholeFile(p, c);
  }
  return t;
}

inline std::map<std::string, std::string> digests(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [p, c] : tree) out[p] = digest(c);
  return out;
}

// The paths whose digests differ, or that only one side has.
inline std::vector<std::string> differences(const std::map<std::string, std::string>& got,
                                            const std::map<std::string, std::string>& want) {
  std::vector<std::string> out;
  for (const auto& [p, d] : want) {
    auto it = got.find(p);
    if (it == got.end()) out.push_back("missing " + p);
    else if (it->second != d) out.push_back("differs " + p);
  }
  for (const auto& [p, d] : got)
    if (!want.count(p)) out.push_back("extra " + p);
  return out;
}

// What a local destination holds: source path -> digest of the content.
inline std::map<std::string, std::string> destinationFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it); ++it) {
    if (it->path().filename() != ".names") continue;
    const std::string folder = it->path().parent_path().string();
    const std::string parent = platform::fileio::readFile(folder + "/.folder").value_or("");
    for (const std::string& line : platform::text::split(platform::fileio::readFile(it->path().string()).value_or(""), "\n")) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string name;
      const std::string hex = line.substr(tab + 1);
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      out[parent + "/" + name] = digest(platform::fileio::readFile(folder + "/" + line.substr(0, tab), 64u << 20).value_or("?"));
    }
  }
  return out;
}

}  // namespace livewalktest

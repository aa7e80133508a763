// The screenshots of one test run, checked as a set once every test that makes them has ended: no
// two names hold the same picture (a picture named for a state shows that state), no two tests
// save under one name, and no picture shows a stand-in text where a user would read a real one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/FileIO.h"

#ifndef PLOMAR_BINARY_DIR
#error "PLOMAR_BINARY_DIR must name the build tree"
#endif

namespace {

namespace fs = std::filesystem;

const fs::path kBuild(PLOMAR_BINARY_DIR);

// The run's start mark; the earliest time there is when there is no mark.
fs::file_time_type runStarted() {
  std::error_code ec;
  const fs::file_time_type started = fs::last_write_time(kBuild / "screenshots-run-started", ec);
  return ec ? fs::file_time_type::min() : started;
}

// The files of `folder` ending in `extension` written since the run's start, by name without the
// extension.
std::map<std::string, fs::path> writtenThisRun(const fs::path& folder, const std::string& extension) {
  std::error_code ec;
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.is_regular_file() || e.path().extension() != extension) continue;
    if (e.last_write_time() < runStarted()) continue;
    out[e.path().stem().string()] = e.path();
  }
  return out;
}

std::vector<std::string> linesOf(const fs::path& file) {
  const std::string bytes = platform::fileio::readFile(file.string()).value_or("");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A text nobody would show a user: a letter or a word that stands in for the real text.
bool isPlaceholder(const std::string& text) {
  static const std::set<std::string> kStandIns = {
      "a", "b", "c", "x", "one", "two", "three", "offer", "text", "label", "button",
      "textlabel", "pushbutton", "placeholder", "lorem ipsum", "foo", "bar", "baz", "todo", "tbd", "nubero"};
  const std::string t = lower(trimmed(text));
  if (kStandIns.count(t)) return true;
  return t.size() >= 3 && t.find_first_not_of('x') == std::string::npos;
}

TEST(ScreenshotSet, PlaceholderTextsAreKnownAndRealTextsAreNot) {
  for (const char* t : {"A", " two ", "Offer", "Nubero", "xxxxxxxx", "TextLabel"}) EXPECT_TRUE(isPlaceholder(t)) << t;
  for (const char* t : {"Backup Now", "×", "Plomar", "Upgrade Now", "Details", "Message", "Next scheduled job details:", "30 %"})
    EXPECT_FALSE(isPlaceholder(t)) << t;
}

TEST(ScreenshotSet, NoTwoNamesShareAPictureAndNoneShowsAPlaceholder) {
  std::map<std::string, std::vector<std::string>> namesOfPicture;
  for (const auto& [name, file] : writtenThisRun(kBuild / "screenshots", ".png"))
    namesOfPicture[platform::fileio::readFile(file.string()).value_or("")].push_back(name);
  for (const auto& [bytes, names] : namesOfPicture) {
    std::string list;
    for (const std::string& n : names) list += " " + n;
    EXPECT_EQ(names.size(), 1u) << "one picture under the names" << list;
  }

  for (const auto& [name, file] : writtenThisRun(kBuild / "screenshot-texts", ".txt"))
    for (const std::string& line : linesOf(file)) EXPECT_FALSE(isPlaceholder(line)) << name << " shows \"" << line << "\"";

  // One test for each name: a second test saving under it would hide the first one's picture.
  const auto started = runStarted().time_since_epoch().count();
  for (const auto& [name, file] : writtenThisRun(kBuild / "screenshot-texts", ".writers")) {
    std::set<std::string> writers;
    for (const std::string& line : linesOf(file)) {
      const std::size_t blank = line.find(' ');
      if (blank != std::string::npos && std::stoll(line.substr(0, blank)) >= started) writers.insert(line.substr(blank + 1));
    }
    std::string list;
    for (const std::string& w : writers) list += " " + w;
    EXPECT_LE(writers.size(), 1u) << name << " is saved by" << list;
  }
}

}  // namespace

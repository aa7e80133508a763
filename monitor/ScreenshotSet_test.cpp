// The screenshots of one test run, checked as a set once every test that makes them has ended: no
// two names hold the same picture (a picture named for a state shows that state), and no picture
// shows a stand-in text where a user would read a real one.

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

// The files of `folder` ending in `extension` written since the run's start mark (all of them
// when there is no mark), by name without the extension.
std::map<std::string, fs::path> writtenThisRun(const fs::path& folder, const std::string& extension) {
  std::error_code ec;
  const fs::file_time_type started = fs::last_write_time(kBuild / "screenshots-run-started", ec);
  const bool marked = !ec;
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.is_regular_file() || e.path().extension() != extension) continue;
    if (marked && e.last_write_time() < started) continue;
    out[e.path().stem().string()] = e.path();
  }
  return out;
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

  for (const auto& [name, file] : writtenThisRun(kBuild / "screenshot-texts", ".txt")) {
    const std::string texts = platform::fileio::readFile(file.string()).value_or("");
    for (std::size_t at = 0; at < texts.size();) {
      const std::size_t end = std::min(texts.find('\n', at), texts.size());
      const std::string line = texts.substr(at, end - at);
      EXPECT_FALSE(isPlaceholder(line)) << name << " shows \"" << line << "\"";
      at = end + 1;
    }
  }
}

}  // namespace

#pragma once
// A screenshot of the real monitor program, taken through its test control socket: the program
// saves the picture where its account may write, the test keeps it as <build>/screenshots/<name>.png
// and the texts it shows as <build>/screenshot-texts/<name>.txt, for the check of the whole set.

#include <filesystem>
#include <optional>
#include <string>

#include "testing/monitor/ScreenshotWriters.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "testing/DesktopSession.h"

#ifndef PLOMAR_BINARY_DIR
#error "PLOMAR_BINARY_DIR must name the build tree"
#endif

namespace monitortest {

// "grab <what>" asked of the program at `control`, its picture written to `scratch` first. Empty
// when kept, else what went wrong.
inline std::string keepProgramScreenshot(const std::string& control, const std::string& what, const std::string& scratch,
                                         const std::string& name) {
  namespace fs = std::filesystem;
  const std::optional<std::string> answer = plomartest::askMonitorControl(control, "grab " + what + " " + scratch);
  const std::optional<platform::Value> reply = answer ? platform::json::parse(*answer) : std::nullopt;
  if (!reply || !(*reply)["saved"].asBool()) return what + ": " + answer.value_or("no answer");
  const fs::path build(PLOMAR_BINARY_DIR);
  fs::create_directories(build / "screenshots");
  fs::copy_file(scratch, build / "screenshots" / (name + ".png"), fs::copy_options::overwrite_existing);
  recordScreenshotWriter(name);
  if ((*reply).contains("texts")) {
    std::string lines;
    for (const platform::Value& t : (*reply)["texts"].asArray()) lines += t.asString() + "\n";
    fs::create_directories(build / "screenshot-texts");
    if (!platform::fileio::atomicWrite((build / "screenshot-texts" / (name + ".txt")).string(), lines, 0644))
      return "the texts of " + name + " were not written";
  }
  return {};
}

}  // namespace monitortest

#pragma once
// Which test wrote a screenshot: each save appends "<file-clock count> <Suite.Test>" to
// <build>/screenshot-texts/<name>.writers, so the check of the set finds two tests that save under
// one name (the later picture would hide the earlier one).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef PLOMAR_BINARY_DIR
#error "PLOMAR_BINARY_DIR must name the build tree"
#endif

namespace monitortest {

inline void recordScreenshotWriter(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(PLOMAR_BINARY_DIR) / "screenshot-texts";
  fs::create_directories(folder);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string writer = test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("(no test)");
  std::ofstream(folder / (name + ".writers"), std::ios::app)
      << fs::file_time_type::clock::now().time_since_epoch().count() << ' ' << writer << '\n';
}

}  // namespace monitortest

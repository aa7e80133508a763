/*
 * Copies a program into its own folder under /tmp and opens both to every account. The steps run
 * as a chain in which the first failure fills error_, and path_ is set only after the last one.
 */
#include "testing/ProgramCopy.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace plomartest {

namespace fs = std::filesystem;

ProgramCopy::ProgramCopy(const std::string& program) {
  // /tmp, not $TMPDIR: the point is a folder any account can enter.
  std::string tmpl = "/tmp/plomar-program-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // Set before the steps that can fail, so the destructor removes a half-made copy too.
  folder_ = tmpl;
  const std::string copy = folder_ + "/" + fs::path(program).filename().string();
  std::error_code ec;
  // mkdtemp makes the folder 0700, which would keep other accounts out.
  if (::chmod(folder_.c_str(), 0755) != 0) {
    error_ = std::string("chmod: ") + std::strerror(errno);
  } else if (!fs::copy_file(program, copy, ec)) {
    error_ = "copy of " + program + ": " + ec.message();
  } else if (::chmod(copy.c_str(), 0755) != 0) {
    error_ = std::string("chmod: ") + std::strerror(errno);
  } else {
    path_ = copy;
  }
}

ProgramCopy::~ProgramCopy() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace plomartest

#pragma once
// A program copied into a fresh folder that every account may enter, for tests that start it
// under another user id: the build folder may lie where that user cannot go (a checkout in
// root's home), and the start would then fail with "Permission denied". Removed with the object.

#include <string>

namespace plomartest {

class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  // The copy; "" when it could not be made, and error() says why.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  std::string path_;
  std::string error_;
};

}  // namespace plomartest

#pragma once
// Engine text as it is read in pieces: UTF-8 with one carry per stream, and the cut into whole
// lines. Bytes that do not decode wait one read in the carry; the next read either completes them
// (a character split across two reads) or, together with the bytes it brings, is taken as Mac OS
// Roman text. One instance per stream; not thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Process;
}

namespace enginetext {

// Mac OS Roman bytes as UTF-8 (every byte maps to one character).
std::string macRomanToUtf8(std::string_view bytes);
// The bytes as UTF-8 when they are valid; none otherwise.
std::optional<std::string> utf8(std::string_view bytes);

class CarryDecoder {
 public:
  // The text of this read, or none while its bytes wait in the carry.
  std::optional<std::string> decode(std::string_view bytes);
  // What is still carried, as Mac OS Roman text (at the end of a stream); empties the carry.
  std::string flush();
  bool hasCarry() const { return !carry_.empty(); }
  void clear() { carry_.clear(); }

 private:
  std::string carry_;
};

// Keeps the text after the last line end for the next piece.
class LineSplitter {
 public:
  // The whole lines completed by `text`, each ended by "\n"; "" when none.
  std::string take(std::string_view text);
  // The text after the last line end.
  const std::string& pending() const { return pending_; }
  // The pending text as a last line ("\n" added); "" when nothing is pending. Empties it.
  std::string takeLastLine();
  void clear() { pending_.clear(); }

 private:
  std::string pending_;
};

// Reads what has been added to a file since the last read. The file is opened at the first read
// after it exists (regular files only, never through a link), from its start.
class IncrementalFileReader {
 public:
  IncrementalFileReader() = default;
  ~IncrementalFileReader() { close(); }
  IncrementalFileReader(const IncrementalFileReader&) = delete;
  IncrementalFileReader& operator=(const IncrementalFileReader&) = delete;
  // The new bytes ("" when none, or while the file does not exist).
  std::string readNew(const std::string& path);
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads a child's standard output (stream 0) and error (stream 1) through `carry` until both
// close, or the child has ended and nothing more is waiting (a child of it may hold the pipes).
// Each decoded piece goes to `deliver(stream, text)`; `afterRead` runs after each pass that read.
// The carries are left for the caller to flush.
void readProcessStreams(platform::Process& process, CarryDecoder (&carry)[2],
                        const std::function<void(int stream, const std::string& text)>& deliver,
                        const std::function<void()>& afterRead = {});

}  // namespace enginetext

#pragma once
// Engine text as it is read in pieces, and the cut into whole lines. The bytes pass on as the
// engine wrote them: file names are bytes, whatever their encoding, and a path made from engine
// text must name the very file the engine named. Only a character cut short at the end of a read
// waits in the carry for the next read. Decoding for display (Mac OS Roman for bytes that are not
// UTF-8) is a separate step, never applied to text that names a file. One instance per stream;
// not thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Process;
}

namespace enginetext {

// Mac OS Roman bytes as UTF-8 (every byte maps to one character); for display only.
std::string macRomanToUtf8(std::string_view bytes);
// A name shown to a person: the bytes when they are UTF-8, Mac OS Roman otherwise; never a path.
std::string forDisplay(std::string_view bytes);

class CarryDecoder {
 public:
  // The bytes of this read (after what was carried), less a character cut short at its end;
  // none while all of it waits in the carry.
  std::optional<std::string> decode(std::string_view bytes);
  // What is still carried, as it is (at the end of a stream); empties the carry.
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

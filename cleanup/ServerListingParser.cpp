#include "cleanup/ServerListingParser.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include "cleanup/CleanupPaths.h"
#include "platform/SafeFile.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot start one.
std::size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes `bytes`; an incomplete sequence at the very end goes to `carry`, any other bad byte
// becomes U+FFFD.
std::string decode(const std::string& bytes, std::string& carry) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = sequenceLength(c);
    if (len == 1) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t have = 1;
    while (have < len && i + have < bytes.size() && isContinuation(static_cast<unsigned char>(bytes[i + have]))) ++have;
    if (have == len) {
      const unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
      const bool overlong = (c == 0xE0 && c1 < 0xA0) || (c == 0xF0 && c1 < 0x90);
      const bool beyond = (c == 0xF4 && c1 >= 0x90) || (c == 0xED && c1 >= 0xA0);
      if (overlong || beyond) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(bytes, i, len);
      i += len;
    } else if (i + have == bytes.size()) {
      carry.assign(bytes, i, std::string::npos);  // completed by the next chunk
      return out;
    } else {
      out += "\xEF\xBF\xBD";
      i += have;
    }
  }
  return out;
}

std::vector<std::string> splitBlocks(const std::string& text) { return platform::text::split(text, "\n\n"); }

}  // namespace

ServerListingParser::ServerListingParser(std::string listingFolder, std::string user, bool qarnAccount)
    : listingFolder_(std::move(listingFolder)), user_(std::move(user)), qarn_(qarnAccount) {}

std::string ServerListingParser::folderOfHeader(const std::string& header) {
  const std::vector<std::string> fields = platform::text::split(header, "/");
  if (fields.size() < 6) return "/";
  std::vector<std::string> rest(fields.begin() + 5, fields.end());
  std::string folder = "/" + platform::text::join(rest, "/");
  folder.pop_back();  // the header's closing character
  return folder.empty() ? "/" : folder;
}

std::optional<ServerListingParser::FileLine> ServerListingParser::parseFileLine(const std::string& line) {
  // Tokens with their start offsets; runs of spaces separate like one.
  std::vector<std::pair<std::size_t, std::string>> tokens;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = line.find(' ', i);
    tokens.emplace_back(i, line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    if (end == std::string::npos) break;
    i = end;
  }
  if (tokens.size() < 8) return std::nullopt;
  FileLine f;
  f.folder = !tokens[0].second.empty() && tokens[0].second[0] == 'd';
  char* endp = nullptr;
  f.size = std::strtod(tokens[4].second.c_str(), &endp);
  if (endp == tokens[4].second.c_str()) return std::nullopt;
  f.date = tokens[5].second;
  const auto& [start7, token7] = tokens[7];
  if (token7.size() >= 6) {
    f.name = line.substr(start7 + 5);
  } else if (tokens.size() > 8) {
    f.name = line.substr(tokens[8].first);
  }
  while (!f.name.empty() && (f.name.back() == '\r')) f.name.pop_back();
  if (f.name.empty() || f.date.empty()) return std::nullopt;
  return f;
}

bool ServerListingParser::parseAndCreateLDBFile(const std::string& listingFile) {
  const int fd = platform::safefile::openForReading(listingFile).release();
  if (fd < 0) {
    finish();
    return false;
  }
  std::string chunk(16384, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error is no end of the listing: what was read stays unfinished, and the caller
      // keeps the online file index it has.
      const int error = errno;
      ::close(fd);
      platform::trace(platform::TraceKind::Daemon,
                      "Listing file read failed (errno " + std::to_string(error) + "): the listing is incomplete", true);
      return false;
    }
    if (n == 0) break;
    if (!didReadData(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  finish();
  return true;
}

bool ServerListingParser::didReadData(std::string_view chunk) {
  if (invalidAccount_) return false;
  if (chunk.empty()) {
    finish();
    return false;
  }
  std::string bytes = unicodeFailedData_;
  unicodeFailedData_.clear();
  bytes.append(chunk);
  std::string text = decode(bytes, unicodeFailedData_);
  if (platform::text::trim(text) == "Invalid account.") {
    invalidAccount_ = true;
    listingDB_.unInitializeDatabase();
    platform::fileio::removeAll(listingFolder_);
    mListingFileList_.clear();
    mFolderListRemnant_.clear();
    return false;
  }
  text = mFolderListRemnant_ + text;
  mFolderListRemnant_.clear();
  std::vector<std::string> blocks = splitBlocks(text);
  if (blocks.empty()) return true;
  mFolderListRemnant_ = blocks.back();
  blocks.pop_back();
  writeFolders(blocks, false);
  return true;
}

void ServerListingParser::finish() {
  if (invalidAccount_) return;
  if (!unicodeFailedData_.empty()) {
    // The file ended inside a character: it reads as one replacement character.
    mFolderListRemnant_ += "\xEF\xBF\xBD";
    unicodeFailedData_.clear();
  }
  std::vector<std::string> blocks = splitBlocks(mFolderListRemnant_);
  mFolderListRemnant_.clear();
  writeFolders(blocks, true);
  writeCGIListedFiles();
}

void ServerListingParser::writeFolders(const std::vector<std::string>& blocks, bool remnant) {
  for (const std::string& block : blocks) {
    std::string folder;
    std::vector<std::string> lines;
    for (const std::string& line : platform::text::split(block, "\n")) {
      if (line.empty()) continue;
      if (folder.empty()) folder = folderOfHeader(line);
      if (line[0] != '-') continue;
      lines.push_back(line);
      if (++insertedFilesCount_ % 1000 == 0) writeCGIListedFiles();
    }
    if (!lines.empty()) {
      auto& pending = mListingFileList_[folder];
      pending.insert(pending.end(), lines.begin(), lines.end());
    }
    if (remnant) writeCGIListedFiles();
  }
}

void ServerListingParser::writeCGIListedFiles() {
  if (mListingFileList_.empty()) return;
  std::map<std::string, std::vector<std::string>> pending;
  pending.swap(mListingFileList_);
  insertedFilesCount_ = 0;
  if (invalidAccount_) return;
  if (!listingDB_.isGoodConnection()) {
    if (!platform::fileio::isDirectory(listingFolder_)) return;
    const std::string master = listingFolder_ + "/" + user_ + ".hv";
    const bool ok = platform::fileio::exists(master) ? listingDB_.openDatabaseAtPath(listingFolder_, user_ + ".hv")
                                                     : listingDB_.initializeDatabaseAtPath(listingFolder_, user_, true);
    if (!ok) return;
  }
  listingDB_.beginTransaction();
  for (const auto& [folder, lines] : pending) {
    if (folder.find("backup_restore_logs_do_not_delete") != std::string::npos) continue;
    for (const std::string& line : lines) {
      std::optional<FileLine> f = parseFileLine(line);
      if (!f) continue;
      const std::string path = platform::text::appendingPathComponent(folder, f->name);
      platform::Array row{cleanuppaths::windowsForm(path, qarn_, false),
                          f->date,
                          f->size,
                          "NA",
                          "NA",
                          f->folder,
                          "NA",
                          "NA"};
      if (listingDB_.insertRecord(row, false, true)) ++rowsWritten_;
    }
  }
  listingDB_.commitTransaction();
}

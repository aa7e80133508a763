#pragma once
// Reads the server listing text ("filelist_final.ldb") into a listing database: an online file
// index store in master mode. The text is a series of blocks separated by an empty line; a
// block's first line names its folder (the "/"-fields from the sixth on, without the closing
// character), and each of its lines that begins with "-" is a file in long-listing layout
// (token 4 the size, token 5 the date, the name from the sixth character of token 7 to the end
// of the line, spaces kept as they stand).
//
// Chunks are decoded as UTF-8 with only an incomplete last character carried to the next chunk,
// so a bad byte never holds up the rest of the listing (it reads as U+FFFD). Blocks of one
// folder that arrive before a write are kept together. Rows are written every 1,000 file lines
// and at the end; rows inside "backup_restore_logs_do_not_delete" are never written.
//
// One object parses one listing on one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index_db/NBDatabaseWrapper.h"

class ServerListingParser {
 public:
  // `listingFolder` holds <user>.hv (created in master mode when missing).
  ServerListingParser(std::string listingFolder, std::string user, bool qarnAccount = false);

  // Reads the whole file in 16,384-byte chunks; false when it cannot be opened or a read fails
  // part way (the listing is then incomplete and must not replace the online file index).
  bool parseAndCreateLDBFile(const std::string& listingFile);
  // One chunk; an empty chunk ends the listing. False once the text said "Invalid account.".
  bool didReadData(std::string_view chunk);
  void finish();

  struct FileLine {
    bool folder = false;
    double size = 0;
    std::string date;
    std::string name;
  };
  // A file line in long-listing layout; none when it has fewer than six tokens or no name.
  static std::optional<FileLine> parseFileLine(const std::string& line);
  // The folder a block header names.
  static std::string folderOfHeader(const std::string& header);

  std::int64_t rowsWritten() const { return rowsWritten_; }
  bool invalidAccount() const { return invalidAccount_; }

 private:
  void writeFolders(const std::vector<std::string>& blocks, bool remnant);
  void writeCGIListedFiles();

  std::string listingFolder_, user_;
  bool qarn_;
  std::string unicodeFailedData_;  // the incomplete last character of the previous chunk
  std::string mFolderListRemnant_;
  std::map<std::string, std::vector<std::string>> mListingFileList_;
  std::int64_t insertedFilesCount_ = 0;
  std::int64_t rowsWritten_ = 0;
  bool invalidAccount_ = false;
  NBDatabaseWrapper listingDB_;
};

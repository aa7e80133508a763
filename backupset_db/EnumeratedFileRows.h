#pragma once
// The file rows of one batch insert, each one enumerated record ("filePath", "LMD", "fileSize",
// "isExcluded") read into the values the row takes. They are made before the batch reaches the
// database thread (the walk makes them on its own thread while the batch before is written), so
// that thread only looks up the folder, binds and steps.

#include <cstddef>
#include <string>
#include <vector>

#include "backupset_db/SQLConnection.h"
#include "platform/Value.h"

class EnumeratedFileRows {
 public:
  struct Row {
    std::string path;    // "filePath"; an empty one is skipped by the insert
    SQLValue name;       // the last component in single quotes (NAME)
    SQLValue lmd;        // "LMD" as bound (FILE_LMD)
    SQLValue size;       // "fileSize" as bound (FILE_SIZE)
    SQLValue excluded;   // "isExcluded" as bound (EXCLUDED); NULL when absent
    bool image = false;  // THUMB: DBFileUtility::isSupportedImage of the path
  };

  // The records in their order; a value of another kind binds as SQLValue::fromValue binds it.
  static EnumeratedFileRows fromRecords(const platform::Array& records);

  void reserve(std::size_t n) { rows_.reserve(n); }
  void add(std::string path, SQLValue lmd, SQLValue size, SQLValue excluded);
  const std::vector<Row>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

 private:
  std::vector<Row> rows_;
};

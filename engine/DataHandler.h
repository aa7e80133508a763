#pragma once
// The record interface of the engine-output line parser (HVSYNCParser): the parser empties the
// record, then hands it one key and one value at a time; the record keeps the keys that name its
// fields and ignores the rest. A record is used by one thread at a time.

#include <string_view>

class DataHandler {
 public:
  virtual ~DataHandler() = default;
  // Value first, as the parser's callers have always passed it. Both views are valid for the call only.
  virtual void Data(std::string_view value, std::string_view key) = 0;
  virtual void ClearData() = 0;
};

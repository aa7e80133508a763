#pragma once
// The record interface of the engine-output line parser (HVSYNCParser): the parser empties the
// record, then hands it one key and one value at a time; the record keeps the keys that name its
// fields and ignores the rest. A record is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class DataHandler {
 public:
  virtual ~DataHandler() = default;
  // Value first, as the parser's callers have always passed it. Both views are valid for the call only.
  virtual void Data(std::string_view value, std::string_view key) = 0;
  virtual void ClearData() = 0;
  // All values of one column line at once: values[i] is the column names[i]. `set` is the header
  // set's column option when `names` is one of HVSYNCParser's sets, else -1. Every value is a view
  // into `line` except an inserted column or a joined last one. Views are valid for the call only.
  // By default each value is handed to Data() in column order; a record may bind the columns of a
  // set to its fields once instead of looking every key up.
  virtual void ColumnData(std::string_view line, const std::string_view* values, std::size_t count,
                          const std::vector<std::string_view>& names, std::int32_t set) {
    (void)line;
    (void)set;
    for (std::size_t i = 0; i < count; ++i) Data(values[i], names[i]);
  }
  // The same for a column line whose every value lies inside it: value i is
  // line[begins[i], ends[i]). A record that takes the values this way returns true; by default it
  // returns false and the parser hands them to ColumnData().
  virtual bool ColumnSpans(std::string_view line, const std::uint32_t* begins, const std::uint32_t* ends,
                           std::size_t count, const std::vector<std::string_view>& names, std::int32_t set) {
    (void)line;
    (void)begins;
    (void)ends;
    (void)count;
    (void)names;
    (void)set;
    return false;
  }
  // Attributes of one attribute line, in the line's order: values[i] under keys[i]. Every key and
  // value is a view into `text`, the part of the line from the first key to the last value. Views
  // are valid for the call only. By default each value is handed to Data() in order; a record may
  // copy `text` once instead of every value.
  virtual void AttributeData(std::string_view text, const std::string_view* keys, const std::string_view* values,
                             std::size_t count) {
    (void)text;
    for (std::size_t i = 0; i < count; ++i) Data(values[i], keys[i]);
  }
  // A whole attribute line, for a record that scans it itself (engine/AttributeScan.h) and takes
  // each value straight into its field: it returns true. By default false, and the parser hands
  // the attributes to AttributeData().
  virtual bool AttributeLine(std::string_view line) {
    (void)line;
    return false;
  }
};

#pragma once
// The engine-output line grammar: turns one engine line into a DataHandler record.
//
// Two line forms: column lines ("[v1][v2]...", names chosen by the caller's column option, one of
// nine header sets) and attribute lines ("<elem name="value" ... />", names in the line). Stateless
// class operations; safe to call from any number of threads at once (the header sets are built once,
// then only read). Each record is used by one thread at a time.
//
// Any bytes are accepted: invalid UTF-8, NUL, huge lines and unterminated quotes give the "not a
// record" results, never a crash. The parse makes no allocation of its own for plain values; decoded
// attribute values use one buffer per thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DataHandler.h"

class HVSYNCParser {
 public:
  HVSYNCParser() = delete;

  // Column options.
  enum ColumnOption : std::int32_t {
    kFileTransfer = 0,     // sFileTransfer
    kSearch = 1,           // sSearch
    kRemoteList = 2,       // sRemoteList
    kVersionsList = 3,     // sVersionsList
    kDeletionList = 4,     // sDeletionList
    kQuotaInfo = 5,        // sQuotaInfo
    kFolderSizeInfo = 6,   // sFolderSizeInfo
    kFileTransferOld = 7,  // sFileTransfer_old
    kSearchOld = 8,        // sSearchOld
  };

  // Results of ParseLineStr.
  static constexpr std::int32_t kParsed = 0;
  static constexpr std::int32_t kTooShort = -1;   // shorter than 2 characters, or too few columns
  static constexpr std::int32_t kNotRecord = -2;  // neither a column nor an attribute line

  // The entry point: empties the record, then parses the line into it.
  static std::int32_t ParseLineStr(std::string_view line, DataHandler& handler, std::int32_t columnOption);

  // A transfer line in its usual form ("[v1]...[v10]", each column right after the one before):
  // the spans of its ten columns, exactly as ParseLineStr with kFileTransfer would hand them on,
  // and true. False for any other line (ParseLineStr then says what it is).
  static bool TransferColumnSpans(std::string_view line, std::uint32_t (&begins)[10], std::uint32_t (&ends)[10]) {
    // Most other lines are told by their first byte, without a call.
    return line.size() >= 20 && line[0] == '[' && transferColumns(line, begins, ends);
  }

  // The header set of an option; nullptr outside 0-8.
  static const std::vector<std::string_view>* HeadderForType(std::int32_t columnOption);

  // The column-line parse: 0, or -1 with nothing handed on when there are too few columns.
  // The last column takes the rest of the line as written (a name may hold "]" anywhere, also
  // "]]" and a closing "]"); only the "]" that closes the column is not part of it.
  static std::int32_t FlatParseStringData(std::string_view line, DataHandler& handler,
                                          const std::vector<std::string_view>& columns);

  // The attribute-line parse: always 0. An attribute ends at a blank, "/>" or ">" outside quotes;
  // an attribute cut off by the end of the line is not handed on.
  static std::int32_t xmlParseStringData(std::string_view line, DataHandler& handler);

  // One attribute chunk without its terminator (name="value"): 0 with the name and the raw value,
  // -1 when it holds no "=" or is too short for a quoted value.
  static std::int32_t ExtractData(std::string_view chunk, std::string_view& key, std::string_view& value);

 private:
  static bool transferColumns(std::string_view line, std::uint32_t (&begins)[10], std::uint32_t (&ends)[10]);
  // FlatParseStringData with the column option of `columns` known (-1 for none).
  static std::int32_t flatParse(std::string_view line, DataHandler& handler,
                                const std::vector<std::string_view>& columns, std::int32_t set);
};

// The five named XML entities and numeric character references decoded. A reference to a
// character outside the BMP gives that whole character; a pair of surrogate references gives the
// character they encode. References to no valid character, unknown entities and a lone "&" come out
// as written.
std::string stringByDecodingXMLEntities(std::string_view text);
// The same into `out` (cleared first); returns false when the text holds no "&" (out untouched).
bool decodeXMLEntitiesInto(std::string_view text, std::string& out);

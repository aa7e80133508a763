#pragma once
// The change journals of an index folder, in the order they were made, and the record an index
// keeps of the journals already applied to it.
//
// A journal's merge and its entry in the index's table MERGED_JOURNALS commit in one transaction,
// and the journal file is removed after: a journal found again after a kill between that commit
// and its removal is then removed without being applied a second time (a second RENAME or INSERT
// pass over later rows would change them). Each merge's commit drops the entries of journals no
// longer in the folder, so the table holds about one pass's journals and needs no open of its own.
//
// Stateless; every call works on the connection it is given, on the caller's thread.

#include <set>
#include <string>
#include <vector>

#include "backupset_db/SQLConnection.h"

class JournalLedger {
 public:
  // The finished journals (names ending with `extension`) directly in `folder`, as full paths, in
  // the order they were made: by the time in their names ("2026-12-20 05:12:39 +0000"), then by
  // the number a name shared within one second adds (" 2", "-2"). Files in subfolders (a
  // recalculation's scratch copies, the merge copy) are never journals of the folder.
  static std::vector<std::string> finishedJournals(const std::string& folder, const std::string& extension = ".hvt");

  // The journal's name, size and modification time: a later journal that reuses a removed
  // journal's name is not taken for it.
  static std::string identity(const std::string& journalPath);

  // Inside the caller's transaction on the index.
  static bool record(SQLConnection& index, const std::string& identity);
  static bool contains(SQLConnection& index, const std::string& identity);
  // Drops every entry that names none of `present`.
  static void keepOnly(SQLConnection& index, const std::set<std::string>& present);
};

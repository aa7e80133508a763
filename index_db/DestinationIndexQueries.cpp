/*
 * Answers restore, search, property and rename requests from a destination index in which hvfolder
 * holds one row per folder and hvfile ties its rows to a folder through DIRID. Names are stored
 * inside single quotes and folder names end in a slash, so a request path is first brought into
 * that form, and the quotes are taken off again where a name is returned. Subtree requests turn
 * into a half-open range over folder names, and single paths into a file name plus its parent
 * folder. The functions keep no state between calls; the caller supplies the connection.
 */
#include "index_db/DestinationIndexQueries.h"

#include <set>

#include "backupset_db/DBFileUtility.h"
#include "index_db/DestinationIndexRows.h"
#include "index_db/IndexFileSupport.h"

using platform::Value;

namespace destindex {

namespace {

// Leaves out rows with the all-zero date. It starts with AND and names hvfile, so it can only
// follow an existing WHERE in a statement that reads that table.
const char* kLive = " AND hvfile.FILE_LMD != '0000/00/00 00:00:00'";
// copyRecord() reads these columns by position, so a change of order here has to be made there
// too.
const char* kCopyColumns =
    "SELECT hvfile.MPC, hvfile.FOLDER_ID, hvfile.FILE_SIZE, hvfile.FILE_LMD, hvfile.FILE_OR_FOLDER, hvfile.ENC_NAME "
    "FROM hvfile ";

std::string unquote(const std::string& s) { return DBFileUtility::trimFirstLastCharacters(s); }

// The exact prefix of every folder row at or below `folder` ("/a/b" or "/a/b/"; "/" all).
SQLArguments folderRange(const std::string& folder) {
  // For /a/b the prefix is '/a/b/ with the opening quote but no closing one. The folder's own row
  // '/a/b/' and those below it start with that, while '/a/bc/' does not. A test without the final
  // slash would take in such neighbours. The root gets its own case, as adding a slash would give
  // '// and match nothing.
  std::string f = DBFileUtility::withoutTrailingSlash(folder);
  std::string prefix = f == "/" || f.empty() ? "'/" : "'" + f + "/";
  // Element 0 is the inclusive start, element 1 the exclusive end. Callers bind them in this order
  // and some also reuse element 0 as the plain prefix.
  return {prefix, indexdb::prefixUpperBound(prefix)};
}

Value copyRecord(const SQLResultSet& rs) {
  return Value::dictionary({{"mpcName", rs.stringForColumnIndex(0)},
                            {"folderID", rs.stringForColumnIndex(1)},
                            {"FileSize", rs.stringForColumnIndex(2)},
                            {"FileModificationDate", rs.stringForColumnIndex(3)},
                            {"VersionInfo", rs.stringForColumnIndex(4)},
                            {"encFilename", rs.stringForColumnIndex(5)}});
}

// The text in `where` comes after the FROM clause and must bring its own WHERE. Values belong in
// `args`, in the order of their question marks.
platform::Array copies(SQLConnection& db, const std::string& where, const SQLArguments& args) {
  platform::Array out;
  SQLResultSet rs = db.executeQuery(std::string(kCopyColumns) + where, args);
  while (rs.next()) out.push_back(copyRecord(rs));
  return out;
}

// Exactly one leading "/": a restore names a folder "/%@" of a path that has its own.
std::string leading(const std::string& p) {
  // Both "a/b" and "//a/b" become "/a/b"; an empty path or one made of slashes becomes "/".
  const std::size_t first = p.find_first_not_of('/');
  return first == std::string::npos ? std::string("/") : "/" + p.substr(first);
}

}  // namespace

platform::Array fetchChildrenForPath(SQLConnection& db, const std::string& folder) {
  platform::Array out;
  const std::string f = folder.empty() ? "/" : leading(DBFileUtility::withoutTrailingSlash(folder));
  const SQLArguments range = folderRange(f);
  // A reference into range, which therefore has to outlive the loop below.
  const std::string& prefix = range[0].text();
  {
    SQLResultSet rs = db.executeQuery(
        "SELECT NAME FROM hvFolder WHERE NAME >= ? AND NAME < ? AND FILE_LMD != '0000/00/00 00:00:00' ORDER BY DIRID",
        range);
    while (rs.next()) {
      const std::string name = rs.stringForColumnIndex(0);
      // The range also yields the folder itself and deeper levels. With the prefix '/a/ (4
      // characters) the own row '/a/' has 5 and is dropped here, since a child needs at least 7,
      // as in '/a/b/'.
      if (name.size() <= prefix.size() + 2 || name.compare(name.size() - 2, 2, "/'") != 0) continue;
      // Cuts off the prefix and the closing slash and quote: '/a/b/' leaves b, while '/a/b/c/'
      // leaves b/c and is dropped for its slash.
      const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 2);
      if (rest.empty() || rest.find('/') != std::string::npos) continue;  // one level below only
      out.push_back(Value::dictionary({{"FileName", unquote(name)}, {"FileType", "D"}}));
    }
  }
  // Files hang directly on the folder's DIRID, so no range is needed. For a folder without a row
  // the inner SELECT gives NULL, which equals nothing, and no file is returned.
  SQLResultSet rs = db.executeQuery(
      "SELECT NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER FROM hvFile WHERE DIRID = (SELECT DIRID FROM hvfolder WHERE "
      "NAME = ?) AND FILE_LMD != '0000/00/00 00:00:00'",
      {DBFileUtility::quotedFolderName(f)});
  while (rs.next())
    out.push_back(Value::dictionary({{"FileName", unquote(rs.stringForColumnIndex(0))},
                                     {"FileModificationDate", rs.stringForColumnIndex(1)},
                                     {"FileSize", rs.stringForColumnIndex(2)},
                                     {"FileType", "F"},
                                     {"VersionInfo", rs.stringForColumnIndex(3)}}));
  return out;
}

platform::Array searchForKeyInsidePath(SQLConnection& db, const Value& request) {
  platform::Array out;
  const std::string key = request["SearchKey"].toString();
  const SQLArguments range = folderRange(leading(request["PathRootForSearch"].toString()));
  const long long after = static_cast<long long>(range[0].text().size()) + 1;
  // instr looks for the key as plain text, so % and _ are ordinary characters and not wildcards as
  // they would be with LIKE. A file qualifies through its own name or through its folder's.
  SQLResultSet rs = db.executeQuery(
      std::string("SELECT hvfolder.NAME, hvfile.NAME, hvfile.file_lmd, hvfile.file_size, hvfile.file_or_folder, "
                  "hvfile.FOLDER_ID, hvfile.ENC_NAME, hvfile.MPC FROM hvfile JOIN hvfolder ON hvfile.DIRID = "
                  "hvfolder.DIRID WHERE hvfolder.NAME >= ? AND hvfolder.NAME < ? AND (instr(hvfile.NAME, ?) > 0 OR "
                  "instr(substr(hvfolder.NAME, ?), ?) > 0)") + kLive,
      {range[0], range[1], key, after, key});
  while (rs.next())
    out.push_back(Value::dictionary({{"FileName", unquote(rs.stringForColumnIndex(0)) + unquote(rs.stringForColumnIndex(1))},
                                     {"FileModificationDate", rs.stringForColumnIndex(2)},
                                     {"FileSize", rs.stringForColumnIndex(3)},
                                     {"VersionInfo", rs.stringForColumnIndex(4)},
                                     {"folderID", rs.stringForColumnIndex(5)},
                                     {"encFilename", rs.stringForColumnIndex(6)},
                                     {"mpcName", rs.stringForColumnIndex(7)}}));
  return out;
}

platform::Array searchEncryptedNameForPaths(SQLConnection& db, const Value& request) {
  const auto& dict = request.asDictionary();
  // The request maps a folder to a list of file names. Only its first pair is read, and an empty
  // request must leave here because begin() would have nothing to point at.
  if (dict.empty()) return {};
  const std::string folder = leading(dict.begin()->first);
  // The set drops repeated names. Without it a name that fell into two chunks would return its
  // rows twice.
  std::set<std::string> names;
  for (const Value& n : dict.begin()->second.asArray()) names.insert("'" + n.toString() + "'");
  platform::Array out;
  SQLArguments all(names.begin(), names.end());
  // The list is split so that a long one does not put too many parameters into a single statement.
  for (const auto& part : DBFileUtility::chunks(all, indexdb::kListChunk)) {
    SQLArguments args = part;
    // The folder is bound last because its question mark follows those of the name list.
    args.emplace_back(DBFileUtility::quotedFolderName(folder));
    for (auto& v : copies(db,
                          "WHERE NAME IN (" + indexdb::placeholders(part.size()) +
                              ") AND DIRID = (SELECT DIRID FROM hvfolder WHERE NAME = ?)" + kLive,
                          args))
      out.push_back(std::move(v));
  }
  return out;
}

platform::Array searchEncryptedNameForPath(SQLConnection& db, const std::string& path) {
  const std::string p = leading(path);
  // A file name can occur in many folders, so the parent folder has to match as well. The array
  // holds one record at most and is empty when nothing live matches.
  auto all = copies(db, std::string("WHERE NAME = ? AND DIRID = (SELECT DIRID FROM hvfolder WHERE NAME = ?)") + kLive + " LIMIT 1",
                    {DBFileUtility::quotedFileName(p), DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(p))});
  return all;
}

platform::Array searchEncryptedNameInsidePath(SQLConnection& db, const std::string& folder) {
  // Takes in files at any depth below the folder, unlike searchEncryptedNameInsidePaths(), which
  // looks in the named folders alone.
  return copies(db, std::string("WHERE DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME >= ? AND NAME < ?)") + kLive,
                folderRange(leading(folder)));
}

platform::Array searchEncryptedNameInsidePathForFolderVersion(SQLConnection& db, const Value& request) {
  SQLArguments args = folderRange(leading(request["RootPath"].toString()));
  // Bound twice, once for each comparison in the statement. Both are strict: with 3, a row at 3
  // gives 3 - 3 = 0 and is left out.
  const long long v = request["folderVersionInfo"].toInt();
  args.emplace_back(v);
  args.emplace_back(v);
  return copies(db,
                "WHERE DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME >= ? AND NAME < ?) AND FILE_OR_FOLDER - ? > 0 "
                "AND FILE_OR_FOLDER > ? ORDER BY FILEID",
                args);
}

platform::Array searchEncryptedNameInsidePaths(SQLConnection& db, const std::vector<std::string>& folders) {
  platform::Array out;
  SQLArguments names;
  // Exact folder names and no ranges, so subfolders are not included unless they are in the list
  // themselves.
  for (const auto& f : folders) names.emplace_back(DBFileUtility::quotedFolderName(leading(f)));
  for (const auto& part : DBFileUtility::chunks(names, indexdb::kListChunk))
    for (auto& v : copies(db,
                          "WHERE DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME IN (" +
                              indexdb::placeholders(part.size()) + "))" + kLive,
                          part))
      out.push_back(std::move(v));
  return out;
}

Value getProperties(SQLConnection& db, const Value& request) {
  const std::string path = request["pathForInfo"].toString();
  // Failure is the starting point, and only a row that was found turns it into Success, so a
  // failed query and an unknown path look the same to the caller.
  Value out = Value::dictionary({{"Status", "Failure"}});
  if (request["isFolder"].toBool()) {
    // TOTAL gives 0.0 over no rows where SUM would give NULL, so the count and not the size has to
    // show whether there was anything. A folder without live files therefore stays at Failure.
    SQLResultSet rs = db.executeQuery(
        std::string("SELECT TOTAL(FILE_SIZE), COUNT(*) FROM hvfile WHERE DIRID IN (SELECT DIRID FROM hvfolder WHERE "
                    "NAME >= ? AND NAME < ?)") + kLive,
        folderRange(path));
    if (rs.next() && rs.longLongIntForColumnIndex(1) > 0) {
      // TOTAL yields a floating point value, hence the conversion. For a folder fileSize is a
      // number; for a file, below, it is the column's text.
      out.set("fileSize", static_cast<long long>(rs.doubleForColumnIndex(0)));
      out.set("FileCount", static_cast<long long>(rs.longLongIntForColumnIndex(1)));
      out.set("Status", "Success");
    }
  } else {
    // The file of that path, not a file of the same name elsewhere.
    SQLResultSet rs = db.executeQuery(
        std::string("SELECT FILE_SIZE, FILE_LMD FROM hvfile WHERE NAME = ? AND DIRID = (SELECT DIRID FROM hvfolder "
                    "WHERE NAME = ?)") + kLive,
        {DBFileUtility::quotedFileName(path), DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path))});
    while (rs.next()) {
      out.set("fileSize", rs.stringForColumnIndex(0));
      out.set("lastModifiedDate", rs.stringForColumnIndex(1));
      out.set("Status", "Success");
    }
  }
  return out;
}

std::vector<std::string> getAllFilesInside(SQLConnection& db, const std::string& path) {
  std::vector<std::string> out;
  // One range serves both queries, so files and folders are taken from the same subtree.
  const SQLArguments range = folderRange(leading(path));
  {
    SQLResultSet rs = db.executeQuery(
        std::string("SELECT hvfolder.NAME, hvfile.NAME FROM hvfile JOIN hvfolder ON hvfile.DIRID = hvfolder.DIRID "
                    "WHERE hvfolder.NAME >= ? AND hvfolder.NAME < ?") + kLive,
        range);
    while (rs.next()) out.push_back(unquote(rs.stringForColumnIndex(0)) + unquote(rs.stringForColumnIndex(1)));
  }
  // Folders follow after the files, the requested one included if it has a live row. Their names
  // keep the final slash, which is how a caller can tell them from files.
  SQLResultSet rs = db.executeQuery(
      "SELECT NAME FROM hvfolder WHERE NAME >= ? AND NAME < ? AND FILE_LMD != '0000/00/00 00:00:00'", range);
  while (rs.next()) out.push_back(unquote(rs.stringForColumnIndex(0)));
  return out;
}

bool doesFileExistOnPortable(SQLConnection& db, const std::string& path) {
  SQLResultSet rs = db.executeQuery(
      std::string("SELECT 1 FROM hvfile WHERE NAME = ? AND DIRID = (SELECT DIRID FROM hvfolder WHERE NAME = ?)") + kLive,
      {DBFileUtility::quotedFileName(path), DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path))});
  // The row's content is not needed; that there is a first row is the answer.
  return rs.next();
}

namespace {
// Returns the whole request with the status added, so the caller gets its own fields back next to
// the outcome.
Value renameResult(const Value& request, bool ok) {
  Value out = request;
  if (ok) {
    out.set("Status", "Success");
  } else {
    out.set("Status", "Failure");
    out.set("ErrorDesc", "Database update failed");
  }
  return out;
}
}  // namespace

Value renameFile(SQLConnection& db, const Value& request) {
  const std::string from = leading(request["OriginalPath"].toString());
  const std::string to = leading(request["RenamedPath"].toString());
  // Only NAME changes while DIRID stays, so the file remains in its folder even if the new path
  // names another one.
  const bool ok = db.executeUpdate(
      "UPDATE hvfile SET NAME = ? WHERE NAME = ? AND DIRID = (SELECT DIRID FROM hvfolder WHERE NAME = ?)",
      {DBFileUtility::quotedFileName(to), DBFileUtility::quotedFileName(from),
       DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(from))});
  return renameResult(request, ok);
}

Value renameFolder(SQLConnection& db, const Value& request) {
  // The range covers the folder's own row as well as those below it, so one statement handles the
  // subtree. Files refer to folders by DIRID, so no hvfile row has to change.
  const SQLArguments range = folderRange(leading(request["OriginalPath"].toString()));
  // Only the start of the range is wanted: the new path with its opening quote and final slash. It
  // has no closing quote because that one comes with the kept end of the old name.
  const std::string to = folderRange(leading(request["RenamedPath"].toString()))[0].text();
  const bool ok = db.executeUpdate("UPDATE hvfolder SET NAME = ? || substr(NAME, ?) WHERE NAME >= ? AND NAME < ?",
                                   {to, static_cast<long long>(range[0].text().size()) + 1, range[0], range[1]});
  return renameResult(request, ok);
}

}  // namespace destindex

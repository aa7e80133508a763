#include "index_db/IndexStoreBase.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backupset_db/DBFileUtility.h"
#include "index_db/IndexFileSupport.h"
#include "platform/SafeFile.h"
#include "platform/Utf16.h"

namespace {

// Any fixed value works, as long as every reader uses the same one.
constexpr unsigned kScrambleOffset = 0x2A7;

bool excludedUnit(char16_t u) { return u == 0 || u == u'\'' || u == u'/' || u == u'\\' || (u >= 0xD800 && u <= 0xDFFF); }
// The units that scramble: 0xFFFF values less NUL, the three separators and 2,048 surrogates.
constexpr unsigned kSpace = 0x10000 - 4 - 0x800;

unsigned indexOf(char16_t u) {
  unsigned i = u;
  i -= 1;                        // NUL
  if (u > u'\'') --i;
  if (u > u'/') --i;
  if (u > u'\\') --i;
  if (u > 0xDFFF) i -= 0x800;
  return i;
}

char16_t unitOf(unsigned i) {
  unsigned u = i + 1;
  for (char16_t skip : {u'\'', u'/', u'\\'})
    if (u >= skip) ++u;
  if (u >= 0xD800) u += 0x800;
  return static_cast<char16_t>(u);
}

std::string shift(const std::string& path, bool forward) {
  std::u16string s = platform::utf16::fromUtf8(path);
  for (char16_t& u : s) {
    if (excludedUnit(u)) continue;
    unsigned i = indexOf(u);
    i = forward ? (i + kScrambleOffset) % kSpace : (i + kSpace - kScrambleOffset) % kSpace;
    u = unitOf(i);
  }
  return platform::utf16::toUtf8(s);
}

}  // namespace

IndexStoreBase::IndexStoreBase(bool keyed) : keyed_(keyed) {}

IndexStoreBase::~IndexStoreBase() { dropConnection(); }

std::string IndexStoreBase::encryptPath(const std::string& path) { return shift(path, true); }
std::string IndexStoreBase::decryptPath(const std::string& path) { return shift(path, false); }

void IndexStoreBase::setError(std::string* error, const std::string& message) {
  if (error) *error = message;
}

void IndexStoreBase::dropConnection() {
  if (mDatabase) mDatabase->close();
  mDatabase.reset();
}

bool IndexStoreBase::openFile(const std::string& path, std::string* error) {
  dropConnection();
  if (!indexdb::makeProtectedFile(path)) {
    setError(error, "unable to open database file " + path + ": " + std::strerror(errno));
    return false;
  }
  auto db = std::make_unique<SQLConnection>(path);
  if (!(keyed_ ? db->open() : db->openWithOutKey())) {
    setError(error, db->lastErrorMessage());
    return false;
  }
  mDatabase = std::move(db);
  return true;
}

bool IndexStoreBase::openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& name,
                                        std::string* error) {
  const std::string path = name ? folder + "/" + *name : mTempFilePath;
  if (path.empty()) {
    dropConnection();
    setError(error, "no journal to open");
    return false;
  }
  return openFile(path, error);
}

bool IndexStoreBase::makeJournal(const std::string& folder, const std::string& tag, std::string* error) {
  const std::string time = indexdb::currentDateDescription();
  platform::fileio::UniqueFd dir = platform::safefile::openFolder(folder);
  if (!dir.valid()) {
    setError(error, "cannot open the folder " + folder);
    return false;
  }
  for (int n = 1; n < 10000; ++n) {
    const std::string base = folder + "/" + (n == 1 ? time : time + " " + std::to_string(n)) + tag;
    if (DBFileUtility::fileExists(base)) continue;
    const std::string progress = base + ".progress";
    const std::string name = progress.substr(progress.find_last_of('/') + 1);
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      setError(error, "cannot create " + progress + ": " + std::strerror(errno));
      return false;
    }
    ::close(fd);
    DBFileUtility::protectFile(progress);
    mTempFilePath = progress;
    return true;
  }
  setError(error, "no free journal name in " + folder);
  return false;
}

bool IndexStoreBase::unInitializeDatabase() {
  dropConnection();
  if (mTempFilePath.empty()) return true;
  const std::string progress = mTempFilePath;
  std::string finished = progress.substr(0, progress.rfind('.'));
  bool moved = ::renameat2(AT_FDCWD, progress.c_str(), AT_FDCWD, finished.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved && errno == EINVAL && !DBFileUtility::fileExists(finished))  // no such flag on this file system
    moved = ::rename(progress.c_str(), finished.c_str()) == 0;
  for (int n = 2; !moved && errno == EEXIST && n < 10000; ++n) {
    // Never over a finished journal that still waits for its merge.
    const std::size_t tag = finished.rfind(".hvt");
    const std::string alternative = finished.substr(0, tag) + "-" + std::to_string(n) + finished.substr(tag);
    moved = ::renameat2(AT_FDCWD, progress.c_str(), AT_FDCWD, alternative.c_str(), RENAME_NOREPLACE) == 0;
  }
  mTempFilePath.clear();
  return moved;
}

void IndexStoreBase::beginTransaction() {
  if (isGoodConnection()) mDatabase->beginTransaction();
}
void IndexStoreBase::commitTransaction() {
  if (isGoodConnection()) mDatabase->commit();
}
void IndexStoreBase::closeDatabase() {
  if (mDatabase) mDatabase->close();
}

double IndexStoreBase::doubleForQuery(const std::string& sql, const SQLArguments& args) {
  if (!isGoodConnection()) return 0;
  SQLResultSet rs = mDatabase->executeQuery(sql, args);
  return rs.next() ? rs.doubleForColumnIndex(0) : 0;
}

int IndexStoreBase::intForQuery(const std::string& sql, const SQLArguments& args) {
  if (!isGoodConnection()) return 0;
  SQLResultSet rs = mDatabase->executeQuery(sql, args);
  return rs.next() ? rs.intForColumnIndex(0) : 0;
}

SQLResultSet IndexStoreBase::performQuery(const std::string& sql, const SQLArguments& args) {
  if (!isGoodConnection()) return {};
  return mDatabase->executeQuery(sql, args);
}

bool IndexStoreBase::performUpdate(const std::string& sql, const SQLArguments& args) {
  return isGoodConnection() && mDatabase->executeUpdate(sql, args);
}

std::string IndexStoreBase::lastErrorMessage() const { return mDatabase ? mDatabase->lastErrorMessage() : "database not open"; }
int IndexStoreBase::lastErrorCode() const { return mDatabase ? mDatabase->lastErrorCode() : 14; }

#pragma once
// Test fixture of the backup-set database tests: a key table, a profile home and the database
// folder in a temporary folder, fake account services, captured trace lines, and a second
// connection to look at the files directly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backupset_db/BackupSetAccountServices.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/SQLConnection.h"
#include "platform/FileIO.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"

namespace bsdbtest {

using platform::Value;
using Array = platform::Array;

inline const std::string kUser = "svcuser";
inline const std::string kProfile = "alice";
inline const std::string kOnline = "Online";
inline const std::string kSet = "Default Backupset_alice";

class FakeAccountServices : public BackupSetAccountServices {
 public:
  int kind = 1;
  std::string mpc = "MacBookPro";
  bool enumerating = false;
  std::set<std::string> mounted;
  std::mutex mutex;
  std::vector<std::vector<std::string>> accountDeletions;

  int typeOfUser(const std::string&) override { return kind; }
  std::string currentMPCNameForUser(const std::string&) override { return mpc; }
  bool isEnumerationInProgressForUser(const std::string&, const std::string&, const std::string&) override {
    return enumerating;
  }
  void removeDeletedFilesFromAccountDBHvfile_cleanup(const std::string&, const std::string&,
                                                     const std::vector<std::string>& paths,
                                                     const std::string&) override {
    std::lock_guard lock(mutex);
    accountDeletions.push_back(paths);
  }
  void removeDeletedFilesFromProductionAccountDBHvfile_cleanup(const std::string&, const std::string&,
                                                               const std::vector<std::string>& paths,
                                                               const std::string&, const std::string&) override {
    std::lock_guard lock(mutex);
    accountDeletions.push_back(paths);
  }
  bool isVolume(const std::string& folder) override {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return mounted.count(f) > 0;
  }
};

class BackupSetDBTest : public ::testing::Test {
 public:
  void SetUp() override {
    keys_ = std::make_unique<plomartest::TempKeyTable>();
    keys_->set("LDB_NEW_Folder", "%@/.local/share/plomar/users/%@/ldb-new");
    keys_->set("LDB_PROD_Folder", "%@/.local/share/plomar/users/%@/ldb-prod");
    keys_->set("ArchiveCleanupFileList", "%@/.local/share/plomar/users/%@/cleanup-files.txt");
    keys_->set("ArchiveCleanupNewDBDeletedFileList", "%@/.local/share/plomar/users/%@/cleanup-deleted.txt");
    keys_->set("ArchiveCleanupNewDbThumbnailList", "%@/.local/share/plomar/users/%@/cleanup-thumbnails.txt");
    home_ = keys_->makeHome(kProfile);
    services_ = std::make_shared<FakeAccountServices>();
    platform::setTraceSink([this](platform::TraceKind, const std::string& message, bool) {
      std::lock_guard lock(traceMutex_);
      traces_.push_back(message);
    });
  }

  void TearDown() override {
    db_.reset();
    platform::setTraceSink(nullptr);
    keys_.reset();
  }

 public:
  // A controller for account kind `kind`, opened with the dedup flag of the registry.
  DataBaseController& open(int kind) { return open(kind, kind == 1 || kind == 2); }
  DataBaseController& open(int kind, bool dedup) {
    services_->kind = kind;
    db_.reset();
    db_ = std::make_unique<DataBaseController>(kUser, kProfile, services_);
    EXPECT_TRUE(db_->initializeMainDataBase(dedup));
    db_->waitUntilQueuedWorkFinished();
    return *db_;
  }

  std::string dedupFolder() const { return home_ + "/.local/share/plomar/users/" + kUser + "/ldb-new"; }
  std::string prodFolder() const { return home_ + "/.local/share/plomar/users/" + kUser + "/ldb-prod"; }
  std::string listFile(const std::string& name) const {
    return home_ + "/.local/share/plomar/users/" + kUser + "/" + name;
  }

  // Rows of a query on a separate connection, each column as text ("NULL" for null).
  static std::vector<std::vector<std::string>> rows(const std::string& file, const std::string& sql,
                                                    const SQLArguments& args = {}) {
    SQLConnection c(file);
    std::vector<std::vector<std::string>> out;
    if (!c.openWithOutKey()) return out;
    SQLResultSet rs = c.executeQuery(sql, args);
    while (rs.next()) {
      std::vector<std::string> row;
      for (int i = 0; i < rs.columnCount(); ++i) {
        auto v = rs.optionalStringForColumnIndex(i);
        row.push_back(v ? *v : "NULL");
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  static std::string scalar(const std::string& file, const std::string& sql, const SQLArguments& args = {}) {
    auto r = rows(file, sql, args);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
  static bool exec(const std::string& file, const std::string& sql, const SQLArguments& args = {}) {
    SQLConnection c(file);
    return c.openWithOutKey() && c.executeUpdate(sql, args);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

 public:
  static Value fileRecord(const std::string& path, const std::string& lmd = "01-02-2024 10:00:00",
                          long long size = 100, bool excluded = false) {
    return Value::dictionary({{EnumeratedFileRecord::kFilePath, path},
                              {EnumeratedFileRecord::kLMD, lmd},
                              {EnumeratedFileRecord::kFileSize, size},
                              {EnumeratedFileRecord::kIsExcluded, excluded}});
  }

  // Puts files into hvfile with the enumeration's batch insert.
  void addFiles(const std::vector<std::string>& paths, long long size = 100) {
    Array records;
    for (const auto& p : paths) records.push_back(fileRecord(p, "01-02-2024 10:00:00", size));
    ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(records, kProfile, kOnline));
  }

  // Sets columns of one file row directly.
  void setColumns(const std::string& path, const std::string& assignments, const SQLArguments& args = {}) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == 0 ? "'/'" : "'" + path.substr(0, slash) + "/'";
    SQLArguments all = args;
    all.emplace_back("'" + path.substr(slash + 1) + "'");
    all.emplace_back(folder);
    ASSERT_TRUE(exec(db_->dbPath(),
                     "UPDATE hvfile SET " + assignments +
                         " WHERE NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME = ?)",
                     all));
  }
  std::string column(const std::string& path, const std::string& col) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == 0 ? "'/'" : "'" + path.substr(0, slash) + "/'";
    return scalar(db_->dbPath(),
                  "SELECT " + col + " FROM hvfile WHERE NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME = ?)",
                  {"'" + path.substr(slash + 1) + "'", folder});
  }
  long long fileCount() { return std::stoll(scalar(db_->dbPath(), "SELECT COUNT(*) FROM hvfile")); }

  bool traced(const std::string& fragment) {
    std::lock_guard lock(traceMutex_);
    for (const auto& t : traces_) {
      if (t.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<plomartest::TempKeyTable> keys_;
  std::string home_;
  std::shared_ptr<FakeAccountServices> services_;
  std::unique_ptr<DataBaseController> db_;
  std::mutex traceMutex_;
  std::vector<std::string> traces_;
};

}  // namespace bsdbtest

#pragma once
// Shared pieces of the index-database tests: a key table in a temporary folder and a plain
// second connection to look into the files.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backupset_db/SQLConnection.h"
#include "foundation/settings/DeploymentSettings.h"
#include "platform/PropertyList.h"
#include "testing/TempKeyTable.h"

namespace indexdbtest {

// The first column of the first row of `sql`, "" when there is none.
inline std::string scalar(const std::string& path, const std::string& sql, bool keyed = false,
                          const SQLArguments& args = {}) {
  SQLConnection db(path);
  if (!(keyed ? db.open() : db.openWithOutKey())) return "<cannot open>";
  SQLResultSet rs = db.executeQuery(sql, args);
  return rs.next() ? rs.stringForColumnIndex(0) : std::string();
}

inline std::vector<std::string> column(const std::string& path, const std::string& sql, bool keyed = false,
                                       const SQLArguments& args = {}) {
  std::vector<std::string> out;
  SQLConnection db(path);
  if (!(keyed ? db.open() : db.openWithOutKey())) return out;
  SQLResultSet rs = db.executeQuery(sql, args);
  while (rs.next()) out.push_back(rs.stringForColumnIndex(0));
  return out;
}

inline bool exec(const std::string& path, const std::string& sql, bool keyed = false, const SQLArguments& args = {}) {
  SQLConnection db(path);
  if (!(keyed ? db.open() : db.openWithOutKey())) return false;
  return db.executeUpdate(sql, args);
}

class IndexDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_unique<plomartest::TempKeyTable>();
    // The passphrase of keyed index files comes from the deployment settings.
    platform::plist::writeFile(keys_->value("DeploymentSettingsFile"),
                               platform::Value::dictionary({{"DatabasePassphrase", "index-test-pass"}}));
    DeploymentSettings::reload();
  }
  std::unique_ptr<plomartest::TempKeyTable> keys_;
};

}  // namespace indexdbtest

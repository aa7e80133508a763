#pragma once
// The sync check of one parsed checksum batch of a deduplicating account: files whose checksum
// and full-path seek id the account index already holds are marked backed up (CONSIDERED 1,
// BACKUP_STATUS 0) in the batch's own records, and their paths go to the cleanup table.
// A record with the checksum "NA" is never marked.
//
// One object serves one match on the caller's thread; it keeps no state between matches.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Value.h"

class DataBaseController;

class NuberoSyncCheckDedup {
 public:
  // `entries` maps checksum "_" full-path seek id to a ChecksumFileRecord; the matcher marks the
  // matched ones in place and returns their paths.
  using AccountIndexMatcher = std::function<std::vector<std::string>(platform::Value& entries)>;

  NuberoSyncCheckDedup(std::string userName, std::string profileName, AccountIndexMatcher matcher,
                       std::shared_ptr<DataBaseController> database);

  void syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(platform::Value& entries);
  static void writeTraceWithString(const std::string& text, bool shouldWriteImmediately);

  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }

 private:
  std::string userName_;
  std::string profileName_;
  AccountIndexMatcher matcher_;
  std::shared_ptr<DataBaseController> database_;
};

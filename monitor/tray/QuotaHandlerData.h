#pragma once
// The record the engine's quota answer is read into: used quota ("quota_used" or "usedquota"),
// file count ("files_count" or "filecount") and total quota ("totalquota"), as the engine wrote
// them (bytes, as text). Other keys are ignored. One thread at a time.

#include <string>

#include "engine/DataHandler.h"

class QuotaHandlerData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  const std::string& usedQuota() const { return mUsedQuota; }
  const std::string& totalQuota() const { return mTotalQuota; }
  const std::string& totalFilesCount() const { return mTotalFilesCount; }
  void setUsedQuota(std::string v) { mUsedQuota = std::move(v); }
  void setTotalQuota(std::string v) { mTotalQuota = std::move(v); }
  void setTotalFilesCount(std::string v) { mTotalFilesCount = std::move(v); }

 private:
  std::string mUsedQuota;
  std::string mTotalFilesCount;
  std::string mTotalQuota;
};

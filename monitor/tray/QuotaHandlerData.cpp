#include "monitor/tray/QuotaHandlerData.h"

void QuotaHandlerData::Data(std::string_view value, std::string_view key) {
  if (key == "quota_used" || key == "usedquota") mUsedQuota = value;
  else if (key == "files_count" || key == "filecount") mTotalFilesCount = value;
  else if (key == "totalquota") mTotalQuota = value;
}

void QuotaHandlerData::ClearData() {
  mUsedQuota.clear();
  mTotalFilesCount.clear();
  mTotalQuota.clear();
}

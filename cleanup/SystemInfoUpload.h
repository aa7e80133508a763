#pragma once
// The summary of this computer uploaded for a service user after its index update: the space its
// files take on the server, the time and the counts of the last backup, written as
// "<computer folder>.xml" into the user's session-upload folder and uploaded into the server's
// log folder "backup_restore_logs_do_not_delete/<computer folder>". Nothing is written before a
// backup of this computer was logged ("BackupTime.txt"); nothing is uploaded while the
// internal-support marker (key "MagicFile") exists. Every value is XML-escaped.
//
// Runs on the index cycle's thread; the upload itself runs on that thread too.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class SystemInfoUpload {
 public:
  // True when the summary was written (and, unless the marker exists, uploaded).
  static bool SystemInfoUpdate(const std::string& user);
  // The summary text for the given values (`counts`: the counts file, may be null).
  static std::string summaryXml(const std::string& quotaSize, const std::string& lastBackup,
                                const platform::Value& counts);
};

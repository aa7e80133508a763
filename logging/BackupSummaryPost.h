#pragma once
// The backup summary the session-log controllers post to the dashboard's backup-summary script:
// one form-encoded HTTPS POST, sent synchronously. Every value of the form is escaped, so "&",
// "=", "+" or "%" in a device name, a quota or a date cannot change the form.

#include <cstdint>
#include <string>

class BackupSummaryPost {
 public:
  BackupSummaryPost() = delete;

  static constexpr const char* kScriptPath = "/cgi-bin/nubero_backup_summary.cgi";
  // Key-table key of the service's web host ("https://host[:port]").
  static constexpr const char* kWebHostKey = "BackupSummaryWebHost";

  struct Summary {
    std::string userName;
    std::string password;
    long deviceType = 0;
    std::string backupStatus;
    long backupType = 2;
    std::string backupQuota;
    std::string backupDate;
    std::string deviceName;
    std::int64_t fileCount = 0;
    std::int64_t successCount = 0;
    std::int64_t failureCount = 0;
    std::int64_t existingCount = 0;
  };

  // "username=...&password=...&device_type=...&backup_status=...&backup_type=...&backup_quota=...
  // &backup_date=...&device_name=...&backup_file_count=...&backup_success_file_count=...
  // &backup_failure_file_count=...&existing_file_count=...".
  static std::string formBody(const Summary& summary);
  // Posts the form; true when the service answered with status 200. Writes
  // "Send dashboard response: <scrambled answer>, for user: <user>" to the daemon trace, and a
  // line with the failure when there was no answer or another status.
  static bool post(const Summary& summary);
};

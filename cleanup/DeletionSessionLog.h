#pragma once
// What a deletion run of automatic sync or periodic cleanup leaves behind: its own session file
// in "<session logs>/Archive Cleanup", lines in the daemon session log, one record in the day's
// view-logs file, and the session record uploaded into the account's log folder on the server
// through the shared session-log uploader (OnlineLogController).
//
// One object serves one run on the flow's thread. View-logs records go through ViewLogsXml,
// which escapes every value and serialises the writers of a day file; the upload record escapes
// its values the same way.

#include <cstddef>
#include <string>
#include <vector>

#include "logging/ClientHVBackupProgressLogger.h"

class DeletionSessionLog {
 public:
  // The uploader's account settings for one run.
  struct Upload {
    std::string user;            // the service user
    std::string password;        // what the uploader hands the engine (see cleanupaccount::uploadAccount)
    std::string serverName;      // storage-server host
    std::string serverIP;        // its address, when known
    std::string port;            // "--port=<n>"
    std::string executerPath;
    bool qarnUser = false;
    bool defaultKey = false;
    std::string privateKey;      // key text handed to the uploader
    std::string machineFolder;   // the computer's folder on the server ("_MAC" is dropped)
    std::string userRootFolder;  // the user's root folder: the staging folder lies below it
  };

  // `home`: the profile's home folder (session and view-logs folders live below it).
  explicit DeletionSessionLog(std::string home);

  // Opens the run's session file and writes the header naming the backed-up entries and the user.
  void startSession(const std::vector<std::string>& entries, const std::string& user, bool flushDaemonLog);
  // "Deleted [<time>] File: <path>" to both logs (not flushed) and the operation message.
  void deleted(const std::string& path);
  // A text to both logs; `toMessage` also adds it to the operation message.
  void write(const std::string& text, bool toMessage, bool flush);
  // "Unable to delete the files Reason: <reason>" to the daemon trace, the session file (both
  // flushed) and the operation message; the shared status becomes "Failure".
  void failure(const std::string& reason);
  void flush();

  // Appends the view-logs record and hands the session record to the uploader. `files`: the number
  // of paths the run was asked to delete. The uploader runs on a thread of its own.
  void upload(const Upload& account, std::size_t files, bool periodic);

  const std::string& sessionFile() const { return sessionFile_; }
  const std::string& sessionFolder() const { return sessionFolder_; }
  ClientHVBackupProgressLogger& logger() { return logger_; }

  // The record text of the upload (tests compare it): element values escaped, CDATA split where
  // the text holds "]]>".
  static std::string recordText(const std::string& dateTime, const std::string& user, const std::string& status,
                                const std::string& content, const std::string& opType, const std::string& lpath);
  static std::string serverFolderFor(std::string machineFolder);

 private:
  std::string home_;
  std::string sessionFolder_;
  std::string sessionFile_;
  ClientHVBackupProgressLogger logger_;
};

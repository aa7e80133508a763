#pragma once
// One server deletion run of automatic sync or periodic cleanup: the delete list (with the
// thumbnail companions of images), the transport (the engine's "--delete-items" for Qarn
// accounts, the storage server's delete script for older accounts) and what the answer says is
// really gone.
//
// The run's findings go to `mDeletedFolders`, one path per line, which the flow's recording step
// reads and empties. Both flows share one ServerDeletionRun and hold runLock() for a whole run, so
// their runs never overlap. Secrets never stand on a command line or in a URL: the engine gets its
// password and private key in 0600 files, the delete script gets them in an escaped POST body.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class DeletionSessionLog;

class ServerDeletionRun {
 public:
  // What an engine run needs to reach the account.
  struct EngineAccount {
    std::string user;             // the service user
    long kind = 0;                // account kind (1 and 2 deduplicate)
    std::string host;             // storage-server host of the destination
    std::string serverName;       // for the runner's reruns after network errors
    std::string serverIP;
    std::string encodedPassword;  // the engine-encoded password; "" when the login details hold none
    std::string accountPassword;  // the plain account password of the login details; "" when none
    bool encodedKey = false;      // the account's encoded-key marker exists
    bool defaultKey = true;
    std::string privateKey;       // used when the account has its own key
    std::string port;             // "--port=<n>"
    std::string deviceId;
    std::string proxyOption;      // "" for none
    std::string executable;
  };

  static ServerDeletionRun& shared();
  // Held by a flow for the whole of its run.
  static std::mutex& runLock();

  std::set<std::string> mAutosyncDeleteSet;  // what the running flow chose
  std::string mDeletedFolders;                // what the server reported deleted, one path per line

  // The paths followed by "_THINT" and "_THSML" companions of every image path.
  static std::vector<std::string> deleteList(const std::vector<std::string>& paths);
  // The engine's argument list (without the executable). `passwordOption` / `keyOption` are the
  // "--password-file=<file>" and "--pvt-key=<file>" options, "" to leave them out.
  static std::vector<std::string> engineArguments(const EngineAccount& account, const std::string& listFile,
                                                  bool periodic, const std::string& passwordOption,
                                                  const std::string& keyOption);
  // Runs the engine over one list file. Error text is parsed (paths the server no longer has
  // count as deleted) and reported as the run's failure; the output is parsed in every case, so
  // what the server did delete always reaches the indexes. True when the engine wrote no error.
  bool runEngine(const EngineAccount& account, const std::string& listFile, bool periodic, DeletionSessionLog& log,
                 std::string* errorText = nullptr);

  // The engine's output: every "deleted" record appends its path to mDeletedFolders and writes
  // its line; the totals record (or any other record) ends the parse with false.
  bool ParseDeleteOperation(const std::optional<std::string>& text, bool periodic, long kind, DeletionSessionLog& log);
  // "IOERROR [<path>] ... Reason: No such file or directory" lines name paths already gone.
  static bool ParseDeleteErrorOperation(const std::optional<std::string>& text, std::vector<std::string>& paths);

  // Delete-script requests: at most 25 paths and fewer than `limit` characters per body.
  struct ScriptRequest {
    std::string url;
    std::string body;  // form fields, each value escaped
    std::vector<std::string> paths;
  };
  static std::vector<ScriptRequest> scriptRequests(const std::string& user, const std::string& password,
                                                   const std::string& server, const std::vector<std::string>& paths,
                                                   bool longVariant, std::size_t limit = 8000);
  static bool canDeleteFile(const std::string& path);
  // Sends each request (HTTPS, verified); each non-empty reply is appended to mDeletedFolders.
  void runScript(const std::vector<ScriptRequest>& requests);
};

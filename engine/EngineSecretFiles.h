#pragma once
// The secrets an engine run must receive (the account password, the private key), as files only
// the daemon can read: each in a 0600 file of a 0700 folder of its own, below a root-only folder
// (the key table's "EngineSecretsFolder"). The engine options name the files
// ("--password-file=<file>", "--pvt-key=<file>"), so that no secret stands on a command line or
// in a file another user can read. Everything is removed when the object goes: keep it alive
// for as long as the runs that use it (one per operation).
//
// Not thread-safe; made and filled before the runs start.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Makes `path` an empty folder of the daemon's own (0700), whatever stood there: a link or a
// file at the path is removed, never followed. For the operation, link and search folders that
// hold engine run files. The folder above it is made when missing and must be the daemon's own,
// writable by no one else (the account's state folder, never a home), and everything below it is
// reached through that held folder. False, with `error` saying why, when it cannot.
bool makeEngineRunFolder(const std::string& path, std::string* error = nullptr);
// The same, but a folder of the daemon's own (0700) already there is kept with what it holds: for a
// run folder that outlives one engine run (the pages of a download).
bool keepEngineRunFolder(const std::string& path, std::string* error = nullptr);
// Removes a run folder made above with everything in it, through its held folder: no link is
// followed at any depth, and nothing is removed when the folder above is not the daemon's own.
// True when nothing is left.
bool removeEngineRunFolder(const std::string& path);

// True for a "--proxy=user:password@host:port" option: the password must not stand on the
// command line, so the run passes its options in a 0600 "--utf8-cmd=" file instead.
bool proxyOptionCarriesPassword(std::string_view option);

// True when every argument can stand on a line of its own in a "--utf8-cmd=" file: one holding a
// line break would become two arguments there (a proxy password could smuggle in an option).
bool argumentsFitOnePerLine(const std::vector<std::string>& arguments);

// Writes one of a run's own working files (its argument file, its input piece, the piece's control
// lines) 0600, by the safe-file layer's atomic replace, without flushing it to disk: the file lives
// only as long as the run, so it need not outlast a power loss, and a run start must not wait on
// the disk.
bool writeEngineRunFile(const std::string& path, std::string_view bytes);

class EngineSecretFiles {
 public:
  // A fresh folder below `root` (made 0700 when missing; refused when it is a link, belongs to
  // another user or others may enter it). None when it cannot be made; `error` says why.
  static std::unique_ptr<EngineSecretFiles> create(const std::string& root, std::string* error = nullptr);
  // The same below the key table's "EngineSecretsFolder".
  static std::unique_ptr<EngineSecretFiles> create(std::string* error = nullptr);
  ~EngineSecretFiles();
  EngineSecretFiles(const EngineSecretFiles&) = delete;
  EngineSecretFiles& operator=(const EngineSecretFiles&) = delete;

  // Writes the secret into a new file of the folder and returns its path ("" on failure).
  std::string writeSecret(const std::string& name, std::string_view secret);
  // "--password-file=<file>" / "--pvt-key=<file>" with a new file holding the text; "" on failure.
  std::string passwordFileOption(std::string_view password);
  std::string privateKeyOption(std::string_view key);
  // rsync's own "--password-file=<file>" for an rsync-protocol run, in place of RSYNC_PASSWORD.
  std::string rsyncPasswordFileOption(std::string_view password);

  const std::string& folder() const { return folder_; }

  // Removes the run folders a daemon that ended without cleaning up left below `root` (a key or
  // password in clear). Only at start-up, before any run: every "run-" folder goes. The number
  // removed.
  static int removeLeftovers(const std::string& root);
  static int removeLeftovers();  // below the key table's "EngineSecretsFolder"

 private:
  explicit EngineSecretFiles(std::string folder, int dirFd) : folder_(std::move(folder)), dirFd_(dirFd) {}

  std::string folder_;
  int dirFd_ = -1;
  std::vector<std::string> files_;
};

#pragma once
// A complete key table in a fresh temporary folder, for tests. Every absolute value of the
// shipped table is moved under <root>/root (so "/var/lib/plomar/x" becomes
// "<root>/root/var/lib/plomar/x"); system programs under /usr stay where they are, and
// home-relative values ("%@/...", and "/.local/..." that the code joins to a home) stay as they are because homes are redirected to <root>/home.
// The engine keys (ExecuterPathQarn, ExecuterPathDedupQarn, ExecuterPath) name the engine-sim
// binary of this build, ThumbnailToolPath its thumbnailer, and web addresses off this machine a
// closed loopback port. Nothing else differs from the shipped table: a test that needs a key
// changed sets it itself (set()) and says so in its name or fixture.
// The process's bundle folder and home root point at the temporary folder while the object lives.

#include <map>
#include <string>
#include <vector>

#include "testing/AccountFiles.h"

namespace plomartest {

class TempKeyTable {
 public:
  TempKeyTable();
  ~TempKeyTable();
  TempKeyTable(const TempKeyTable&) = delete;
  TempKeyTable& operator=(const TempKeyTable&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const;  // <root>/<relative>
  std::string bundleDir() const;                         // holds Localizable.plist
  std::string tablePath() const;
  std::string homeRoot() const;                          // <root>/home
  std::string mediaRoot() const;                         // <root>/media
  // Where an absolute deployment path lives inside this table: <root>/root/<absolute>.
  std::string mapped(const std::string& absolute) const;

  // Creates <root>/home/<account> as the system makes a home, the account's own (0700): the
  // account of that name when the machine has one (root, nobody, a user the test made), else the
  // account 65534. In it the desktop application's folder (".local/share/plomar"), made by a
  // process running as the account (0755). Returns the home.
  std::string makeHome(const std::string& account) const;
  // The same for an account with the given ids (a second account of the test, another uid).
  std::string makeHome(const std::string& account, const AccountIds& owner) const;

  // <root>/store, the folder the engine stand-in keeps as the service's server: made open to every
  // account's engine (sticky, as a server answers whichever local user its client runs as; each
  // account's engine makes and keeps its own entry there).
  std::string engineStore() const;

  // The table's current value of `key` ("" when absent).
  std::string value(const std::string& key) const;
  // Overrides one key (taken exactly as given), rewrites the table and drops the lookup cache.
  void set(const std::string& key, const std::string& value);
  // Removes one key from the table.
  void erase(const std::string& key);

  // Variables for a child process (the real daemon) to see the same folders.
  std::map<std::string, std::string> environment() const;
  // This process's environment with those variables in place of its own ones (the test program
  // names a key table of its own too): for a child started with execve.
  std::vector<std::string> childEnvironment() const;

 private:
  void write();

  std::string root_;
  std::map<std::string, std::string> table_;
};

// Makes `path` a folder the engine stand-in keeps as the service's server, open to every account's
// engine as engineStore() above. False when it cannot.
bool makeEngineStore(const std::string& path);

}  // namespace plomartest

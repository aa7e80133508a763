#pragma once
// A complete key table in a fresh temporary folder, for tests. Every absolute value of the
// shipped table is moved under <root>/root (so "/var/lib/plomar/x" becomes
// "<root>/root/var/lib/plomar/x"); system programs under /usr stay where they are, and
// home-relative values ("%@/...") stay as they are because homes are redirected to <root>/home.
// The engine keys (ExecuterPathQarn, ExecuterPathDedupQarn, ExecuterPath) name the engine-sim
// binary of this build.
// The process's bundle folder and home root point at the temporary folder while the object lives.

#include <map>
#include <string>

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

  // Creates <root>/home/<account> and returns it.
  std::string makeHome(const std::string& account) const;

  // The table's current value of `key` ("" when absent).
  std::string value(const std::string& key) const;
  // Overrides one key (taken exactly as given), rewrites the table and drops the lookup cache.
  void set(const std::string& key, const std::string& value);
  // Removes one key from the table.
  void erase(const std::string& key);

  // Variables for a child process (the real daemon) to see the same folders.
  std::map<std::string, std::string> environment() const;

 private:
  void write();

  std::string root_;
  std::map<std::string, std::string> table_;
};

}  // namespace plomartest

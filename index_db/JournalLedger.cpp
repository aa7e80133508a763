#include "index_db/JournalLedger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <tuple>

namespace {

constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS MERGED_JOURNALS (JOURNAL text primary key)";
constexpr std::size_t kTimeLength = 25;  // "2026-12-20 05:12:39 +0000"

struct OrderKey {
  std::string time;
  long made = 1, moved = 1;
  std::string name;
  bool operator<(const OrderKey& o) const {
    return std::tie(time, made, moved, name) < std::tie(o.time, o.made, o.moved, o.name);
  }
};

// "<time>[ <n>][-<m>]<extension>": n from a name taken at creation, m from one taken when the
// finished name was in use.
OrderKey orderKey(const std::string& name, const std::string& extension) {
  OrderKey k;
  k.name = name;
  const std::string stem = name.substr(0, name.size() - extension.size());
  k.time = stem.substr(0, std::min(stem.size(), kTimeLength));
  std::string rest = stem.size() > kTimeLength ? stem.substr(kTimeLength) : std::string();
  auto number = [](const std::string& digits, long& out) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtol(digits.c_str(), nullptr, 10);
    return true;
  };
  if (const auto dash = rest.rfind('-'); dash != std::string::npos && number(rest.substr(dash + 1), k.moved))
    rest.resize(dash);
  if (!rest.empty() && rest[0] == ' ' && !number(rest.substr(1), k.made)) k.time = stem;  // not a time name
  if (!rest.empty() && rest[0] != ' ') k.time = stem;
  return k;
}

}  // namespace

std::vector<std::string> JournalLedger::finishedJournals(const std::string& folder, const std::string& extension) {
  namespace fs = std::filesystem;
  std::vector<std::pair<OrderKey, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
      continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    std::string full = folder;
    if (full.empty() || full.back() != '/') full += '/';
    found.emplace_back(orderKey(name, extension), full + name);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string JournalLedger::identity(const std::string& journalPath) {
  struct stat st {};
  const std::string name = journalPath.substr(journalPath.find_last_of('/') + 1);
  if (::lstat(journalPath.c_str(), &st) != 0) return name;
  return name + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

bool JournalLedger::record(SQLConnection& index, const std::string& identity) {
  return index.executeUpdate(kCreate) && index.executeUpdate("INSERT OR REPLACE INTO MERGED_JOURNALS (JOURNAL) VALUES(?)", {identity});
}

bool JournalLedger::contains(SQLConnection& index, const std::string& identity) {
  if (!index.tableExists("MERGED_JOURNALS")) return false;
  SQLResultSet rs = index.executeQuery("SELECT 1 FROM MERGED_JOURNALS WHERE JOURNAL = ?", {identity});
  return rs.next();
}

void JournalLedger::keepOnly(SQLConnection& index, const std::set<std::string>& present) {
  if (!index.tableExists("MERGED_JOURNALS")) return;
  std::vector<std::string> gone;
  {
    SQLResultSet rs = index.executeQuery("SELECT JOURNAL FROM MERGED_JOURNALS");
    while (rs.next())
      if (!present.count(rs.stringForColumnIndex(0))) gone.push_back(rs.stringForColumnIndex(0));
  }
  for (const auto& g : gone) index.executeUpdate("DELETE FROM MERGED_JOURNALS WHERE JOURNAL = ?", {g});
}

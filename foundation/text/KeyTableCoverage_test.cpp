// Every key the sources look up in the key table is in the shipped table: a missing key makes
// HVLocalizedString answer the key itself, which callers then take as a relative path (a file
// named after the key in the working folder). The sources are scanned as they stand, so a key
// added with new code is checked without touching this test.
//
// A key counts as looked up when it is a string literal given to HVLocalizedString, a row of a
// path-kind table ({"Key", Form::...}), a literal given to a function that hands one of its
// parameters to HVLocalizedString, or the value of a constant or key list used in those places.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

#ifndef PLOMAR_SOURCE_DIR
#error "PLOMAR_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;

// Source text with comments blanked out; string and character literals kept.
std::string withoutComments(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  enum { Code, Line, Block, Str, Chr } state = Code;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const char next = i + 1 < in.size() ? in[i + 1] : '\0';
    switch (state) {
      case Code:
        if (c == '/' && next == '/') { state = Line; ++i; continue; }
        if (c == '/' && next == '*') { state = Block; ++i; out += ' '; continue; }
        if (c == '"') state = Str;
        if (c == '\'') state = Chr;
        out += c;
        break;
      case Line:
        if (c == '\n') { state = Code; out += c; }
        break;
      case Block:
        if (c == '*' && next == '/') { state = Code; ++i; }
        else if (c == '\n') out += c;
        break;
      case Str:
      case Chr:
        out += c;
        if (c == '\\' && i + 1 < in.size()) { out += in[++i]; continue; }
        if ((state == Str && c == '"') || (state == Chr && c == '\'')) state = Code;
        break;
    }
  }
  return out;
}

// The text between the parenthesis at `open` and its match ("" when unbalanced).
std::string parenthesised(const std::string& text, std::size_t open) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return "";
}

// Top-level arguments of a call's argument text.
std::vector<std::string> splitArguments(const std::string& args) {
  std::vector<std::string> out(1);
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (inString) {
      out.back() += c;
      if (c == '\\' && i + 1 < args.size()) out.back() += args[++i];
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
    if (c == ')' || c == '}' || c == ']' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

const std::regex kKeyLiteral(R"re("([A-Za-z][A-Za-z0-9_]*)")re");
const std::regex kIdentifier(R"re(^[A-Za-z_][A-Za-z0-9_:]*$)re");

std::vector<std::string> keyLiterals(const std::string& text) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kKeyLiteral), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

struct Source {
  std::string path;  // relative to the tree
  std::string text;
};

class KeyScan {
 public:
  explicit KeyScan(std::vector<Source> sources) : sources_(std::move(sources)) {
    for (const Source& s : sources_) findConstants(s);
    for (const Source& s : sources_) scanLookups(s);
    for (const Source& s : sources_) scanForwarderCalls(s);
  }

  // Key -> the first file that names it.
  const std::map<std::string, std::string>& keys() const { return keys_; }

 private:
  void add(const std::string& key, const Source& s) { keys_.emplace(key, s.path); }

  // `const char* kName = "Key"` and `kName[] = {"A", "B"}` anywhere in the tree.
  void findConstants(const Source& s) {
    static const std::regex constant(R"re(\b(k[A-Z][A-Za-z0-9_]*)\s*=\s*"([A-Za-z][A-Za-z0-9_]*)")re");
    for (std::sregex_iterator it(s.text.begin(), s.text.end(), constant), end; it != end; ++it) {
      constants_[(*it)[1]].push_back((*it)[2]);
    }
    static const std::regex list(R"re(\b(k[A-Z][A-Za-z0-9_]*)\s*\[\s*\]\s*=\s*\{([^}]*)\})re");
    for (std::sregex_iterator it(s.text.begin(), s.text.end(), list), end; it != end; ++it) {
      for (const std::string& k : keyLiterals((*it)[2])) constants_[(*it)[1]].push_back(k);
    }
  }

  // A named constant or key list: its keys. False when `name` is none of them.
  bool addConstant(const std::string& name, const Source& s) {
    const std::string last = name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
    auto it = constants_.find(last);
    if (it == constants_.end()) return false;
    for (const std::string& k : it->second) add(k, s);
    return true;
  }

  void scanLookups(const Source& s) {
    static const std::regex tableRow(R"re(\{\s*"([A-Za-z][A-Za-z0-9_]*)"\s*,\s*Form::)re");
    for (std::sregex_iterator it(s.text.begin(), s.text.end(), tableRow), end; it != end; ++it) add((*it)[1], s);

    const std::string call = "HVLocalizedString(";
    for (std::size_t at = s.text.find(call); at != std::string::npos; at = s.text.find(call, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(s.text[at - 1])) || s.text[at - 1] == '_')) continue;
      const std::string args = trimmed(parenthesised(s.text, at + call.size() - 1));
      const std::vector<std::string> literals = keyLiterals(args);
      for (const std::string& k : literals) add(k, s);
      if (!literals.empty() || !std::regex_match(args, kIdentifier)) continue;
      if (addConstant(args, s)) continue;
      resolveVariable(args, s, at);
    }
  }

  // `name` handed to HVLocalizedString at `at` is a parameter of the enclosing function (which
  // then forwards keys) or the variable of a loop over keys.
  void resolveVariable(const std::string& name, const Source& s, std::size_t at) {
    const std::size_t from = at > 4000 ? at - 4000 : 0;
    const std::string before = s.text.substr(from, at - from);
    static const std::regex function(R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\(([^(){};]*)\)\s*(?:const\s*)?(?:override\s*)?\{)re");
    std::smatch last;
    for (std::sregex_iterator it(before.begin(), before.end(), function), end; it != end; ++it) last = *it;
    const std::regex loop("for\\s*\\(\\s*const\\s+char\\s*\\*\\s*(?:const\\s+)?" + name +
                          "\\s*:\\s*(\\{[^}]*\\}|[A-Za-z_][A-Za-z0-9_:]*)\\s*\\)");
    std::string loopRange;
    std::ptrdiff_t loopAt = -1;
    auto searchFrom = before.cbegin();
    for (std::smatch m; std::regex_search(searchFrom, before.cend(), m, loop); searchFrom = m[0].second) {
      loopAt = (searchFrom - before.cbegin()) + m.position(0);
      loopRange = m[1];
    }
    // The nearer of the two encloses the lookup.
    if (loopAt >= 0 && (last.empty() || loopAt > last.position(0))) {
      if (loopRange[0] == '{') {
        for (const std::string& k : keyLiterals(loopRange)) add(k, s);
      } else {
        addConstant(loopRange, s);
      }
      return;
    }
    if (last.empty()) return;
    const std::string functionName = last[1];
    if (functionName == "HVLocalizedString") return;
    const std::vector<std::string> params = splitArguments(last[2]);
    const std::regex param("(^|[^A-Za-z0-9_])" + name + "$");
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (std::regex_search(trimmed(params[i]), param)) forwarders_[functionName].insert(i);
    }
  }

  // Calls of the forwarding functions: the literal (or constant) at the forwarded position.
  void scanForwarderCalls(const Source& s) {
    for (const auto& [function, positions] : forwarders_) {
      const std::string call = function + "(";
      for (std::size_t at = s.text.find(call); at != std::string::npos; at = s.text.find(call, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(s.text[at - 1])) || s.text[at - 1] == '_')) continue;
        const std::vector<std::string> args = splitArguments(parenthesised(s.text, at + call.size() - 1));
        for (std::size_t i : positions) {
          if (i >= args.size()) continue;
          const std::string arg = trimmed(args[i]);
          std::smatch m;
          static const std::regex literal(R"re(^"([A-Za-z][A-Za-z0-9_]*)"$)re");
          if (std::regex_match(arg, m, literal)) {
            add(m[1], s);
          } else if (std::regex_match(arg, kIdentifier)) {
            addConstant(arg, s);
          }
        }
      }
    }
  }

  std::vector<Source> sources_;
  std::map<std::string, std::vector<std::string>> constants_;
  std::map<std::string, std::set<std::size_t>> forwarders_;
  std::map<std::string, std::string> keys_;
};

// The product's sources: no tests, test fixtures, benchmarks, stand-ins or build folders.
std::vector<Source> productSources(const fs::path& root) {
  std::vector<Source> out;
  static const std::set<std::string> skipped = {".git", "testing", "bench", "tools", "resources", "scripts"};
  for (const auto& top : fs::directory_iterator(root)) {
    if (!top.is_directory()) continue;
    const std::string name = top.path().filename().string();
    if (skipped.count(name) || fs::exists(top.path() / "CMakeCache.txt") || name.rfind("build", 0) == 0) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      const std::string file = entry.path().filename().string();
      if ((ext != ".cpp" && ext != ".h") || file.find("_test") != std::string::npos) continue;
      if (file == "HVLocalizedString.cpp") continue;  // the lookup itself
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      out.push_back({fs::relative(entry.path(), root).string(), withoutComments(text.str())});
    }
  }
  return out;
}

TEST(KeyTableCoverage, EveryKeyTheSourcesLookUpIsInTheShippedTable) {
  const fs::path root = PLOMAR_SOURCE_DIR;
  std::optional<platform::Value> table = platform::plist::readFile((root / "resources/Localizable.plist").string());
  ASSERT_TRUE(table && table->isDictionary());
  const std::vector<Source> sources = productSources(root);
  ASSERT_GT(sources.size(), 50u) << "the source tree was not found at " << root;

  KeyScan scan(sources);
  // The scan finds the keys of every kind of lookup, or it proves nothing.
  for (const char* known : {"TCPPortFile", "LDB_NEW_Folder", "DaemonTraceFilePath", "UserInfoPath",
                            "ArchiveCleanupFileList", "NotificationDetailsRootFilePath", "LDBLocalFolder"}) {
    EXPECT_TRUE(scan.keys().count(known)) << known << " was not found by the scan";
  }
  std::vector<std::string> missing;
  for (const auto& [key, file] : scan.keys()) {
    if (!table->contains(key)) missing.push_back(key + " (" + file + ")");
  }
  EXPECT_TRUE(missing.empty()) << "keys looked up but missing from resources/Localizable.plist:\n"
                               << [&] {
                                    std::string all;
                                    for (const auto& m : missing) all += "  " + m + "\n";
                                    return all;
                                  }();
}

TEST(KeyTableCoverage, TheScanFindsEachFormOfLookup) {
  const std::string code = withoutComments(R"src(
    // HVLocalizedString("InAComment")
    static const char* const kLogs[] = {"ListedA", "ListedB"};
    constexpr const char* kHostKey = "ByConstant";
    const KindRow kRows[] = {{"TableRow", Form::K}};
    std::string userPath(const char* key, const std::string& user) { return fmt(HVLocalizedString(key), {user}); }
    void f() {
      HVLocalizedString("Direct");
      HVLocalizedString(dedup ? "Either" : "Or");
      HVLocalizedString(Owner::kHostKey);
      userPath("Forwarded", "not-a-key");
      for (const char* key : {"LoopA", "LoopB"}) use(HVLocalizedString(key));
      for (const char* key : kLogs) use(HVLocalizedString(key));
      std::string s = "http://x"; // HVLocalizedString("AfterAString")
    }
  )src");
  KeyScan scan({{"example.cpp", code}});
  std::set<std::string> found;
  for (const auto& [key, file] : scan.keys()) found.insert(key);
  EXPECT_EQ(found, (std::set<std::string>{"ByConstant", "Direct", "Either", "Forwarded", "ListedA", "ListedB", "LoopA",
                                          "LoopB", "Or", "TableRow"}));
}

}  // namespace

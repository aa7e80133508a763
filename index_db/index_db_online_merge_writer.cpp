// Child process of the online-index merge crash test.
//   build <folder> <user> <rows>: a master and three finished journals whose merges depend on
//     their order (a folder rename, inserts, a folder delete, an update); prints each journal's
//     path in the order they were made.
//   merge <folder> <user>: says "merging" and merges the folder's journals, until killed.
#include <cstdio>
#include <string>

#include "index_db/NBDatabaseWrapper.h"

namespace {

using platform::Value;

platform::Array file(const std::string& path, long long size) {
  return {Value(path), Value("t"), Value(size), Value(""), Value(""), Value(false), Value("NA"), Value("NA")};
}

// Writes one journal with `fill` and prints its finished path.
template <class F>
bool journal(const std::string& folder, const std::string& user, F fill) {
  NBDatabaseWrapper j;
  if (!j.initializeDatabaseAtPath(folder, user, false)) return false;
  const std::string progress = j.tempFilePath();
  j.beginTransaction();
  fill(j);
  j.commitTransaction();
  j.unInitializeDatabase();
  std::printf("%s\n", progress.substr(0, progress.rfind('.')).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1], folder = argv[2], user = argv[3];
  if (mode == "merge") {
    std::puts("merging");
    std::fflush(stdout);
    NBDatabaseWrapper().cleanupDatabaseAtPath(folder, user);
    std::puts("merged");
    return 0;
  }
  if (mode != "build" || argc != 5) return 2;
  const int rows = std::stoi(argv[4]);
  {
    NBDatabaseWrapper master;
    if (!master.initializeDatabaseAtPath(folder, user, true)) return 3;
    master.beginTransaction();
    platform::Array a = file("\\A\\", 0);
    a[5] = Value(true);
    master.insertRecord(a, false, true);
    for (int i = 0; i < rows; ++i) master.insertRecord(file("\\A\\f" + std::to_string(i), i), false, true);
    master.insertRecord(file("\\B\\keep", 1), false, true);
    master.commitTransaction();
  }
  const bool made =
      journal(folder, user,
              [&](NBDatabaseWrapper& j) {
                j.insertRecord(file("\\A\\new1", 7), false, false);
                for (int i = 0; i < rows; ++i) j.insertRecord(file("\\B\\x" + std::to_string(i), i), false, false);
                j.renameRecord({Value("\\A\\"), Value("\\C\\"), Value(0), Value(""), Value(""), Value(true),
                                Value("RENAME"), Value("NA"), Value("NA")},
                               false, false);
              }) &&
      journal(folder, user,
              [&](NBDatabaseWrapper& j) {
                j.deleteRecord("\\B\\", false, false);
                j.insertRecord(file("\\C\\y", 1), false, false);
              }) &&
      journal(folder, user, [&](NBDatabaseWrapper& j) {
        j.updateRecord({Value("\\C\\y"), Value("t2"), Value(42), Value(""), Value(""), Value(false), Value("UPDATE"),
                        Value("NA"), Value("NA")},
                       false, false);
        j.deleteRecord("\\C\\f0", false, false);
      });
  std::fflush(stdout);
  return made ? 0 : 4;
}

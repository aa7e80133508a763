// Child process of the journal-merge crash test: writes one finished destination journal of N
// files, says "merging" and merges it slowly, until the test kills it.
#include <cstdio>
#include <string>

#include "index_db/DataBaseWrapper.h"
#include "index_db/LocalNBDatabaseWrapper.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string folder = argv[1], user = argv[2];
  const int rows = std::stoi(argv[3]);
  LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
  {
    LocalNBDatabaseWrapper index;
    if (!index.initializeDatabaseAtPath(folder, user, true)) return 3;
    LocalNBDatabaseWrapper journal;
    if (!journal.initializeDatabaseAtPath(folder, user, false)) return 4;
    for (int i = 0; i < rows; ++i) {
      const std::string path = "/crash/d" + std::to_string(i / 10) + "/f" + std::to_string(i);
      journal.insertRecord({platform::Value(path), platform::Value("t"), platform::Value(i), platform::Value(""),
                            platform::Value(""), platform::Value(false), platform::Value("NA"), platform::Value("NA"),
                            platform::Value(1), platform::Value("F"), platform::Value("M"), platform::Value("E")},
                           false);
    }
    journal.commitTransaction();
    journal.unInitializeDatabase();
  }
  // Slow enough that random kills land inside the merge's transaction too.
  LocalNBDatabaseWrapper::setMergePauseForTesting(50, 5);
  std::puts("merging");
  std::fflush(stdout);
  DataBaseWrapper().updateMasterDataBase(folder, user);
  std::puts("merged");
  return 0;
}

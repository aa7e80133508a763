// Child process of the crash and full-disk tests: writes enumerated-file batches of 4,000 into
// the backup-set database and reports each committed batch on standard output, until it is
// killed ("crash") or a batch fails because the file may grow no further ("fill").
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "backupset_db/BackupSetAccountServices.h"
#include "backupset_db/DataBaseController.h"

namespace {

class DedupAccount : public BackupSetAccountServices {
 public:
  int typeOfUser(const std::string&) override { return 1; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s crash|fill user profile round\n", argv[0]);
    return 64;
  }
  const std::string mode = argv[1];
  DataBaseController db(argv[2], argv[3], std::make_shared<DedupAccount>());
  if (!db.initializeMainDataBase(true)) return 65;
  if (mode == "fill") {
    struct stat st {};
    ::stat(db.dbPath().c_str(), &st);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(st.st_size) + 3 * 1024 * 1024;
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 66;
  }
  for (int batch = 0; batch < 100000; ++batch) {
    platform::Array records;
    records.reserve(4000);
    for (int i = 0; i < 4000; ++i) {
      records.push_back(platform::Value::dictionary(
          {{"filePath", "/crash/r" + std::string(argv[4]) + "/b" + std::to_string(batch) + "/file-" + std::to_string(i)},
           {"LMD", "01-02-2024 10:00:00"},
           {"fileSize", 1000 + i},
           {"isExcluded", false}}));
    }
    if (!db.addFilestoDBWithFilePathDetails(records, argv[3], "Online")) {
      std::printf("failed %d\n", batch);
      std::fflush(stdout);
      return mode == "fill" ? 0 : 67;
    }
    std::printf("batch %d\n", batch);
    std::fflush(stdout);
  }
  return 68;
}

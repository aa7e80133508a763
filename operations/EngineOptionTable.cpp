/*
 * Holds the key and option pairs in one static table and answers the reverse question, option text
 * to key, from a map built out of that table on first use.
 */
#include "operations/EngineOptionTable.h"

#include <map>

namespace operations {

const std::vector<EngineOption>& engineOptionTable() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<EngineOption> table = {
      {"MFileFromArgument", "--files-from=%@"},
      {"MOutputFileArgument", "--o=%@"},
      {"MErrorFileArgument", "--e=%@"},
      {"MRelativeArgument", "--relative"},
      {"MAddProgressArgument", "--add-progress"},
      {"MTrashArgument", "--trash"},
      {"MXmlOutputrgument", "--xml-output"},
      {"MEncodeArgument", "--encode"},
      {"MTimeoutArgument", "--timeout=%d"},
      {"MBandWidthArgument", "--bw-file=%@"},
      {"MPrivateKeyArgument", "--pvt-key=%@"},
      {"MPasswordFileArgument", "--password-file=%@"},
      {"MNoAuthArgument", "--def-local=%d"},
      {"MtempPathArgument", "--temp=%@"},
      {"MNoVersionArgument", "--no-versions"},
      {"MEncryptedFileOptionArgument", "--enc-opt"},
      {"MPortableArgument", "--portable"},
      {"MPortableDestinationArgument", "--portable-dest=%@/"},
      {"MRootArgument", "/"},
      {"MChkCancelArgument", "--chk-cancel=%@"},
      {"MNickNameArgument", "--nick-name=%@"},
      {"MDeviceIdArgument", "--device-id=%@"},
      {"MTypeArgument", "--type"},
      {"MEmptyProxyArgument", "--proxy="},
      {"MSeekIdArgument", "--seekid"},
      {"MMaskNameArgument", "--mask-name"},
      {"MPortArgument", "--port="},
      {"MCluPath", "cluPath"},
      {"MDestinationPath", "destination"},
      {"MProxy", "proxy"},
      {"MUserAtServer", "userAtServer"},
      {"MRestoreLocation", "restoreLocation"},
      {"MNoRelativeArgument", "--no-relative"},
      {"MProgressForRsyncArgument", "--progress"},
      {"MBlockSize", "--block-size=30720"},
      {"MInplace", "--inplace"},
      {"MT", "-t"},
      {"MCompress", "--compress"},
      {"Mbwlimit", "--bwlimit=%.0f"},
      {"MV", "-v"},
      {"MAppIDArgument", "--app-id=MAC"},
  };
  return table;
}

std::string engineKeyForOption(const std::string& option) {
  static const std::map<std::string, std::string> byOption = [] {
    std::map<std::string, std::string> m;
    // The option texts of the rows all differ. Were two rows to share one, emplace would keep the
    // key of the earlier row and the later key could not be found.
    for (const EngineOption& row : engineOptionTable()) m.emplace(row.option, row.key);
    return m;
  }();
  // The match is exact and on the unfilled text: "--timeout=%d" gives "MTimeoutArgument", but
  // "--timeout=30" gives "". A changed option text therefore has to change at its callers too.
  auto it = byOption.find(option);
  return it == byOption.end() ? std::string() : it->second;
}

}  // namespace operations

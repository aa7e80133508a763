/*
 * Turns one input buffer into calls on the engine's parsers: the first byte chooses the settings
 * and the remaining bytes are the text. One entry sends the text through a record parse, the
 * transfer and link output passes and a progress display built from the parser's model; the other
 * sends it through the error parsers and two error tables. Both build their objects afresh on each
 * call and answer parser callbacks through a local delegate. Results are discarded and the return
 * value is 0, so a failure shows as a crash.
 */
#include "engine/fuzz/EngineFuzzEntries.h"

#include <string>
#include <string_view>
#include <vector>

#include "engine/DedupRecords.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationErrorParserController.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "engine/NuberoCoreOperationProgressManager.h"
#include "engine/NuberoOperationErrorTables.h"
#include "engine/NuberoUniversalErrorParserController.h"
#include "engine/SearchData.h"

namespace {

// Serves as delegate to both core parsers. Its answers come from fields the entries fill from the
// first input byte, or from constants, so a failing input can be replayed from its bytes alone.
struct QuietRun : NuberoCoreOperationOutputParserDelegate, NuberoCoreOperationErrorParserDelegate {
  int type = 0;
  long kind = 0;
  long permission = 0;
  std::string root;
  std::vector<std::string> skipped;
  std::size_t reports = 0;

  int engineOperationType() const override { return type; }
  std::string userName() const override { return "fuzz"; }
  long accountKind() const override { return kind; }
  std::string serverRoot() const override { return root; }
  std::vector<std::string>& skippingNonRegularFileList() override { return skipped; }
  // Gives both answers without a real list, yet the same one for the same path: a 7-byte path is
  // in the list, an 8-byte one is not, and an empty one is.
  bool containsFileInBackupList(const std::string& p) const override { return p.size() % 7 == 0; }
  void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& r) override {
    (void)r.progressData->snapshot();
    ++reports;
  }
  void errorParserDidReceiveErrorForFileData(const NuberoOperationErrorDataModel&) override { ++reports; }
  void interactiveTrace(const std::string&) const override {}
  long filePermissionError() const override { return permission; }
  void setFilePermissionError(long n) override { permission = n; }
  bool notifySpecialFailureState() const override { return kind % 2 == 0; }
  void willSendToCollectLinkFailedDetails(const std::vector<platform::Value>& b) override { reports += b.size(); }
  std::vector<std::string> backupSetEntriesForDedupCheck() const override { return {"/Users/a", "/"}; }
};

}  // namespace

namespace enginefuzz {

int lineGrammarOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to read the settings from, and size - 1 below would wrap
  // round.
  if (size == 0) return 0;
  const int option = static_cast<int>(data[0] % 10);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  FileTransferData transfer;
  LinkFileTransferData link;
  SearchData search;
  DedupChecksumData checksum;
  DedupSearchData dedupSearch;
  DedupFileIndexData index;
  DataHandler* records[] = {&transfer, &link, &search, &checksum, &dedupSearch, &index};
  HVSYNCParser::ParseLineStr(text, *records[data[0] % 6], option);
  (void)transfer.description();
  (void)stringByDecodingXMLEntities(text);

  // The byte that chose the record and option also sets up the run. For 29 (0x1D) the option is 9,
  // the record is index, the type 1, the kind 3, and skipping is on.
  QuietRun run;
  run.type = data[0] % 4;
  run.kind = (data[0] >> 2) % 4;
  NuberoCoreOperationOutputParserController parser(&run);
  parser.setShouldSkipAlreadyProcessedPath((data[0] & 0x10) != 0);
  parser.parseOutputForEngine(text);
  parser.parseLinkOutputForEngine(text);

  NuberoCoreOperationProgressManager progress;
  progress.setAccountKindLookup([&](const std::string&) { return run.kind; });
  NuberoCoreOperationStatsModel stats;
  stats.totalBackedUpFileSizeForEngine = size * 1000;
  stats.fileCountConsideredForEngine = size;
  progress.showProgressDetailsForBackedUpData(parser.progressModel(), stats, data[0] % 4);
  (void)progress.progressDetailsForOperation();
  return 0;
}

int errorParserOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bits 0-1 give the type, bits 2-3 the kind, 0x10 the status, 0x20 the link parse and 0x40 a
  // server root. So 0x55 means type 1, kind 1, status 23, a transfer parse and root "srv".
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  QuietRun run;
  run.type = flags % 4;
  run.kind = (flags >> 2) % 4;
  if (flags & 0x40) run.root = "srv";
  NuberoCoreOperationErrorParserController parser(&run);
  const int status = (flags & 0x10) ? 23 : 0;
  if (flags & 0x20) parser.parseLinkErrorString(text, status);
  else parser.parseErrorString(text, status);
  parser.resetParserController();
  // The XOR swaps the two statuses, 23 to 0 and 0 to 23, so the text is also parsed under the
  // other one after a reset.
  parser.parseErrorString(text, status ^ 23);

  NuberoUniversalErrorParserController universal;
  (void)universal.parseErrorWithOutput(text);
  NuberoOperationErrorDataModel record;
  NuberoOperationErrorTables::errorDescriptionForSyncCheckErrors(record, text);
  NuberoOperationErrorTables::errorDescriptionForSearchFailureErrors(record, text);
  return 0;
}

}  // namespace enginefuzz

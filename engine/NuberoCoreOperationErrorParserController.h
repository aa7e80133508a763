#pragma once
// Classifies the error text of one core engine run (a backup or restore transfer, or the link run
// after a dedup backup), piece by piece as the runner reads it from the run's error file, in a fixed
// order: critical (the operation stops), network (the run is repeated), known per-file failures
// (line by line), a failure of the text as a whole, or a plain retry. Each decision becomes an error
// record handed to the owner (the engine run) and one flushed interactive trace line. Link runs also
// yield link-failure dictionaries, handed over in batches of 4,000.
//
// Phrases are matched in the engine's own message text, never in the file names it quotes. Every
// piece starts from a fresh record, and every per-line failure has a record of its own.
//
// One thread at a time delivers text (the run's reading thread); setShouldStopParsing may be called
// from any thread and stops the parse at the next check.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineMessageText.h"
#include "logging/OperationReportInputs.h"
#include "platform/Value.h"

// What the error parser asks of and tells its owner (the engine run).
class NuberoCoreOperationErrorParserDelegate {
 public:
  virtual ~NuberoCoreOperationErrorParserDelegate() = default;
  virtual int engineOperationType() const = 0;  // 0 online backup, 1 local backup, 2/3 restores
  virtual int engineOperationDetailedType() const { return 0; }
  virtual std::string userName() const = 0;
  // The profile (local account) the operation runs for; its home holds the backup-set lists.
  virtual std::string profileName() const { return {}; }
  // The account kind of userName(); by default the registry's typeOfUser.
  virtual long accountKind() const;
  virtual std::string serverRoot() const { return {}; }
  virtual long filePermissionError() const = 0;
  virtual void setFilePermissionError(long count) = 0;
  virtual bool notifySpecialFailureState() const = 0;
  virtual void errorParserDidReceiveErrorForFileData(const NuberoOperationErrorDataModel&) {}
  // A batch of link-failure dictionaries; valid for the call only.
  virtual void willSendToCollectLinkFailedDetails(const std::vector<platform::Value>& batch) = 0;
  // The backup-set entries the dedup missing-item check compares with; by default the list of
  // userName() for the operation's kind in the home of profileName() (none without a profile),
  // whoever sits at the console.
  virtual std::vector<std::string> backupSetEntriesForDedupCheck() const;
  // One interactive trace line, flushed; by default the shared progress logger.
  virtual void interactiveTrace(const std::string& line) const;
};

// Reason and name (two items), or reason, name, full-path seek id and checksum (four items).
struct EngineErrorGroup {
  std::string reason;
  std::string name;
  std::optional<std::string> seekID;
  std::optional<std::string> checksum;
  std::size_t items() const { return seekID ? 4 : 2; }
};
using EngineErrorGroups = std::vector<EngineErrorGroup>;

class NuberoCoreOperationErrorParserController {
 public:
  static constexpr std::size_t kLinkFailureBatch = 4000;
  static constexpr const char* kRefusedByServerReason = "Reason: The server refused to receive the file";

  explicit NuberoCoreOperationErrorParserController(NuberoCoreOperationErrorParserDelegate* owner = nullptr)
      : opDelegate_(owner) {}

  NuberoCoreOperationErrorParserDelegate* opDelegate() const { return opDelegate_; }
  void setOpDelegate(NuberoCoreOperationErrorParserDelegate* owner) { opDelegate_ = owner; }
  bool shouldStopParsing() const { return shouldStopParsing_.load(); }
  void setShouldStopParsing(bool stop) { shouldStopParsing_.store(stop); }
  // The record of the last piece (critical, network, whole-text or retry); read it on the thread
  // that delivers the text.
  const NuberoOperationErrorDataModel& errorModel() const { return errorModel_; }
  const std::vector<platform::Value>& failedLinkFilesArray() const { return failedLinkFilesArray_; }

  // Before the engine is started again after a retry.
  void resetParserController() { errorModel_ = NuberoOperationErrorDataModel{}; }

  // One piece of a transfer run's error text; terminationStatus is 0 while the engine runs.
  void parseErrorString(std::string_view text, int terminationStatus);
  // One piece of a link run's error text.
  void parseLinkErrorString(std::string_view text, int terminationStatus);

  // The line-by-line scan for known per-file failures: true when a line was recognised.
  bool parseKnownErrorString(const EngineMessageText& text, bool isFromBackupEngine);
  void linkFilesFailedDetails(std::vector<platform::Value> dictionaries);
  void completePendingLinkFilesFailedDetails();

  bool handleCritialErrors(const EngineMessageText& text);
  bool handleNetworkErrors(const EngineMessageText& text);
  static bool containRetryErrors(const EngineMessageText& text);
  static bool containFailureSkipErrors(const EngineMessageText& text);
  // Line feeds and carriage returns removed from both ends; none when nothing is left.
  static std::optional<std::string> filteredErrorStringWithoutSpace(std::string_view text);
  // The text before the engine's closing summary when it reports untransferred files.
  static EngineMessageText filterSkipMessageString(const EngineMessageText& text);
  static bool failureCase(std::string_view) { return true; }

  // Per-line records: each builds, reports and forgets its own record.
  bool parseFailureSkipErrorsAndUpdateErrorLogs(const EngineMessageText& line);
  bool parseFailureSkipErrorsAndUpdateErrorLogsDedupFlow(const EngineMessageText& line);
  EngineErrorGroups errorDictionary(const EngineMessageText& line) const;
  EngineErrorGroups errorDictionaryDedupFlow(const EngineMessageText& line) const;
  // The description of the first group when the groups hold exactly 2 or 4 items; none otherwise.
  static std::optional<std::string> updateErrorFileData(const EngineErrorGroups& groups);

  // The text between the first "[" and the last "]" after it, or after a leading "SFERROR".
  static std::optional<std::string> pathvalueForError(std::string_view text);
  static std::vector<std::string> getArrayOfChecksumWithFileName(std::string_view text);
  static std::string removeUnwantedChars(std::string_view text);

  // The link-failure dictionary of a link line's "fname" ("name:checksum$mtime$size$file$folder$full");
  // none when its status holds fewer than six fields or a size that is no number.
  static std::optional<platform::Value> linkFailureDictionary(std::string_view fname);

 private:
  std::string engineTypeName() const;
  long accountKind() const;
  void report(const NuberoOperationErrorDataModel& record);
  void trace(const std::string& line) const;
  void parsePiece(std::string_view text, int terminationStatus, bool link);
  void linkWholeTextPass(std::string_view text);
  void fillUpdateRetainedRecord(NuberoOperationErrorDataModel& record, const EngineMessageText& line) const;
  void backupSetCheck(NuberoOperationErrorDataModel& record, const EngineMessageText& line) const;
  // A line that is no failure line: the update-retained record (true) or the known-error table (false).
  bool fillOtherLineRecord(NuberoOperationErrorDataModel& record, const EngineMessageText& line) const;
  void reportUnlessEmpty(const NuberoOperationErrorDataModel& record);

  NuberoCoreOperationErrorParserDelegate* opDelegate_ = nullptr;
  NuberoOperationErrorDataModel errorModel_;
  std::atomic<bool> shouldStopParsing_{false};
  std::vector<platform::Value> failedLinkFilesArray_;
  mutable std::optional<long> accountKind_;  // asked once per piece
};

// Shared with the auxiliary-command parser.
namespace engineerrors {
// Lines shorter than this many UTF-16 units are passed over by the link pass.
std::size_t utf16Length(std::string_view s);
// The size text of the file at the path (0 when it cannot be examined; links are not followed).
std::string sizeTextOfFile(const std::string& path);
// "[Error] [<time>] File: <name>, <reason>  File size: <size> Description: ... FAT32 ..."
std::string fat32Description(std::string_view name, std::string_view reason);
// Splits of an error line made on its masked text: the pieces of the original.
std::vector<std::string> splitOutsideNames(const EngineMessageText& line, std::string_view separator);
// Before the last occurrence of the separator and after it (one piece without one).
std::vector<std::string> splitAtLastOutsideNames(const EngineMessageText& line, std::string_view separator);
}  // namespace engineerrors

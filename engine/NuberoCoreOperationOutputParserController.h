#pragma once
// Turns the output lines of one core engine run into per-file progress: for every usable line it
// rewrites the run's progress model and reports it to the engine run. Transfer output of backup
// and restore runs (parseOutputForEngine) and the link output of dedup link runs
// (parseLinkOutputForEngine).
//
// Every record line counts, however short. Parsing never sleeps: pacing what is shown is the
// business of whoever sends progress messages.
//
// One thread at a time parses (the engine run's thread), and the reports run on it. The progress
// model is shared by reference with the progress aggregation and is safe to read from any thread;
// setShouldStopParsing may be called from any thread.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileTransferData.h"
#include "engine/NuberoCoreOperationProgressModel.h"
#include "logging/OperationReportInputs.h"

// One report: the parser's own progress model (not a copy), and whether the file was already in
// sync (YES) or transferred (NO) when the line reports a finished or in-sync file.
struct NuberoCoreOperationProgressReport {
  std::shared_ptr<NuberoCoreOperationProgressModel> progressData;
  std::optional<bool> syncFile;
};

// What the output parser asks of and tells its owner (the engine run).
class NuberoCoreOperationOutputParserDelegate {
 public:
  virtual ~NuberoCoreOperationOutputParserDelegate() = default;
  virtual int engineOperationType() const = 0;  // 0 online backup, 1 local backup, 2/3 restores
  virtual std::string userName() const = 0;
  // The account kind of userName(); by default the registry's typeOfUser. Kind 1 is a dedup account.
  virtual long accountKind() const;
  virtual std::vector<std::string>& skippingNonRegularFileList() = 0;
  // Whether this run has already reported the path as transferred / as in sync.
  virtual bool containsFileInBackupList(const std::string& path) const = 0;
  virtual bool containsFileInSyncList(const std::string&) const { return false; }
  virtual void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& report) = 0;
  virtual void errorParserDidReceiveErrorForFileData(const NuberoOperationErrorDataModel&) {}
  // One interactive trace line, flushed; by default the shared progress logger.
  virtual void interactiveTrace(const std::string& line) const;
};

class NuberoCoreOperationOutputParserController {
 public:
  explicit NuberoCoreOperationOutputParserController(NuberoCoreOperationOutputParserDelegate* delegate = nullptr);

  NuberoCoreOperationOutputParserDelegate* opDelegate() const { return opDelegate_; }
  void setOpDelegate(NuberoCoreOperationOutputParserDelegate* d) { opDelegate_ = d; }
  std::shared_ptr<NuberoCoreOperationProgressModel> progressModel() const;
  void setProgressModel(std::shared_ptr<NuberoCoreOperationProgressModel> model);
  bool shouldStopParsing() const { return shouldStopParsing_.load(); }
  void setShouldStopParsing(bool stop) { shouldStopParsing_.store(stop); }
  bool shouldSkipAlreadyProcessedPath() const { return shouldSkipAlreadyProcessedPath_; }
  void setShouldSkipAlreadyProcessedPath(bool skip) { shouldSkipAlreadyProcessedPath_ = skip; }

  // A new progress model, before the engine is run again after a retry.
  void resetParserController();

  // Whole lines of output (line feeds between them; a carriage return before one is dropped).
  void parseOutputForEngine(std::string_view text);
  void parseLinkOutputForEngine(std::string_view text);

  // "/" + name for an online backup (its engine names files without it); the name otherwise.
  std::optional<std::string> getFileNamePath(const RecordValue& name) const;
  // "[Full Backup]", "[Incremental Backup]", the restore twins, or "[Sync File]".
  std::string_view fileTransferMode(const RecordValue& transferType) const;
  // Local backups: the destination's encoded name, MPC value, folder id and checksum of the file.
  void updateLocalBackupDictWithData(const FileTransferData& record, NuberoCoreOperationProgressModel::Fields& f) const;

 private:
  enum class TransferMode { Full, Incremental, Sync };
  static TransferMode transferModeOf(const RecordValue& transferType);
  std::string_view modeText(TransferMode mode) const;
  bool alreadyReported(const std::string& path) const;
  // What one parseOutputForEngine call shares with its lines.
  struct TransferCall;
  // One parsed transfer line: the model rewritten and reported (a FileTransferData, or the
  // columns of a line read in place).
  template <class Record>
  void reportTransferLine(const Record& r, TransferCall& call);
  template <class Record>
  void localBackupDetailsInto(const Record& r, NuberoCoreOperationProgressModel::Fields& f) const;
  // "[<operation type>] parsing failed FOR = <line>", built in one kept buffer.
  void traceFailedLine(std::string_view line);
  std::string_view operationTypeView() const;
  // A line that names a file the engine passed over; true when it was one.
  bool takeSkippingLine(std::string_view line);

  NuberoCoreOperationOutputParserDelegate* opDelegate_ = nullptr;
  mutable std::mutex modelMutex_;
  std::shared_ptr<NuberoCoreOperationProgressModel> progressModel_;
  std::atomic<bool> shouldStopParsing_{false};
  bool shouldSkipAlreadyProcessedPath_ = false;
  FileTransferData transferRecord_;  // emptied before every line
  LinkFileTransferData linkRecord_;
  long accountKind_ = 0;  // asked once per call
  double lastSize_ = -1;
  NuberoCoreOperationProgressModel::Text lastSizeText_;
  // The last size text read, when it was short, and its number: a line repeating it is not read
  // again (the number may differ from lastSize_ in its sign of 0).
  struct ShortText {
    char bytes[16];
    std::size_t size = 0;  // 0: none
    double value = 0;
    bool holds(std::string_view t) const;
    void keep(std::string_view t, double number);
    void forget() { size = 0; }
  };
  ShortText lastSizeSource_;
  std::string path_;  // the path of the line being looked up in the run's lists
  // What the last reported transfer line left in the model, so a line writes only what changed
  // (valid while written_ says no other write came since).
  NuberoCoreOperationProgressModel::WriteMark written_;
  bool sizeTextUnwritten_ = true;
  // The literals last written (each text is one literal), or null; lastVersion_ is null when the
  // line gave its own version.
  const char* lastMode_ = nullptr;
  const char* lastStatus_ = nullptr;
  const char* lastVersion_ = nullptr;
  std::string traceLine_;  // the text of the last failed-line trace
  std::size_t tracePrefixSize_ = 0;  // of the words before the line in traceLine_
  int tracePrefixType_ = -1;         // the operation type they name
  int operationType_ = 0;
};

// The leading number of an engine value ("              0", "100", "100%", "12.5kB"); 0 when none.
double engineValueAsNumber(std::string_view text);

#pragma once
// Classifies the error text of an auxiliary engine command (searches, index downloads) with the
// same tables and nearly the order of the core error parser, with no engine status and no trace
// lines, and returns the classified record; the caller decides by its failure type (2: may run
// again; anything else: the command failed).
//
// Its callers pass the text lower-cased, so its retry and skip phrases are matched without regard
// to letter case. Phrases are matched in the engine's message text, never in quoted file names.
// Every call classifies from a fresh record. One thread at a time; the parser has one user.

#include <optional>
#include <string>
#include <string_view>

#include "engine/EngineMessageText.h"
#include "engine/NuberoCoreOperationErrorParserController.h"
#include "logging/OperationReportInputs.h"

// Every operation optional.
class NuberoUniversalErrorParserProtocol {
 public:
  virtual ~NuberoUniversalErrorParserProtocol() = default;
  virtual void errorReceivedWithErrorData(const NuberoOperationErrorDataModel&) {}
  // None: the delegate does not answer (missing files stay failures).
  virtual std::optional<bool> notifySpecialFailureState() const { return std::nullopt; }
  virtual void setNotifySpecialFailureState(bool) {}
};

class NuberoUniversalErrorParserController {
 public:
  explicit NuberoUniversalErrorParserController(NuberoUniversalErrorParserProtocol* delegate = nullptr)
      : delegate_(delegate) {}

  NuberoUniversalErrorParserProtocol* delegate() const { return delegate_; }
  void setDelegate(NuberoUniversalErrorParserProtocol* d) { delegate_ = d; }
  bool shouldStopParsing() const { return shouldStopParsing_; }
  void setShouldStopParsing(bool stop) { shouldStopParsing_ = stop; }
  const NuberoOperationErrorDataModel& errorModel() const { return errorModel_; }

  // The entry point: the classified record of this text (type 0 when there is nothing to classify).
  NuberoOperationErrorDataModel parseErrorWithOutput(std::string_view text);

  static bool containRetryErrors(const EngineMessageText& text);
  static bool containFailureSkipErrors(const EngineMessageText& text);
  bool handleCritialErrors(const EngineMessageText& text);
  bool handleNetworkErrors(const EngineMessageText& text);
  bool parseKnownErrorString(const EngineMessageText& text);
  bool parseFailureSkipErrorsAndUpdateErrorLogs(const EngineMessageText& line);
  EngineErrorGroups errorDictionary(const EngineMessageText& line) const;
  static std::optional<std::string> updateErrorFileData(const EngineErrorGroups& groups);
  // The name of a "skipping non-regular file <q>name<q>" line without the characters around it
  // and without the blanks that pad the line after them.
  static std::optional<std::string> getFileNameFromSkippingError(std::string_view line);

 private:
  void report(const NuberoOperationErrorDataModel& record);

  NuberoUniversalErrorParserProtocol* delegate_ = nullptr;
  NuberoOperationErrorDataModel errorModel_;
  bool shouldStopParsing_ = false;
};

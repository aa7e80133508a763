// STAND-INS, to be removed when the progress and error parts land: the least of the
// engine-output bookkeeping, error flags and chunk writing that lets the core run end to end.

#include <sys/stat.h>

#include "engine/EngineRerunRules.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/QarnOperationManager.h"

// Each line of the text is parsed on its own and nothing is carried over to the next call, so a
// line must arrive whole to count.
void QarnOperationManager::updateProgress(const std::string& text, NuberoProcessLib& runner) {
  // The lambda borrows the text and the runner by reference, so it must finish before this method
  // returns.
  onQueueSync([&] {
    FileTransferData data;
    for (const std::string& line : platform::text::split(text, "\n")) {
      if (line.empty() || HVSYNCParser::ParseLineStr(line, data, isRestore ? 7 : 0) != HVSYNCParser::kParsed) continue;
      // Compared as text: a line at "99" is skipped, so a file counts when it finishes, not at
      // every progress step.
      if (data.per().str() != "100") continue;
      const std::string name = data.fname().str();
      const std::string type = data.trf_type().str();
      if (type.find("SYNC") != std::string::npos) {
        ++mSyncFilesCountTheFly;
        mTotalSyncFileList.insert(name);
      } else {
        // The counter rises per finished line, not per distinct name. Any runner other than
        // mEngineTwo files the name under engine one.
        ++mSuccessCount;
        mFileSyncedSuccess = name;
        (&runner == mEngineTwo.get() ? mEngineTwoBackupFileList : mEngineOneBackupFileList).insert(name);
      }
      platform::Dictionary progress{{"filename", platform::Value(name)}, {"fileTransferedStatus", platform::Value("Done")}};
      // The dictionary is captured by copy, so the callback does not depend on this loop's locals.
      notifyDelegate([progress](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidReceiveData(progress, m); });
    }
  });
}

// Flags are only raised here, never lowered, and one text may raise several.
void QarnOperationManager::getError(const std::string& text, NuberoProcessLib& runner) {
  onQueueSync([&] {
    if (enginererun::handleNetworkErrors(text) || enginererun::isNameResolutionError(text))
      (&runner == mEngineTwo.get() ? mEngineTwoRetryFlag : mEngineOneRetryFlag) = true;
    // The search is case-sensitive, hence the two spellings.
    if (text.find("Quota") != std::string::npos || text.find("quota") != std::string::npos) mQarnQuotaExceeded = true;
    if (text.find("blocked") != std::string::npos) accountBlockedFlag = true;
    if (text.find("maintenance") != std::string::npos) mAccountUnderMaintananceErrFlag = true;
    if (text.find("unauthorized") != std::string::npos) mIsUnauthorizedUser = true;
  });
}

void QarnOperationManager::parseErrorFileforEngine(NuberoProcessLib&) {}
void QarnOperationManager::parseError() {}

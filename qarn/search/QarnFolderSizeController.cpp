#include "qarn/search/QarnFolderSizeController.h"

#include <thread>

#include "engine/FolderSizeData.h"
#include "engine/HVSYNCParser.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

using platform::Value;

QarnFolderSizeController::QarnFolderSizeController() : mCommandExe(std::make_unique<NBCommandExcecuter>()) {
  mCommandExe->setDelegate(this);
}

void QarnFolderSizeController::setProxyObjectWithSettingsFile(const std::string& path) {
  mProxyObject = ProxyController::initWithProxyDetailsFilePath(path);
}

void QarnFolderSizeController::startLocalFolderSizeCalculation(const std::string& folder, const std::string& dbName) {
  std::shared_ptr<QarnFolderSizeController> self = shared_from_this();
  std::thread([self, folder, dbName] { self->run(folder, dbName); }).detach();
}

void QarnFolderSizeController::run(const std::string& folder, const std::string& dbName) {
  mFileSizeDbQuery.setIsDedupServer(UserDS::userDsObject().isDedupServerForUserName(dbName));
  mFileSizeDbQuery.setDelegate(this);
  // A read: a destination without an index (never backed up, or not mounted) gets none made.
  const bool present = platform::fileio::exists(folder + "/" + dbName + ".hvenc") ||
                       platform::fileio::exists(folder + "/" + dbName + "_Dedup.hvenc");
  if (!present || !mFileSizeDbQuery.initializeDatabaseAtPath(folder, dbName, true)) {
    queryFinishedWithOutput(Value::dictionary({{"ErrorMssg", "LDB cannot be accessed"}, {"Status", "Failure"}}));
    return;
  }
  // Everything below the folder ("" is the whole index).
  mFileSizeDbQuery.getProperties(Value::dictionary({{"pathForInfo", mFilePath}, {"isFolder", true}}));
}

void QarnFolderSizeController::queryFinishedWithOutput(const Value& output) {
  std::shared_ptr<QarnFolderSizeControllerDelegateProtocol> delegate = mDelegateObj.lock();
  const std::string status = output["Status"].toString();
  if (delegate && status == "Failure" && mFilePath.empty() && !output.contains("ErrorMssg")) {
    // The index opened and holds no file: the account's backups take no space on the drive.
    delegate->FolderSizeCalculationDidFinishSuccessfully(
        *this, Value::dictionary({{"fileSize", 0}, {"FileCount", 0}, {"Status", "Success"}}));
  } else if (delegate && status == "Success") delegate->FolderSizeCalculationDidFinishSuccessfully(*this, output);
  else if (delegate && status == "Failure") delegate->FolderSizeCalculationDidFailWithError(output["ErrorMssg"].toString(), *this);
  mFileSizeDbQuery.closeDatabase();
}

void QarnFolderSizeController::queryFailedWithError(const std::string& error) {
  mFileSizeDbQuery.closeDatabase();
  // An index that would not open or answer is no size: the asker hears the failure.
  if (std::shared_ptr<QarnFolderSizeControllerDelegateProtocol> delegate = mDelegateObj.lock())
    delegate->FolderSizeCalculationDidFailWithError(error.empty() ? "LDB cannot be accessed" : error, *this);
}

void QarnFolderSizeController::qarnTaskFinished(NBCommandExcecuter& runner) {
  const std::string errorText = runner.errorStr();
  std::shared_ptr<QarnFolderSizeControllerDelegateProtocol> to = mDelegateObj.lock();
  if (!platform::text::trim(errorText).empty()) {
    // A maintenance or error answer is no size: it goes to the failure call, never into a quota.
    if (to) to->FolderSizeCalculationDidFailWithError(errorText, *this);
    return;
  }
  std::optional<std::string> size, count;
  FolderSizeData record;
  for (const std::string& line : platform::text::split(runner.outStr(), "\n")) {
    if (HVSYNCParser::ParseLineStr(line, record, HVSYNCParser::kFolderSizeInfo) != HVSYNCParser::kParsed) continue;
    if (!record.folder_size().empty()) size = record.folder_size();
    if (!record.files_count().empty()) count = record.files_count();
  }
  Value answer = Value::dictionary();
  if (size) {
    answer.set("fileSize", *size);
    if (count) answer.set("FileCount", *count);
  }
  if (to) to->FolderSizeCalculationDidFinishSuccessfully(*this, answer);
}

/*
 * Asks a destination index for the size of a folder on a background thread and hands the result to
 * a delegate it does not keep alive. The start call spawns run, which opens the index and queries
 * it with this object as the query's delegate. A missing index takes the same road as a finished
 * query, through queryFinishedWithOutput. Set path and delegate before starting, since run reads
 * them without a lock.
 */
#include "qarn/QarnFolderSizeController.h"

#include <thread>

#include "foundation/UserDS.h"
#include "platform/FileIO.h"

using platform::Value;

void QarnFolderSizeController::setProxyObjectWithSettingsFile(const std::string& path) {
  mProxyObject = ProxyController::initWithProxyDetailsFilePath(path);
}

void QarnFolderSizeController::startLocalFolderSizeCalculation(const std::string& folder, const std::string& dbName) {
  // The captured pointer keeps the controller alive until run returns; shared_from_this throws
  // unless a shared_ptr already owns it.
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
  // The lock holds the delegate for the call; if it is gone, the database is still closed.
  std::shared_ptr<QarnFolderSizeControllerDelegateProtocol> delegate = mDelegateObj.lock();
  const std::string status = output["Status"].toString();
  if (delegate && status == "Success") delegate->FolderSizeCalculationDidFinishSuccessfully(*this, output);
  else if (delegate && status == "Failure") delegate->FolderSizeCalculationDidFailWithError(output["ErrorMssg"].toString(), *this);
  mFileSizeDbQuery.closeDatabase();
}

void QarnFolderSizeController::queryFailedWithError(const std::string&) { mFileSizeDbQuery.closeDatabase(); }

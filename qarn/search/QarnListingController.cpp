#include "qarn/search/QarnListingController.h"

#include <atomic>

#include <condition_variable>
#include <optional>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

using platform::Array;
using platform::Value;
namespace text = platform::text;

namespace {

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true); }

std::string childName(const std::string& fileName) {
  std::string name = fileName;
  if (text::startsWith(name, "/")) name.erase(0, 1);
  if (text::endsWith(name, "/")) name.pop_back();
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

QarnListingController::QarnListingController() = default;
QarnListingController::~QarnListingController() = default;

void QarnListingController::setProxyObjectWithSettingsFile(const std::string& path) {
  mProxyObject = ProxyController::initWithProxyDetailsFilePath(path);
}

std::string QarnListingController::removeLeadTrailSlash(const std::string& path) {
  // Runs of slashes become one in a single pass (a long run asked for costs no erase per slash).
  std::string s;
  s.reserve(path.size());
  for (char c : path)
    if (c != '/' || s.empty() || s.back() != '/') s.push_back(c);
  if (text::startsWith(s, "/")) s.erase(0, 1);
  if (text::endsWith(s, "/")) s.pop_back();
  return s;
}

std::string QarnListingController::answerForRecords(const Array& records, bool polling) {
  std::string lines;
  Array objects;
  for (const Value& r : records) {
    const std::string type = r["FileType"].asString() == "D" ? "d" : "f";
    const std::string name = childName(r["FileName"].asString());
    if (polling) lines += "<item type=\"" + type + "\" name=\"" + text::xmlAttributeEscaped(name) + "\"/>\n";
    else objects.push_back(Value::dictionary({{"type", type}, {"name", name}}));
  }
  return polling ? lines : HVUtility::getJSONstringFromObject(Value(std::move(objects)));
}

Array QarnListingController::fileList() const {
  std::lock_guard lock(mutex_);
  return mFileList;
}

namespace {
std::atomic<int> gRunningListings{0};
}  // namespace

int QarnListingController::runningListings() { return gRunningListings.load(); }

void QarnListingController::startListing(bool) {
  std::shared_ptr<QarnListingControllerDelegate> delegate = mDelegateObj.lock();
  pollingFlow_ = delegate ? delegate->shouldFollowPollingFlow() : true;
  isRunning_ = true;
  mIsListingInProgress_ = true;
  std::shared_ptr<QarnListingController> self = shared_from_this();
  gRunningListings.fetch_add(1);
  std::thread([self, delegate]() mutable {
    self->run(std::move(delegate));
    gRunningListings.fetch_sub(1);
  }).detach();
}

void QarnListingController::run(std::shared_ptr<QarnListingControllerDelegate> delegate) {
  // The account: the requesting profile's last-login details, else the operation's own.
  NBSupportFileManager profileFiles;
  if (delegate) profileFiles.setProfileName(delegate->profileName());
  delegate.reset();
  std::string user = profileFiles.profileName().empty() ? std::string() : profileFiles.loginDetailForKey("Username");
  if (user.empty()) user = supportFileManager_.nuberoUserName();
  // The name chooses the index file: it must stay one name inside the destination's folder.
  if (!text::isSafePathComponent(user)) {
    queryFailedWithError("no usable account name for the listing");
    return;
  }
  NBSupportFileManager files = supportFileManager_;
  files.setNuberoUserName(user);
  const std::string drive = files.destinationDrive();
  const std::string folder = text::standardizePath(files.pathForApplicationFile(77));
  // A listing reads: a destination that is not there, or holds no index, gets none made.
  if (drive.empty() || !platform::fileio::isDirectory(drive) || folder.empty() ||
      !platform::fileio::exists(folder + "/" + user + ".hvenc")) {
    queryFailedWithError("no destination index at " + (folder.empty() ? drive : folder));
    return;
  }
  fileListDbQuery = std::make_unique<LocalNBDatabaseWrapper>();
  fileListDbQuery->setIsDedupServer(UserDS::userDsObject().isDedupServerForUserName(user));
  std::string error;
  if (!fileListDbQuery->initializeDatabaseAtPath(folder, user, true, &error)) {
    queryFailedWithError(error.empty() ? "unable to open database" : error);
    return;
  }
  fileListDbQuery->setDelegate(this);
  fileListDbQuery->fetchChildrenForPath(mRootPath == "root" ? std::string() : removeLeadTrailSlash(mRootPath));
}

void QarnListingController::queryFinishedWithOutput(const Value& output) {
  {
    std::lock_guard lock(mutex_);
    mFileList = output.isArray() ? output.asArray() : Array();
  }
  mIsListingInProgress_ = false;
  answer(output.isArray() ? answerForRecords(output.asArray(), pollingFlow_) : std::string(kNoRecords));
}

void QarnListingController::queryFailedWithError(const std::string& error) {
  trace("Remote queryFailedWithError " + error);
  if (fileListDbQuery) fileListDbQuery->closeDatabase();
  mIsListingInProgress_ = false;
  answer(kIndexFailed);
}

void QarnListingController::answer(const std::string& text) {
  isRunning_ = false;
  if (std::shared_ptr<QarnListingControllerDelegate> delegate = mDelegateObj.lock())
    delegate->setListingResponseString(text);
}

void QarnListingController::cancelListing() {
  if (mCommandExe.isRunning()) mCommandExe.stopProcess();
}

// ---- the requester -------------------------------------------------------------------------

namespace {

class ListingWaiter : public QarnListingControllerDelegate {
 public:
  ListingWaiter(std::string profile, bool polling) : profile_(std::move(profile)), polling_(polling) {}
  std::string profileName() const override { return profile_; }
  bool shouldFollowPollingFlow() const override { return polling_; }
  void setListingResponseString(const std::string& answer) override {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    changed_.notify_all();
  }
  std::optional<std::string> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  const std::string profile_;
  const bool polling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> answer_;
};

}  // namespace

std::optional<std::string> QarnListingController::waitForFolderListing(const Request& request,
                                                                       std::chrono::milliseconds wait) {
  auto waiter = std::make_shared<ListingWaiter>(request.profileName, request.pollingFlow);
  auto controller = std::make_shared<QarnListingController>();
  controller->setPathRoot(request.folder);
  controller->setDelegate(waiter);
  controller->setExecutorPath(request.executorPath);
  if (!request.proxySettingsFile.empty()) controller->setProxyObjectWithSettingsFile(request.proxySettingsFile);
  controller->setSupportFileManager(request.supportFiles);
  controller->startListing(true);
  // A stuck index must not hold the channel: the answer is given up after the wait (a late one
  // goes nowhere).
  std::optional<std::string> answer = waiter->wait(wait);
  if (!answer) trace("The folder listing of " + request.folder + " gave no answer in time");
  return answer;
}

std::string QarnListingController::requestFolderListing(const Request& request, std::chrono::milliseconds wait) {
  std::optional<std::string> answer = waitForFolderListing(request, wait);
  return !answer || *answer == kIndexFailed ? std::string(kNoRecords) : *answer;
}

std::string QarnListingController::answerDashboardRequest(const std::string& profileName, const std::string& userName,
                                                          const std::string& folder, bool pollingFlow,
                                                          std::chrono::milliseconds wait) {
  Request r;
  r.profileName = profileName;
  r.folder = folder;
  r.pollingFlow = pollingFlow;
  r.supportFiles.setProfileName(profileName);
  r.supportFiles.setNuberoUserName(userName);
  const std::string drivePath = r.supportFiles.pathForApplicationFile(7);
  std::optional<std::string> drive = drivePath.empty() ? std::nullopt : platform::safefile::readFile(drivePath, 4096);
  if (drive) r.supportFiles.setDestinationDrive(text::trim(*drive), false);
  const long kind = UserDS::userDsObject().typeOfUser(userName);
  r.executorPath = HVLocalizedString(kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  r.proxySettingsFile = r.supportFiles.pathForApplicationFile(94);
  return requestFolderListing(r, wait);
}

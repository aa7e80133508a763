/*
 * Starts the engine runs that create links from numbered list files, and passes their end and
 * retry notices on to the link delegate. initializeLinkOperation() sets the queue's width and
 * prepares the folder; each startLinkProcessForInputFile() then builds the arguments, sets up a
 * run and queues it. The manager delegate, the engine count and the engine arguments have to be in
 * place before the step that reads them, as later changes do not reach a run already built.
 */
#include "engine/NuberoLinkOperationHandler.h"

#include "engine/NuberoCoreOperationEngineOperation.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/NuberoUserData.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace {

// A missing key gives an empty string, so the argument list keeps its length and order whatever
// was set.
std::string valueFor(const std::map<std::string, std::string>& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

}  // namespace

NuberoLinkOperationHandler::NuberoLinkOperationHandler() = default;

// Queued runs have this handler as their delegate, so the queue is shut down here, while the
// members are still there.
NuberoLinkOperationHandler::~NuberoLinkOperationHandler() { linkOperationsQueue_.shutdown(); }

void NuberoLinkOperationHandler::setEngineArguments(std::map<std::string, std::string> args) {
  std::lock_guard lock(mutex_);
  engineArguments_ = std::move(args);
}

void NuberoLinkOperationHandler::setPathForOperationFolder(std::string path) {
  std::lock_guard lock(mutex_);
  pathForOperationFolder_ = std::move(path);
}

std::string NuberoLinkOperationHandler::pathForOperationFolder() const {
  std::lock_guard lock(mutex_);
  return pathForOperationFolder_;
}

void NuberoLinkOperationHandler::initializeLinkOperation() {
  // Clamped before the cast: a count of 0 or -1 becomes 1, where a bare cast would turn -1 into a
  // huge width.
  linkOperationsQueue_.setMaxConcurrentOperationCount(static_cast<std::size_t>(std::max<std::int64_t>(numberOfEngines_, 1)));
  auto* manager = delegate_.load();
  // Without a manager the width is set but the folder path stays as it was and no folder is made.
  if (!manager) return;
  std::string home = platform::hostpaths::homeForUser(manager->profile()).value_or("");
  auto account = manager->userObject();
  const std::string user = account ? account->userName() : std::string();
  std::string root = platform::text::format(HVLocalizedString("ApplicationUserFolderPath"), {home});
  // With root /r and user u this is /r/u/Operation/Link.
  const std::string folder = platform::text::format("%@/%@/Operation/%@", {root, user, "Link"});
  setPathForOperationFolder(folder);
  // The link lists are written into it next: an empty folder only the daemon may enter.
  makeEngineRunFolder(folder);
}

// List 3 is read from File_3 and reports to OutData_3.txt and ErrorData_3.txt in the same folder,
// so runs for different lists do not share files.
std::string NuberoLinkOperationHandler::inputFilePath(std::int64_t n) const {
  return platform::text::format("%@/%@_%lld", {pathForOperationFolder(), "File", std::to_string(n)});
}
std::string NuberoLinkOperationHandler::outputFilePath(std::int64_t n) const {
  return platform::text::format("%@/OutData_%lld.txt", {pathForOperationFolder(), std::to_string(n)});
}
std::string NuberoLinkOperationHandler::errorFilePath(std::int64_t n) const {
  return platform::text::format("%@/ErrorData_%lld.txt", {pathForOperationFolder(), std::to_string(n)});
}

std::vector<std::string> NuberoLinkOperationHandler::getLinkProcessArguments(std::int64_t n) const {
  std::map<std::string, std::string> args;
  {
    // The lock covers just the copy, because the path helpers used below take mutex_ themselves.
    std::lock_guard lock(mutex_);
    args = engineArguments_;
  }
  auto* manager = delegate_.load();
  auto account = manager ? manager->userObject() : nullptr;
  return {HVLocalizedString("ExecuterPathDedupQarn"),
          valueFor(args, "MEncodeArgument"),
          valueFor(args, "MPasswordFileArgument"),
          valueFor(args, "MPrivateKeyArgument"),
          "--xml-output",
          "--device-id=" + (account ? account->deviceID() : std::string()),
          "--files-from=" + inputFilePath(n),
          "--create-link",
          "--o=" + outputFilePath(n),
          "--e=" + errorFilePath(n),
          valueFor(args, "MTimeoutArgument"),
          valueFor(args, "MPortArgument"),
          valueFor(args, "MUserAtServer")};
}

// n names the list and its files, while the run's number comes from a counter. Starting list 1
// twice therefore gives two run numbers but the same three paths.
void NuberoLinkOperationHandler::startLinkProcessForInputFile(std::int64_t n) {
  const std::int64_t number = ++currentEnginefileIndex_;
  auto run = std::make_shared<NuberoCoreOperationEngineOperation>(number, getLinkProcessArguments(n));
  run->setEngineControllerDelegate(this);
  auto* manager = delegate_.load();
  run->setManagerDelegate(manager);
  run->setEngineOperationType(0);
  run->setEngineOperationDetailedType(0);
  // With no manager the run is still queued, just without the account and profile values.
  if (manager) {
    auto account = manager->userObject();
    if (account) {
      run->setUserName(account->userName());
      run->setIsSSL(account->isSSL());
      run->setQarnServerIP(account->qarnServerIP());
      run->setServerIP(account->serverIP());
    }
    run->setProfileName(manager->profile());
    run->setShouldSlowDownProgress(manager->shouldSlowDownProgress());
    run->setAccountKind(manager->accountKind());
  }
  run->setShouldEngineRetry(true);
  run->setParserType(1);
  run->setInputFilePath(inputFilePath(n));
  run->setErrorFilePath(errorFilePath(n));
  run->setOutputFilePath(outputFilePath(n));
  run->setTotalPerEngineRetryCount(100);
  run->setTimings(timings_);
  // Counted before the run is queued, so the count already includes it when the run can first
  // report back. The run is moved away on the next line, so all its settings must be made above.
  ++numberOfEnginesLaunched_;
  linkOperationsQueue_.addOperation(std::move(run));
}

void NuberoLinkOperationHandler::didCompleteEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) {
  // The pointer is loaded once, so the check and the call see the same delegate; with none set the
  // notice is dropped.
  if (auto* d = linkEngineDelegate_.load()) d->didCompleteLinkEngineTaskWithEngineNumber(notice);
}

void NuberoLinkOperationHandler::engineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice& notice) {
  if (auto* d = linkEngineDelegate_.load()) d->linkEngineDidReceiveRetryWithEngineNumber(notice);
}

void NuberoLinkOperationHandler::killEngineOperations() {
  // Reaches the runs the queue lists at this moment; the cancel that follows is for the queue as a
  // whole.
  for (const auto& run : linkOperationsQueue_.operations()) run->stopEngine();
  linkOperationsQueue_.cancelAllOperations();
}

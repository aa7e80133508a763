/*
 * Runs a backup that walks the backup set into numbered engine input files, starts an engine for
 * each reported file and ends when both lists and engines are done.
 * startOperationExecutionWithDetails prepares the run, with a destination folder for a local
 * backup, then starts the files creator, which reports back through didCreateFileWithIndex and
 * didCompleteFileListCreationWithDetails. Engine notices arrive through the nested EngineSide,
 * which converts the records and passes them to the base class. Notices can come from several
 * threads, so the creator, the Wi-Fi transfer and the applied totals are kept under mutex_.
 * Several paths lead to completeOperation, which takes effect once.
 */
#include "backup/NuberoEnumerateBackupManager.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/accounts/UserDS.h"
#include "operations/OperationPaths.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;
using OpData = operations::NuberoOperationDataModel;

namespace {

// Limit handed to the read of the old locator: 16 x 1,048,576 = 16,777,216 bytes. That file lies
// on the destination disk, so its size is not under this program's control.
constexpr std::size_t kLocatorMaxBytes = 16u << 20;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values, which a plain char can hold for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- the engines controller's side ------------------------------------------------------------

class NuberoEnumerateBackupManager::EngineSide : public NuberoEngineControllerOperationManagerProtocol {
 public:
  // A plain reference is enough: the manager owns this object through engineSide_, so the two end
  // together.
  explicit EngineSide(NuberoEnumerateBackupManager& m) : m_(m) {}

  // Once the run is cancelled or failed, further per-file errors are dropped. The qualified call
  // goes straight to the base class, and of the run details only the engine number is handed on.
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                        const NuberoEngineRunDetails& details) override {
    if (m_.isStopped()) return;
    operations::EngineRunDetails d;
    d.engineNumber = details.engineNumber;
    m_.NuberoCoreOperationManager::engineDidReceiveErrorForFileData(record, d);
  }
  // Unlike errors and progress, this is not filtered by isStopped(): an engine's end still reaches
  // the base class after a cancel or a failure.
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) override {
    m_.NuberoCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(
        operations::NuberoCoreOperationManager::completionDetailsOf(details));
  }
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails& details) override {
    if (!record || m_.isStopped()) return;
    // The fields are copied once and read from that copy; the shared record itself is still handed
    // on in r.model.
    const NuberoCoreOperationProgressModel::Fields f = record->snapshot();
    operations::EngineProgressRecord r;
    // The transferred path stands in when the record has no file name, and an empty string when it
    // has neither.
    r.filename = f.filename.value_or(f.transferedFilePath.value_or(""));
    // A missing or negative size becomes 0. Cast directly, -1 would turn into
    // 18,446,744,073,709,551,615 bytes.
    r.filesize = f.filesize && *f.filesize > 0 ? static_cast<std::uint64_t>(*f.filesize) : 0;
    r.softLink = f.soft_link.value_or("") == "1";
    r.totalQuotaSize = f.totalQuotaSize;
    r.percentageStr = f.percentageStr.value_or("");
    // The destination index finds the stored copy of a local backup's file by these.
    r.encFilename = f.encFilename.value_or("");
    r.mpcName = f.mpcName.value_or("");
    r.folderID = f.folderID.value_or("");
    r.fileVersion = f.fileVersionNumber.value_or("");
    r.model = record;
    operations::EngineRunDetails d;
    d.engineNumber = details.engineNumber;
    d.syncFile = details.syncFile;
    m_.NuberoCoreOperationManager::engineDidRecieveProgressForFileData(r, d);
  }
  void reAdjustConsideredFilesCount(const Value& v) override { m_.NuberoCoreOperationManager::reAdjustConsideredFilesCount(v); }

  void enginesControllerDidCompleteAllEnginesProcessing() override { m_.enginesControllerDidCompleteAllEnginesProcessing(); }
  bool shouldCompleteEngineProcessing() override { return m_.shouldCompleteEngineProcessing(); }
  bool shouldContinueEngineProcessing() override { return m_.shouldContinueEngineProcessing(); }
  bool stopBackupAsEngineExceededRetryLimit() override { return m_.stopBackupAsEngineExceededRetryLimit(); }

  std::shared_ptr<NuberoUserData> userObject() override { return m_.NuberoCoreOperationManager::userObject(); }
  std::string profile() override { return m_.NuberoCoreOperationManager::profile(); }
  std::shared_ptr<EngineRunAccount> engineAccount() override { return m_.localEngineAccount(m_.backupSecrets()); }
  long accountKind() override { return UserDS::userDsObject().typeOfUser(m_.NuberoCoreOperationManager::userObject()->userName()); }
  bool notifySpecialFailureState() override { return m_.NuberoCoreOperationManager::notifySpecialFailureState(); }
  // A local backup's engines are told whether the last login's key and user still hold.
  std::optional<bool> validateCheckSumsFiles() override { return m_.NuberoCoreOperationManager::validateCheckSumsFiles(); }

  // Null means that the run has no Wi-Fi transfer. The returned pointer carries no ownership; the
  // local copy keeps the transfer alive during this call alone.
  NuberoEngineOperationManagerProtocol* webdavTransferManager() override {
    std::shared_ptr<WifiSmallFileTransfer> t = m_.webdavTransferManager();
    return t ? t->engineResultsReceiver() : nullptr;
  }
  std::string webdavStagingFolder() override {
    std::shared_ptr<WifiSmallFileTransfer> t = m_.webdavTransferManager();
    return t ? t->vuroZedazaTempDestination() : std::string();
  }

 private:
  NuberoEnumerateBackupManager& m_;
};

// ---- set-up ---------------------------------------------------------------------------------

NuberoEnumerateBackupManager::NuberoEnumerateBackupManager(Setup setup)
    : setup_(std::move(setup)), engineSide_(std::make_unique<EngineSide>(*this)) {}

// The body runs before the members are destroyed, so the engines controller is told to let go
// while engineSide_ still exists.
NuberoEnumerateBackupManager::~NuberoEnumerateBackupManager() {
  // No engine notice may reach this manager once it is gone.
  enginesController()->clearDelegateReferenceOnComplteOperation();
}

// A completed run does not count as stopped; callers that must also refuse late notices after
// completion have to test for that state themselves.
bool NuberoEnumerateBackupManager::isStopped() const {
  const int state = operationData()->operationCurrentState();
  return state == OpData::kCancelled || state == OpData::kFailed;
}

// Returns a copy made under the lock, so the caller can use the transfer without holding mutex_.
// It is null unless initializeWifiLocalBackup() stored one.
std::shared_ptr<WifiSmallFileTransfer> NuberoEnumerateBackupManager::webdavTransferManager() const {
  std::lock_guard lock(mutex_);
  return webdavTransferManager_;
}

// Null until startEngineFilesCreationWithDeatil() has stored the creator, so a run that stops
// earlier has none and callers must test for it.
std::shared_ptr<NuberoEnumerationBackupProcessesFilesCreator> NuberoEnumerateBackupManager::creator() const {
  std::lock_guard lock(mutex_);
  return creator_;
}

// Checks a name before it becomes a folder name or a locator attribute. Quotes and line breaks are
// refused on top of the path check; an apostrophe passes where the caller allows it, as for
// computer names: "Studio's Mac" is accepted with true and refused with false.
bool NuberoEnumerateBackupManager::isAcceptableName(const std::string& name, bool apostropheAllowed) {
  if (!text::isSafePathComponent(name)) return false;
  for (char c : name) {
    if (c == '"' || c == '\n' || c == '\r' || (c == '\'' && !apostropheAllowed)) return false;
  }
  return true;
}

// Stores the error before the state changes to failed, so whoever sees the failed state also finds
// its description. It does not end the run: the false returned by the set-up makes
// startOperationExecutionWithDetails() call completeOperation().
void NuberoEnumerateBackupManager::failBeforeStart(const std::string& description) {
  writeTraceWithString(description, true);
  NuberoOperationErrorDataModel error = errorDataModel();
  error.setErrorDescription(description);
  error.FailureType = NuberoOperationErrorDataModel::kCritical;
  setErrorDataModel(error);
  operationData()->setOperationCurrentState(OpData::kFailed);
}

void NuberoEnumerateBackupManager::startOperationExecutionWithDetails(const Value& details) {
  writeTraceWithString("Start with backup execution", true);
  setOperationDataWithDetails(details);
  // The delegate hears of the start before the set-up, so a run that fails during set-up has still
  // been announced.
  if (auto* d = controllerDelegate()) d->operationDidStart();
  if (!initializeBackupOperation()) {
    completeOperation();
    return;
  }
  if (shouldContinueOperation()) {
    startEngineFilesCreationWithDeatil(details);
  } else {
    // A run stopped after its set-up takes the same way out as one whose engines have finished,
    // although no list was written.
    writeTraceWithString("Engine operation complete called as exiting the enumerate backup", true);
    enginesControllerDidCompleteAllEnginesProcessing();
  }
}

// The local destination is fixed before the backup arguments are set, and the engines controller
// is prepared last. False means that the run must end now, through a failed check or a stop.
bool NuberoEnumerateBackupManager::initializeBackupOperation() {
  initializeBackupDetails();
  if (operationData()->operationType() == OpData::kLocalBackup && !initializeLocalBackup()) return false;
  setBackupArguments();
  // Catches a cancel that came during the set-up. completeOperation() then leaves the cancelled
  // state as it is.
  if (!shouldContinueEngineProcessing()) return false;
  setUpEnginesController(engineSide_.get());
  return true;
}

std::string NuberoEnumerateBackupManager::localFolderForDestinationDrive(const std::string& drive) const {
  std::string folder = text::format(HVLocalizedString("LocalFolderForDestinationDrive"),
                                    {drive, NuberoCoreOperationManager::userObject()->userName()});
  // Callers append the server root or computer name directly, so the result must end in a slash.
  if (!text::endsWith(folder, "/")) folder += "/";
  return folder;
}

// Settles the drive, the file system kind and the destination folder, in that order, since each
// step uses the one before. The user name is checked first because it goes into the paths built
// here.
bool NuberoEnumerateBackupManager::initializeLocalBackup() {
  OpData& op = *operationData();
  const NuberoUserData& user = *NuberoCoreOperationManager::userObject();
  if (!isAcceptableName(user.userName(), false)) {
    failBeforeStart(kInvalidAccountDetails);
    return false;
  }
  const std::string file = operations::pathForKey("DestinationDrivePath", NuberoCoreOperationManager::profile(), user.userName());
  // If the file can't be read or holds nothing but white space, the drive path already in the
  // operation data stays in force.
  if (std::optional<std::string> drive = platform::safefile::readFile(file, 64 * 1024)) {
    const std::string chosen = text::trim(*drive);
    if (!chosen.empty()) op.setLocalBackupDrivePath(text::standardizePath(chosen));
  }
  // Read back after the step above, so this is either the newly read path or the earlier one. It
  // may be empty, and the file system is then recorded as 1, the same as for a disk that is not
  // FAT.
  const std::string drive = op.localBackupDrivePath();
  // FAT32 holds no file of 4 GiB or more; exFAT has no such limit.
  op.setLocalBackupDriveFileSystem(!drive.empty() && HVUtility::isFATFileSystem(drive) ? 0 : 1);
  const int server = op.serverType();
  // These two server types store under the server root and need a locator on the disk; the others
  // store under the computer name.
  if (server == 1 || server == 2) {
    if (!initializeLocalBackupForDedupUser()) return false;
  } else {
    if (!isAcceptableName(user.mpcName(), true)) {
      failBeforeStart(kInvalidAccountDetails);
      return false;
    }
    op.setDestinationForEngine(localFolderForDestinationDrive(drive) + user.mpcName());
  }
  if (op.operationDetailedType() == 9) initializeWifiLocalBackup();
  return true;
}

// Builds one entry as a single line. The node is dumped instead of the document, so no XML
// declaration precedes it, and without formatting, so no line breaks are added. If the buffer
// can't be made or filled, the result is an empty string.
std::string NuberoEnumerateBackupManager::destinationIndexLocatorLine(const std::string& serverRoot, const std::string& deviceId,
                                                                      const std::string& dbPath, const std::string& nickname) {
  std::string out;
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr node = xmlNewDocNode(doc, nullptr, BAD_CAST "dbpathinfo", nullptr);
  xmlDocSetRootElement(doc, node);
  xmlSetProp(node, BAD_CAST "serverroot", BAD_CAST serverRoot.c_str());
  xmlSetProp(node, BAD_CAST "deviceid", BAD_CAST deviceId.c_str());
  xmlSetProp(node, BAD_CAST "dbpath", BAD_CAST dbPath.c_str());
  xmlSetProp(node, BAD_CAST "nickname", BAD_CAST nickname.c_str());
  if (xmlBufferPtr buf = xmlBufferCreate()) {
    // Attribute values are escaped (quotes, "<", "&", line breaks), so each entry stays on its line.
    if (xmlNodeDump(buf, doc, node, 0, 0) >= 0) {
      out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
    }
    xmlBufferFree(buf);
  }
  // The node was set as the root element, so it is freed together with the document and must not
  // be freed separately.
  xmlFreeDoc(doc);
  return out;
}

// Rewrites the locator so that it holds one fresh entry for this server root beside those of other
// roots, then sets the destination. Bad account or device details fail the run before anything is
// written.
bool NuberoEnumerateBackupManager::initializeLocalBackupForDedupUser() {
  writeTraceWithString("start create dbpaths.xml", true);
  OpData& op = *operationData();
  const NuberoUserData& user = *NuberoCoreOperationManager::userObject();
  const std::string serverRoot = user.serverRoot();
  const std::string deviceID = user.deviceID();
  // The server root and the user name become folders on the disk; the computer name and the
  // shortened device id become locator attributes.
  if (!isAcceptableName(serverRoot, false) || !isAcceptableName(user.userName(), false) ||
      (!user.mpcName().empty() && !isAcceptableName(user.mpcName(), true))) {
    failBeforeStart(kInvalidAccountDetails);
    return false;
  }
  // The entry holds the device id without its first and last four characters.
  if (deviceID.size() < 8 || !isAcceptableName(deviceID, false)) {
    failBeforeStart(kInvalidDeviceId);
    return false;
  }
  const std::string drive = op.localBackupDrivePath();
  const std::string locator =
      text::standardizePath(text::format(HVLocalizedString("DBPathXMLFilePath"), {drive, user.userName()}));
  // A 16-character id "ABCD12345678WXYZ" gives "12345678", and one of exactly 8 characters gives
  // an empty string. The length check above keeps the unsigned subtraction from wrapping around.
  const std::string deviceId = deviceID.substr(4, deviceID.size() - 8);

  std::string content = "<dbpaths> \n";
  // Entries of other server roots are kept; this root's entry is written anew below.
  if (std::optional<std::string> old = platform::safefile::readFile(locator, kLocatorMaxBytes)) {
    // Each line is parsed as a document of its own, so an entry is found if it stands complete on
    // one line.
    for (const std::string& line : text::split(*old, "\n")) {
      HVXMLParserController parser(line);
      parser.parseXML();
      for (const Value& e : parser.iTemArray()) {
        // Dropping the old entry keeps repeated runs from piling up duplicates for the same root.
        if (e["serverroot"].toString() == serverRoot) continue;
        // Kept entries are rebuilt from these four attributes; others they may have had are not
        // carried over.
        content += destinationIndexLocatorLine(e["serverroot"].toString(), e["deviceid"].toString(), e["dbpath"].toString(),
                                               e["nickname"].toString()) +
                   "\n";
      }
    }
  }
  writeTraceWithString(text::format("======databasePathInfo 2 %@", {content}), true);
  // Server root "R1" and user "u1" give "/LDBNEW/R1/u1.hvenc".
  const std::string dbPath = text::standardizePath(text::format("/LDBNEW/%@/%@.hvenc", {serverRoot, user.userName()}));
  content += destinationIndexLocatorLine(serverRoot, deviceId, dbPath, user.mpcName()) + "\n</dbpaths>";
  // Applies to the whole text, kept entries included: a path ending in "u1_Dedup.hvenc" becomes
  // one ending in "u1.hvenc".
  content = replaceAll(content, "_Dedup.hvenc", ".hvenc");
  // The drive comes from a file in the user's home: root writes there only when it is a mounted
  // volume the account itself may write (the start checks fail the run otherwise). The disk is
  // writable by its users: the folder is made without following links and is not world-writable,
  // and the file replaces whatever stood at its place.
  const std::string folder = text::deletingLastPathComponent(locator);
  // Neither a refused drive nor a failed write ends the set-up. Both are traced, the destination
  // is still set and the method returns true.
  if (!backupvolume::isBackupVolumeForAccount(drive, NuberoCoreOperationManager::profile())) {
    writeTraceWithString(
        text::format("The destination %@ is not a mounted volume the account may write: no destination index locator", {drive}),
        true);
  } else if (!platform::safefile::createFolders(folder, 0755) || !platform::safefile::writeAtomically(locator, content, 0644)) {
    writeTraceWithString(text::format("The destination index locator %@ could not be written", {locator}), true);
  }
  op.setDestinationForEngine(localFolderForDestinationDrive(drive) + serverRoot);
  return true;
}

// Without a maker, or when the maker returns null, webdavTransferManager_ stays empty and the
// creator is later told that no small-file transfer is available.
void NuberoEnumerateBackupManager::initializeWifiLocalBackup() {
  if (!setup_.wifiTransferMaker) {
    writeTraceWithString("No Wi-Fi small-file transfer in this build: every file goes through the engine", true);
    return;
  }
  std::shared_ptr<WifiSmallFileTransfer> transfer = setup_.wifiTransferMaker(*this);
  if (!transfer) return;
  // Runs before the transfer is stored and outside mutex_, so no other thread sees it unprepared
  // and the call may itself reach methods that take the lock.
  transfer->initialize();
  std::lock_guard lock(mutex_);
  webdavTransferManager_ = std::move(transfer);
}

void NuberoEnumerateBackupManager::startEngineFilesCreationWithDeatil(const Value& details) {
  OpData& op = *operationData();
  auto creator = std::make_shared<NuberoEnumerationBackupProcessesFilesCreator>(setup_.walkerFactory);
  creator->setDelegate(this);
  creator->setUserName(NuberoCoreOperationManager::userObject()->userName());
  creator->setProfileName(NuberoCoreOperationManager::profile());
  creator->setPathForOperationFolder(pathForOperationFolder());
  // Depends on initializeWifiLocalBackup() having run already, which the set-up ensures.
  creator->setWifiSmallFileTransferAvailable(webdavTransferManager() != nullptr);
  std::vector<std::string> set = op.operationSet().value_or(std::vector<std::string>{});
  std::string traceText = " start engine files creation";
  // For these runs the paths come from the start details. An array there replaces the stored set,
  // even when it is empty, and entries that are not strings are skipped; without an array the
  // stored set is used.
  if (op.operationType() != OpData::kLocalBackup && op.operationDetailedType() != 1) {
    traceText = " start engine files creation for Qarn CDP backup";
    if (details["qarnCDPBackupSet"].isArray()) {
      set.clear();
      for (const Value& v : details["qarnCDPBackupSet"].asArray())
        if (v.isString()) set.push_back(v.asString());
    }
  }
  creator->setOperationSet(set);
  {
    // The creator is stored once it is configured, so a thread that fetches it through creator()
    // finds its folder, names and set in place.
    std::lock_guard lock(mutex_);
    creator_ = creator;
  }
  setEngineInputFilesCreator(creator);
  // A stop that came before the creator was known stops it now.
  if (isStopped()) creator->stopProcessFileCreation();
  creator->initializeExcludeController();
  creator->startProcessFileCreation();
  writeTraceWithString(traceText, true);
}

// ---- the creator's reports ------------------------------------------------------------------

void NuberoEnumerateBackupManager::applyConsideredTotals(std::uint64_t files, std::uint64_t bytes) {
  // Reports carry running totals, so just the growth is added. Reports of 100, 250 and then a late
  // 200 files add 100, 150 and 0. Files and bytes are compared separately, each against its own
  // highest value.
  std::uint64_t addFiles = 0, addBytes = 0;
  {
    std::lock_guard lock(mutex_);
    if (files > appliedFiles_) addFiles = files - appliedFiles_;
    if (bytes > appliedBytes_) addBytes = bytes - appliedBytes_;
    appliedFiles_ = std::max(appliedFiles_, files);
    appliedBytes_ = std::max(appliedBytes_, bytes);
  }
  // Called after the lock is released, so the base class does not run under mutex_.
  if (addFiles || addBytes) addConsideredFiles(addFiles, addBytes);
}

void NuberoEnumerateBackupManager::didCreateFileWithIndex(std::uint64_t index, const Value& statistics,
                                                          const std::string& prefix) {
  if (isStopped()) return;
  // The totals are clamped at 0 before the cast. A negative one would become a huge number, and
  // since the applied totals never go down, later real reports would add nothing.
  applyConsideredTotals(static_cast<std::uint64_t>(std::max<std::int64_t>(0, statistics["totalFilesConsidered"].toInt())),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(0, statistics["totalFileSizeConsidered"].toInt())));
  const std::shared_ptr<NuberoCoreOperationEnginesController>& engines = enginesController();
  // These counters are used as last indexes, where a value below 0 means that no such list exists.
  // Every prefix other than "File" counts as a small-file list.
  if (prefix == "File") ++engines->totalEnginefileIndex;
  else ++engines->totalEnginefileLessThan3mbIndex;
  writeOfflineLoginCheckFiles();
  engines->startEngineForInputFileIndex(static_cast<std::int64_t>(index));
}

// Records one failure per path without changing the run's state, so the backup goes on. A new
// error object for each path keeps details of one file out of the next.
void NuberoEnumerateBackupManager::reportPathsAsFailed(const std::vector<std::string>& paths, const std::string& reason) {
  for (const std::string& path : paths) {
    NuberoOperationErrorDataModel e;
    e.FailureType = NuberoOperationErrorDataModel::kPerFile;
    e.errorFileName = path;
    e.setErrorDescription(text::format("Error Info: [%@] %@ %@", {upper(HVUtility::getSessionLogTime()), path, reason}));
    updateFailureError(e);
  }
}

void NuberoEnumerateBackupManager::didCompleteFileListCreationWithDetails(const std::optional<Value>&) {
  std::shared_ptr<OpData> op = operationData();
  if (!op) return;
  // The completed state is tested as well, which isStopped() would not do, so a late notice can't
  // report the failures again after the run has ended.
  const int state = op->operationCurrentState();
  if (state == OpData::kCancelled || state == OpData::kFailed || state == OpData::kCompleted) return;
  if (std::shared_ptr<NuberoEnumerationBackupProcessesFilesCreator> c = creator()) {
    // Every file the walk considered counts, also those of a list that could not be written and
    // the line-feed paths no newline list reports; those are failures.
    applyConsideredTotals(c->totalFilesConsidered, c->totalFileSizeConsidered);
    reportPathsAsFailed(c->unwrittenPaths(), "Reason : The engine input file could not be written.");
    reportPathsAsFailed(c->unrecordedNewlinePaths(), "Reason : File / Folder contains unsupported characters.");
    for (const auto& [path, reason] : c->skippedItems()) reportSkippedItem(path, reason);
  }
  // Must come before the test for waiting engines at the end. Engines that finish after this line
  // find shouldCompleteEngineProcessing() true; those that finished earlier are caught by that
  // last test. With the order reversed, a run could fall between the two and never end.
  op->raiseEngineFileCreationState(OpData::kFilesAllWritten);
  if (auto* d = controllerDelegate()) d->operationDidCompleteEngineFileGeneration();
  writeTraceWithString(text::format("TOTAL FILES FETCHED FOR OPERATION %@", {std::to_string(totalFilesConsidered())}), true);
  const std::shared_ptr<NuberoCoreOperationEnginesController>& engines = enginesController();
  // With no list of either kind, as for a set without files to send, no engine will report an end,
  // so the run is completed here.
  if (engines->totalEnginefileIndex < 0 && engines->totalEnginefileLessThan3mbIndex < 0) {
    completeOperation();
    return;
  }
  // An engine is started here, so the run is not over and the test for waiting engines is left
  // out.
  if (shouldStartLessThan3MBBackup && engines->totalEnginefileLessThan3mbIndex >= 0) {
    writeOfflineLoginCheckFiles();
    engines->startEngineForInputFileIndex(engines->totalEnginefileLessThan3mbIndex);
    return;
  }
  // The last engine run may have ended before the lists were complete, when nothing was left to
  // end the run.
  if (engines->didAllEnginesCompletedProcessingAndWaiting()) enginesControllerDidCompleteAllEnginesProcessing();
}

// ---- the engines controller's questions -------------------------------------------------------

bool NuberoEnumerateBackupManager::shouldContinueEngineProcessing() const { return !isStopped(); }

// A stop also answers true, because the controller must not wait for lists that may no longer
// come.
bool NuberoEnumerateBackupManager::shouldCompleteEngineProcessing() const {
  return operationData()->engineFileCreationState() == OpData::kFilesAllWritten || isStopped();
}

void NuberoEnumerateBackupManager::enginesControllerDidCompleteAllEnginesProcessing() {
  std::shared_ptr<NuberoCoreOperationEnginesController> engines = enginesController();
  // May be null when the run was stopped before the creator was made; the trace then shows 0 input
  // files.
  std::shared_ptr<NuberoEnumerationBackupProcessesFilesCreator> c = creator();
  writeTraceWithString(text::format("Engines Controller Completed All Engines Processing | Number of input file %@ | Number of "
                                    "output file from engine %@",
                                    {std::to_string(c ? c->totalFilesWriteIntoInputFile : 0),
                                     std::to_string(engines->totalFilesOutputFromEngine())}),
                       true);
  // Set before the transfer is looked at. A transfer that ends in between then finds 2 in
  // webDavTransferCompleted() and finishes the run; if both sides do so, completeOperation()
  // ignores the second call.
  operationData()->setEnginesProcessingState(2);
  std::shared_ptr<WifiSmallFileTransfer> transfer = webdavTransferManager();
  // The run waits if small-file engines have started and the transfer is neither complete nor
  // asked to stop. Otherwise no later notice is needed and it finishes now.
  if (engines->isLessThan3MBEngineFilesStartedProcessing() && transfer && !transfer->didCompleteTransfer() &&
      !transfer->shouldStopTransfer()) {
    writeTraceWithString(" all engines completed processing but wifi webdav tranfer still in progress.", true);
    return;
  }
  finishOnOwnThread();
}

void NuberoEnumerateBackupManager::webDavTransferCompleted() {
  // While the engines are still working the notice is ignored: their own end will find the
  // transfer complete and finish the run.
  if (operationData()->enginesProcessingState() == 2) finishOnOwnThread();
}

// Lets the notifying thread return instead of doing the clean-up itself. The shared pointer held
// by the new thread keeps the manager alive until completeOperation() returns. If no shared
// pointer owns the manager, nothing could keep it alive, so the work is done on the calling
// thread.
void NuberoEnumerateBackupManager::finishOnOwnThread() {
  std::weak_ptr<NuberoEnumerateBackupManager> weak = weak_from_this();
  std::shared_ptr<NuberoEnumerateBackupManager> self = weak.lock();
  if (!self) {
    completeOperation();
    return;
  }
  std::thread([self] { self->completeOperation(); }).detach();
}

// ---- the end ----------------------------------------------------------------------------------

void NuberoEnumerateBackupManager::completeOperation() {
  // The exchange is atomic: of several threads arriving together, one reads false and goes on, and
  // the others read true and leave.
  if (completed_.exchange(true)) return;
  OpData& op = *operationData();
  const int state = op.operationCurrentState();
  // A cancelled or failed state is kept, and every other state becomes completed. The thumbnail
  // update below reads the result, so this has to come first.
  if (state != OpData::kCancelled && state != OpData::kFailed) op.setOperationCurrentState(OpData::kCompleted);
  updateDBThumbnailCompletionWithStatus(op.operationCurrentState() == OpData::kCompleted);
  if (!HVUtility::shouldRetainCoreOperationFiles() && !pathForOperationFolder().empty()) {
    removeEngineRunFolder(text::standardizePath(pathForOperationFolder()));
  }
  if (std::shared_ptr<WifiSmallFileTransfer> transfer = webdavTransferManager()) {
    const std::string staging = transfer->vuroZedazaTempDestination();
    // Removes the folder above the staging folder: for "/t/run7/in" that is "/t/run7". Unlike the
    // operation folder, it goes even when core operation files are retained.
    if (!staging.empty()) removeEngineRunFolder(text::deletingLastPathComponent(text::standardizePath(staging)));
  }
  // The counts are corrected and the permission log is written before the controller is told, so
  // its completion notice comes after the final figures.
  adjustConsideredFilesCount();
  updateFileStatsWithMissingFilesCount();
  writeErrorLogsForPermissionDeniedFolders();
  updateControllerWithOperationCompletion();
}

void NuberoEnumerateBackupManager::cancelOperation() {
  // The state changes before anything is stopped, so notices arriving during the stop already find
  // isStopped() true and are dropped.
  operationData()->setOperationCurrentState(OpData::kCancelled);
  stopOperation();
  if (std::shared_ptr<WifiSmallFileTransfer> transfer = webdavTransferManager()) transfer->stopTransferOperation();
  updateDBThumbnailCompletionWithStatus(false);
}

// Stops the run as cancelOperation() does, but as failed and with a reason. The thumbnail database
// is not updated here; completeOperation() reports it as not completed.
void NuberoEnumerateBackupManager::localBackupDestinationEjectedDuringBackup() {
  // The description is in place before the state change that lets the run end.
  NuberoOperationErrorDataModel error = errorDataModel();
  error.setErrorDescription(kDestinationEjected);
  setErrorDataModel(error);
  writeTraceWithString(kDestinationEjected, true);
  operationData()->setOperationCurrentState(OpData::kFailed);
  stopOperation();
  if (std::shared_ptr<WifiSmallFileTransfer> transfer = webdavTransferManager()) transfer->stopTransferOperation();
}

// Called right before each engine start in this class, both for a new list and for the small-file
// list started at the end.
void NuberoEnumerateBackupManager::writeOfflineLoginCheckFiles() { createTempFileForOfflineLogin(); }

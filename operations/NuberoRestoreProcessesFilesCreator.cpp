/*
 * Turns the items chosen for a restore into the list files that the engine reads. The chosen set
 * has to be loaded before the start, which writes online single files at once and then searches
 * the folders one after another; a local restore searches for its single files too. Search
 * callbacks are handled in order on one queue, where found paths gather in a shared buffer and
 * leave it in batches that are split into lists. A finished search starts the next one, and the
 * last one, a failure or a stop leads to the final report, which the delegate gets once.
 */
#include "operations/NuberoRestoreProcessesFilesCreator.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/NuberoOperationErrorTables.h"
#include "foundation/utility/HVUtility.h"
#include "operations/OperationPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;

namespace {

// The limit includes the head line, so a full list carries 999 items. The label line of an rsync
// list comes on top of that.
constexpr std::size_t kListLines = 1000;
// Checked after a whole delivery has been added, so a batch can be larger: 1500 waiting paths and
// 800 new ones leave together as 2300.
constexpr std::size_t kPendingFlush = 2000;

// Sizes arrive as text or as numbers. Text is read as decimal digits and gives 0 if it starts with
// none; a negative number counts as 0, so that it cannot wrap into a huge unsigned total.
std::uint64_t sizeOf(const Value& v) {
  if (v.isString()) return std::strtoull(v.asString().c_str(), nullptr, 10);
  const std::int64_t n = v.asInt();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Makes //a/b and a/b both into /a/b; an empty path becomes a single slash. Slashes further inside
// are left as they are.
std::string oneLeadingSlash(const std::string& p) {
  std::size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  return "/" + p.substr(i);
}

}  // namespace

NuberoRestoreProcessesFilesCreator::NuberoRestoreProcessesFilesCreator() = default;

// Queued blocks use this object, so they have to run before its members go. The base version of
// the stop is named on purpose: the one in this class would queue another totals report.
NuberoRestoreProcessesFilesCreator::~NuberoRestoreProcessesFilesCreator() {
  EngineInputFilesCreator::stopProcessFileCreation();
  if (searchController_) searchController_->cancelSearch();
  queue_.sync([] {});
  searchController_.reset();  // joins the search's threads
  // The search threads can queue further callbacks until they are joined, so the queue is drained
  // a second time.
  queue_.sync([] {});
}

// The local case is tested first and wins over the detailed type. Type 3 on neither server type 1
// nor a trash restore keeps the default key.
std::string NuberoRestoreProcessesFilesCreator::getRestoreSetSizeFilePath() const {
  const int detailed = op_->operationDetailedType();
  std::string key = "RestoreSetSizePath";
  if (isLocalRestore()) key = "LocalRestoreSetSizePath";
  else if (detailed == 3 && (op_->serverType() == 1 || op_->trashRestoreType() == 1)) key = "RestoreSetSizePathTS";
  else if (detailed == 5) key = "RestoresetSizePathSnapShot";
  return pathForKey(key, profileName(), userName());
}

// Types 6 and 7 cover both a single file's version and a folder's version. Type 1 in the version
// model marks the single file, which needs no search.
bool NuberoRestoreProcessesFilesCreator::isFileVersionRestore() const {
  const int detailed = op_->operationDetailedType();
  return (detailed == 6 || detailed == 7) && op_->versionModel().versionRestoreType() == 1;
}

// Pads the number to three digits: 7 gives _HVVER007, 42 gives _HVVER042 and 123 gives _HVVER123.
std::string NuberoRestoreProcessesFilesCreator::versionSuffix(std::int64_t v) {
  return (v < 10 ? "_HVVER00" : v < 100 ? "_HVVER0" : "_HVVER") + std::to_string(v);
}

// The suffix counts back from the current version. With version 9 requested, a file now at 12 gets
// _HVVER003, while a file at 9 or below is taken under its plain name. A distance of 30 or more
// gives no item: requested 5, current 40 is 35 back. A request below 1 takes the plain name too.
std::optional<std::string> NuberoRestoreProcessesFilesCreator::folderVersionItem(const std::string& plain,
                                                                                  std::int64_t current) const {
  const std::int64_t d = current - versionForRestore_;
  if (versionForRestore_ >= 1 && d >= 30) return std::nullopt;  // older than the server keeps
  if (versionForRestore_ >= 1 && d >= 1) return plain + versionSuffix(d);
  return plain;
}

// Sorting brings neighbours together, and a group closes when the parent changes. A parent can
// still appear twice: /a/b.txt, /a/c/x and /a/d.txt give the groups /a, /a/c and /a again. Callers
// must therefore treat the result as a sequence, not as a map.
Value NuberoRestoreProcessesFilesCreator::getParentFolderFileDictWithFileArray(std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  Value groups = Value::array();
  if (files.empty()) return groups;
  std::string parent = text::deletingLastPathComponent(files.front());
  Value names = Value::array();
  for (const std::string& f : files) {
    const std::string p = text::deletingLastPathComponent(f);
    if (p != parent) {
      if (!names.asArray().empty()) groups.push_back(Value::dictionary({{parent, names}}));
      parent = p;
      names = Value::array();
    }
    names.push_back(text::lastPathComponent(f));
  }
  // The last group has no following path to close it.
  if (!names.asArray().empty()) groups.push_back(Value::dictionary({{parent, names}}));
  return groups;
}

void NuberoRestoreProcessesFilesCreator::setRestorSetWithFetchedDetailsOrFiles(const Value&,
                                                                               const std::optional<Value>& list) {
  // The set file is read only when no list is passed at all. A list that is present but not an
  // array counts as an empty set.
  Value entries = list && list->isArray() ? *list : Value::array();
  if (!list) {
    std::optional<Value> read = platform::plist::readFile(getRestoreSetSizeFilePath());
    if (read && read->isArray()) entries = *read;
  }
  Value taken = Value::array();
  const std::string serverRoot = user_ ? user_->serverRoot() : std::string();
  for (Value e : entries.asArray()) {
    if (!e.isDictionary()) continue;
    std::string name = e["FileName"].asString();
    // Here a local restore needs names below the account's server root. A name that already starts
    // with it stays, / becomes the root itself, and others are put below it. The changed name goes
    // back into the entry, because the later steps read it from there.
    if (isLocalRestore() && op_->serverType() == 1 && !text::startsWith(name, serverRoot)) {
      name = name == "/" ? serverRoot : text::format("%@/%@", {serverRoot, name});
      e.set("FileName", name);
    }
    if (restoreDetailedType() == 5 && e.contains("fileVersion")) {
      e.set("FileName", text::format("%@_HVVER00%@", {name, e["fileVersion"].toString()}));
    }
    taken.push_back(e);
  }
  std::vector<std::string> names;
  for (const Value& e : taken.asArray()) names.push_back(e["FileName"].asString());
  // Recorded for a file version restore as well, which leaves right after this: its single item
  // comes from the version model.
  op_->setOperationSet(names);
  if (isFileVersionRestore()) return;
  std::vector<std::string> files;
  for (const Value& e : taken.asArray()) {
    // Only the exact type Folder makes a folder; an entry with another type or none is treated as
    // a file.
    if (e["FileType"].asString() == "Folder") {
      folderRestoreSet_.push_back(e["FileName"].asString());
    } else {
      files.push_back(e["FileName"].asString());
      totalFilesConsidered += 1;
      totalFileSizeConsidered += sizeOf(e["fileSize"]);
    }
  }
  // Local files are searched for in groups and counted in parseLocal when they are found. Keeping
  // the counts made above would count each of them twice.
  if (isLocalRestore()) {
    fileGroups_ = getParentFolderFileDictWithFileArray(files);
    totalFilesConsidered = 0;
    totalFileSizeConsidered = 0;
  } else {
    fileRestoreSet_ = std::move(files);
  }
}

// ---- reports ------------------------------------------------------------------------------

void NuberoRestoreProcessesFilesCreator::complete(const Value& details) {
  // Final reports can come from the caller's thread and from the queue. The atomic exchange lets
  // the first one through and drops the rest; reportError uses the same flag, so a run ends in one
  // of the two ways, not both.
  if (completed_.exchange(true)) return;
  if (NuberoOperationProcessesFilesCreatorProtocol* d = delegate()) d->didCompleteFileListCreationWithDetails(details);
}

void NuberoRestoreProcessesFilesCreator::reportTotals(const std::optional<std::string>& errorString,
                                                      const std::optional<NuberoOperationErrorDataModel>& searchError) {
  Value d = statistics();
  if (errorString) d.set("ErrorString", *errorString);
  if (searchError) d.set("searchErrorData", searchError->toValue());
  complete(d);
}

// An empty result goes through the completion callback with error data inside, not through the
// error callback, so the delegate has to look into the details.
void NuberoRestoreProcessesFilesCreator::reportNoFiles() {
  NuberoOperationErrorDataModel e;
  e.setErrorDescription(kNoFiles);
  complete(Value::dictionary({{"errorData", e.toValue()}}));
}

// Uses the same delegate callback as the per-file reports, but takes the completion flag first,
// because this error ends the run.
void NuberoRestoreProcessesFilesCreator::reportError(const NuberoOperationErrorDataModel& record) {
  if (completed_.exchange(true)) return;
  if (NuberoOperationProcessesFilesCreatorProtocol* d = delegate())
    d->didEncounterFileErrorFileListCreationWithDetails(Value::dictionary({{"errorData", record.toValue()}}));
}

void NuberoRestoreProcessesFilesCreator::didStart() {
  NuberoOperationProcessesFilesCreatorProtocol* d = delegate();
  // The delegate may leave this callback out. In an online restore it can come twice, once for the
  // single files and once for the first folder search.
  if (d && d->implementsDidStartEngineFileCreation()) d->didStartEngineFileCreation();
}

// ---- start --------------------------------------------------------------------------------

void NuberoRestoreProcessesFilesCreator::startProcessFileCreation() {
  writeTraceWithString("Start process file creation for Restore Process", true);
  // This path returns before a search controller exists, so code shared with it must allow for a
  // null searchController_.
  if (isFileVersionRestore()) {
    createEngineInputFileForFileVersionRestore();
    return;
  }
  isSearchRunning_ = false;
  // The index is raised before it is used, so starting at -1 makes folder 0 the first.
  currentFolderRestoreSetIndex_ = -1;
  initializeSearchController();
  if (isLocalRestore()) {
    // A local restore runs on the queue from its first step. An online one writes its single files
    // on the caller's thread and queues only the folder search.
    queue_.async([this] { startSearchForLocalRestore(); });
  } else {
    startOnlineRestoreForFilesAndSearchForFilteredFolders();
  }
}

void NuberoRestoreProcessesFilesCreator::createEngineInputFileForFileVersionRestore() {
  const NuberoVersionRestoreModel& v = op_->versionModel();
  totalFilesConsidered += 1;
  totalFileSizeConsidered = static_cast<std::uint64_t>(static_cast<double>(totalFileSizeConsidered) + v.mSizeinBytes());
  // The list is the single name with its suffix and has no head line: /a/x.txt at version 7
  // becomes /a/x.txt_HVVER007. The count numbers the list and moves on only after a successful
  // write. Totals are reported either way, also when the name cannot be carried.
  if (engineCanCarry(v.fileName()) && writeFileForEngineWithFileList({v.fileName() + versionSuffix(v.version())}, processFilesCreatedCount, "File")) {
    processFilesCreatedCount += 1;
  }
  reportTotals();
}

void NuberoRestoreProcessesFilesCreator::initializeSearchController() {
  // Takes the account, program path, proxy, folder and timings as they stand now, so these must be
  // set before the start.
  searchController_ = std::make_unique<NuberoRestoreSearchController>(user_);
  NuberoRestoreSearchController& c = *searchController_;
  c.setDelegate(this);
  if (isRsync()) c.setIsQarn(false);
  c.setExecutorPath(cluPath_);
  c.setProxyDetails(proxyArgument_);
  c.setUserFolder(userFolder_);
  c.setDestinationDrive(op_->localBackupDrivePath());
  c.setTimings(searchTimings_);
  c.setSearchKey("/");
  const int detailed = restoreDetailedType();
  // A single file's version has already gone its own way by now, so types 6 and 7 mean a folder
  // version here.
  if (detailed == 6 || detailed == 7) {
    c.setIsFolderVersionRestore(true);
    c.setFolderVersion(versionForRestore_);
  }
  c.setMIsLocalSearch(isLocalRestore());
  c.setOpType(isLocalRestore() ? 1 : 0);
}

void NuberoRestoreProcessesFilesCreator::startOnlineRestoreForFilesAndSearchForFilteredFolders() {
  if (shouldStopProcessFilesCreation()) {
    reportTotals();
    return;
  }
  writeTraceWithString("Start Online Restore for files and search for Filtered folders", true);
  if (!fileRestoreSet_.empty()) {
    didStart();
    std::vector<std::string> list;
    {
      std::lock_guard lock(mLockforSearchedFile);
      // The marker as first entry tells the splitting code that these are full chosen paths and
      // not results from a searched folder. The set is moved out under the lock, and the files are
      // written after it is released.
      list.push_back(kMarker);
      list.insert(list.end(), fileRestoreSet_.begin(), fileRestoreSet_.end());
      fileRestoreSet_.clear();
    }
    splitFileListWithFilesArray(std::move(list));
  }
  // With folders to search, the final report is left to the search callbacks; reporting here would
  // end the run too early.
  if (!folderRestoreSet_.empty()) {
    queue_.async([this] { startNextFolderSearch(); });
    return;
  }
  if (totalFilesConsidered > 0) reportTotals();
  else reportNoFiles();
}

void NuberoRestoreProcessesFilesCreator::startNextFolderSearch() {
  if (shouldStopProcessFilesCreation()) {
    if (totalFilesConsidered > 0) reportTotals();
    else reportNoFiles();
    return;
  }
  currentFolderRestoreSetIndex_ += 1;
  // This method starts the first folder only; startNextSearch takes over from the finish callback.
  // The running flag keeps a second call from starting another search beside it.
  if (currentFolderRestoreSetIndex_ < static_cast<std::int64_t>(folderRestoreSet_.size()) && !isSearchRunning_) {
    didStart();
    isSearchRunning_ = true;
    currentPathForSearch_ = folderRestoreSet_[static_cast<std::size_t>(currentFolderRestoreSetIndex_)];
    setSearchObjectForRestoreWithPath(currentPathForSearch_ + "/", "");
    // Taken before the search starts, so that the finish callback can tell whether this folder
    // yielded anything.
    fileCountAtSearchStart_ = searchController_->FileCount();
    searchController_->startSearchWithProcessLib();
  }
}

void NuberoRestoreProcessesFilesCreator::startSearchForLocalRestore() {
  writeTraceWithString("Start search for Local Restore", true);
  fileCountAtSearchStart_ = searchController_->FileCount();
  const auto& groups = fileGroups_.asArray();
  // File groups come before folders. Only the first search is started here; the rest follow one by
  // one as each finishes.
  if (!groups.empty()) {
    currentFileRestoreSetIndex_ += 1;
    if (currentFileRestoreSetIndex_ < static_cast<std::int64_t>(groups.size()) && !isSearchRunning_) {
      didStart();
      isSearchRunning_ = true;
      const Value& group = groups[static_cast<std::size_t>(currentFileRestoreSetIndex_)];
      // Operation type 2 goes with a search for given files, and has to be set back to 1 before a
      // folder search.
      searchController_->setOpType(2);
      setSearchObjectForRestoreWithPath(group.toString(), "");
      searchController_->startSearchForFiles(group);
    }
    return;
  }
  if (!folderRestoreSet_.empty()) {
    currentFolderRestoreSetIndex_ += 1;
    if (currentFolderRestoreSetIndex_ < static_cast<std::int64_t>(folderRestoreSet_.size()) && !isSearchRunning_) {
      didStart();
      isSearchRunning_ = true;
      setSearchObjectForRestoreWithPath("/" + folderRestoreSet_[static_cast<std::size_t>(currentFolderRestoreSetIndex_)], "/");
      searchController_->startLocalSearch();
    }
    return;
  }
  reportNoFiles();
}

void NuberoRestoreProcessesFilesCreator::setSearchObjectForRestoreWithPath(const std::string& path, const std::string& key) {
  writeTraceWithString(text::format("Restore With Path %@ | searchKey: %@", {path, key}), true);
  // For rsync the path is split into a label and the rest. The search gets the rest as the parent
  // folder and both joined again as its root.
  if (isRsync()) {
    auto [label, rest] = HVUtility::parentFolderAndFilePath(path);
    searchController_->setParentFolderPath(rest);
    searchController_->setPathRoot(text::format("%@/%@", {label, rest}));
  } else {
    searchController_->setPathRoot(path);
  }
  searchController_->setSearchKey(key);
}

// ---- search callbacks (each handled on the creator's queue, in order) ---------------------

void NuberoRestoreProcessesFilesCreator::searchDidReceiveData(std::vector<Value> records,
                                                              NuberoRestoreSearchController&) {
  // Moved onto the queue: a search of a large tree hands over tens of thousands of records.
  auto held = std::make_shared<const std::vector<Value>>(std::move(records));
  queue_.async([this, held] {
    const std::vector<Value>& records = *held;
    // Data that arrives after a stop is dropped before it is parsed, so it does not enter the
    // totals.
    if (shouldStopProcessFilesCreation()) return;
    std::vector<std::string> lines = isLocalRestore() ? parseLocal(records) : parseOnline(records);
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mLockforSearchedFile);
      searchedFilePath.insert(searchedFilePath.end(), lines.begin(), lines.end());
      // The swap empties the shared buffer under the lock, and the slow writing of files happens
      // after the lock is released.
      if (searchedFilePath.size() >= kPendingFlush) batch.swap(searchedFilePath);
    }
    if (!batch.empty()) splitFileListWithFilesArray(std::move(batch));
  });
}

// Leaves the completion flag alone: the run goes on, and this can be called for many items.
void NuberoRestoreProcessesFilesCreator::reportNotRestored(const std::string& name, const std::string& reason) {
  NuberoOperationErrorDataModel e;
  e.FailureType = NuberoOperationErrorDataModel::kPerFile;
  e.errorFileName = name;
  e.setErrorDescription(NuberoOperationErrorTables::errorLogLine(name, reason));
  if (NuberoOperationProcessesFilesCreatorProtocol* d = delegate())
    d->didEncounterFileErrorFileListCreationWithDetails(Value::dictionary({{"errorData", e.toValue()}}));
}

// Reports the name itself when it returns false, so it should be asked once per item and the
// caller only has to skip it.
bool NuberoRestoreProcessesFilesCreator::engineCanCarry(const std::string& name) {
  // The engine's lists hold one item a line: a name with a line feed cannot be one item.
  if (name.find('\n') == std::string::npos) return true;
  reportNotRestored(name, "Reason : File / Folder contains unsupported characters.");
  return false;
}

std::vector<std::string> NuberoRestoreProcessesFilesCreator::parseOnline(const std::vector<Value>& records) {
  std::vector<std::string> out;
  const int detailed = restoreDetailedType();
  const bool folderVersion = detailed == 6 || detailed == 7;
  for (const Value& r : records) {
    const std::string name = r["FileName"].asString();
    // A trailing slash marks a folder. The lists carry files, so folders are neither listed nor
    // counted.
    if (text::endsWith(name, "/")) continue;
    std::optional<std::string> item = name;
    if (folderVersion) item = folderVersionItem(name, std::strtoll(r["VersionInfo"].toString().c_str(), nullptr, 10));
    // Too old a version is reported and left out of the totals, so that the totals cover what was
    // passed on.
    if (!item) {
      reportNotRestored(name, "Reason: The requested version is older than the versions kept on the server.");
      continue;
    }
    out.push_back(*item);
    totalFilesConsidered += 1;
    totalFileSizeConsidered += sizeOf(r["FileSize"]);
  }
  return out;
}

std::vector<std::string> NuberoRestoreProcessesFilesCreator::parseLocal(const std::vector<Value>& records) {
  std::vector<std::string> out;
  const int detailed = restoreDetailedType();
  const bool version = detailed == 6 || detailed == 7;
  for (const Value& r : records) {
    if (text::endsWith(r["FileName"].asString(), "/")) continue;
    const std::string folderID = r["folderID"].toString(), enc = r["encFilename"].asString();
    std::optional<std::string> item;
    if (version) {
      // On the disk an item is addressed by its folder number and stored name. With computer Mac,
      // folder 17 and stored name ab, an ordinary item is Mac/17/ab, while a version starts at the
      // folder, as in /17/ab_HVVER003.
      item = folderVersionItem(text::format("/%@/%@", {folderID, enc}), std::strtoll(r["VersionInfo"].toString().c_str(), nullptr, 10));
      if (!item) {
        // The report uses the readable name, since the stored one would mean nothing to the user.
        reportNotRestored(r["FileName"].asString(), "Reason: The requested version is older than the versions kept on the disk.");
        continue;
      }
    } else {
      item = text::format("%@/%@/%@", {r["mpcName"].asString(), folderID, enc});
    }
    out.push_back(*item);
    totalFilesConsidered += 1;
    totalFileSizeConsidered += sizeOf(r["FileSize"]);
  }
  return out;
}

// Writes what is still below the batch limit. It has to run before the next online search starts,
// because the splitting code cuts paths by the folder currently searched.
void NuberoRestoreProcessesFilesCreator::flushFound() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mLockforSearchedFile);
    batch.swap(searchedFilePath);
  }
  if (!batch.empty()) splitFileListWithFilesArray(std::move(batch));
}

// Returns false when nothing is left to search, and the caller then makes the final report.
bool NuberoRestoreProcessesFilesCreator::startNextSearch() {
  NuberoRestoreSearchController& c = *searchController_;
  fileCountAtSearchStart_ = c.FileCount();
  if (!isLocalRestore()) {
    currentFolderRestoreSetIndex_ += 1;
    if (currentFolderRestoreSetIndex_ >= static_cast<std::int64_t>(folderRestoreSet_.size())) return false;
    currentPathForSearch_ = folderRestoreSet_[static_cast<std::size_t>(currentFolderRestoreSetIndex_)];
    setSearchObjectForRestoreWithPath(currentPathForSearch_ + "/", "");
    c.startSearchWithProcessLib();
    return true;
  }
  const auto& groups = fileGroups_.asArray();
  // Once past the last group the index keeps growing, so later calls fall through to the folders.
  currentFileRestoreSetIndex_ += 1;
  if (currentFileRestoreSetIndex_ < static_cast<std::int64_t>(groups.size())) {
    const Value& group = groups[static_cast<std::size_t>(currentFileRestoreSetIndex_)];
    c.setOpType(2);
    c.setPathRoot(group.toString());
    c.startSearchForFiles(group);
    return true;
  }
  currentFolderRestoreSetIndex_ += 1;
  if (currentFolderRestoreSetIndex_ < static_cast<std::int64_t>(folderRestoreSet_.size())) {
    // Undoes the type 2 that the file groups may have left behind.
    c.setOpType(1);
    setSearchObjectForRestoreWithPath("/" + folderRestoreSet_[static_cast<std::size_t>(currentFolderRestoreSetIndex_)], "");
    c.startLocalSearch();
    return true;
  }
  return false;
}

void NuberoRestoreProcessesFilesCreator::searchDidFinishSuccessfully(NuberoRestoreSearchController& c) {
  // Queued behind the data callbacks delivered earlier, so their paths are already in the buffer
  // when the flush below runs.
  queue_.async([this, &c] {
    if (!shouldStopProcessFilesCreation()) {
      writeTraceWithString("Search did finish successfully", true);
      const int detailed = restoreDetailedType();
      // Counted per folder: a folder that yields nothing is reported whatever others found.
      if (c.FileCount() == fileCountAtSearchStart_ && detailed != 6 && detailed != 7) {
        NuberoOperationErrorDataModel e;
        e.FailureType = NuberoOperationErrorDataModel::kPerFile;
        e.setErrorDescription(text::format("Empty Folder encountered: [%@] %@", {upper(HVUtility::getSessionLogTime()), c.rootPath()}));
        if (NuberoOperationProcessesFilesCreatorProtocol* d = delegate())
          d->didEncounterFileErrorFileListCreationWithDetails(Value::dictionary({{"errorData", e.toValue()}}));
      }
      flushFound();
      // As long as another search starts, the run is not over and nothing is reported yet.
      if (startNextSearch()) return;
    }
    if (totalFilesConsidered > 0) {
      reportTotals();
    } else {
      writeTraceWithString("There are no files from search", true);
      reportNoFiles();
    }
    const int detailed = restoreDetailedType();
    if (detailed == 10 || detailed == 11) c.closeFileSearchDBQuery();
  });
}

void NuberoRestoreProcessesFilesCreator::searchDidFailWithError(const std::string& error, NuberoRestoreSearchController&) {
  queue_.async([this, error] {
    if (shouldStopProcessFilesCreation()) {
      // After a stop the failure is not looked into: files already counted give totals with a
      // general error text, none give the report for an empty restore.
      if (totalFilesConsidered > 0) reportTotals(std::string(kUnableToContinue));
      else reportNoFiles();
      return;
    }
    writeTraceWithString(text::format("Search did fail with error with error string %@", {error}), true);
    NuberoOperationErrorDataModel record;
    record.FailureType = NuberoOperationErrorDataModel::kCritical;
    // These three texts are already complete messages and go out unchanged; others are looked up
    // in the error tables.
    if (error == NuberoRestoreSearchController::kDriveMissing || error == NuberoRestoreSearchController::kIndexUnreadable ||
        error == NuberoRestoreSearchController::kNotReached) {
      record.setErrorDescription(error);
    } else if (!error.empty()) {
      NuberoOperationErrorTables::errorDescriptionForSearchFailureErrors(record, error);
      // The lookup is handed the whole record, so the type is set again afterwards to make sure
      // that the failure ends the restore as critical.
      record.FailureType = NuberoOperationErrorDataModel::kCritical;
      // For text the tables do not know, a removed device is told apart from a connection problem
      // by a phrase in the error.
      if (record.errorDescription.empty()) {
        record.setErrorDescription(error.find("device is deleted/removed") != std::string::npos
                                       ? "Reason: Device deleted from account."
                                       : "Reason: Unable to connect to server.");
      }
    } else {
      record.setErrorDescription(std::string("Reason: ") + kUnableToContinue);
    }
    // What was found before the failure is still restored; the restore then ends as failed.
    flushFound();
    // No further search is started after a failure, so folders still waiting are not restored.
    if (totalFilesConsidered > 0) reportTotals(std::string(kUnableToContinue), record);
    else reportError(record);
  });
}

void NuberoRestoreProcessesFilesCreator::searchDidCancel(NuberoRestoreSearchController&) {
  // Reports totals even when they are zero. Paths still waiting in the buffer are not written.
  queue_.async([this] { reportTotals(); });
}

void NuberoRestoreProcessesFilesCreator::stopProcessFileCreation() {
  writeTraceWithString("Stop process file creation for Restore", true);
  NuberoOperationProcessesFilesCreator::stopProcessFileCreation();
  // A running search answers the cancel with a callback of its own, and the final report is made
  // there. If it finishes just before the cancel reaches it, the finish callback sees the stop and
  // reports instead.
  if (searchController_ && searchController_->isRunning()) {
    searchController_->cancelSearch();
    return;
  }
  // No search will call back: the stop itself ends the list creation.
  queue_.async([this] { reportTotals(); });
}

// ---- lists --------------------------------------------------------------------------------

std::string NuberoRestoreProcessesFilesCreator::firstLine(bool relative) const {
  if (relative) return kMarker;
  if (isLocalRestore()) return "//";
  // When the searched folder is itself a snapshot, the head is that folder. Otherwise it is the
  // parent, so that the items below start with the folder's own name: a search of /Mac/b gets the
  // head /Mac.
  if (isRsync() && text::lastPathComponent(currentPathForSearch_).find("BackUp_nightly.") != std::string::npos) {
    return currentPathForSearch_;
  }
  return text::deletingLastPathComponent(currentPathForSearch_);
}

void NuberoRestoreProcessesFilesCreator::splitFileListWithFilesArray(std::vector<std::string> paths) {
  bool relative = false;
  if (!paths.empty() && paths.front() == kMarker) {
    paths.erase(paths.begin());
    relative = true;
  }
  const std::string head = firstLine(relative);
  // Paths go to the two lists in turn. Five paths give one list with the first, third and fifth,
  // and one with the second and fourth, each behind its own head line.
  std::vector<std::string> lists[2] = {{head}, {head}};
  const bool rsync = isRsync();
  std::string label, lastLabel;
  // An rsync list ends with the label of its snapshot, or * if there is none. Afterwards the list
  // starts again with only the head.
  auto write = [&](std::vector<std::string>& list) {
    if (rsync) list.push_back(label.empty() ? "*" : label);
    if (writeFileForEngineWithFileList(list, processFilesCreatedCount, "File")) processFilesCreatedCount += 1;
    list = {head};
  };
  for (std::size_t i = 0; i < paths.size() && !shouldStopProcessFilesCreation(); ++i) {
    // The name was counted when it was collected, so skipping it here does not lower the totals.
    if (!engineCanCarry(paths[i])) continue;
    std::string p = paths[i];
    if (!isLocalRestore() && !rsync && !relative) {
      const std::size_t at = p.find(currentPathForSearch_);
      if (!currentPathForSearch_.empty() && at != std::string::npos) {
        p = text::lastPathComponent(currentPathForSearch_) + "/" + p.erase(at, currentPathForSearch_.size());
      }
    }
    std::string item;
    std::string itemLabel;
    if (p.find("BackUp_nightly.") != std::string::npos) {
      auto [lab, rest] = HVUtility::parentFolderAndFilePath(p);
      itemLabel = lab;
      item = rest;
    } else {
      item = oneLeadingSlash(p);
    }
    bool snapshotChanges = false;
    // A list has room for one label, so chosen rsync files of different snapshots must not share a
    // list. The next path is looked at in advance, and a different snapshot there closes the
    // current lists.
    if (rsync && relative) {
      label = itemLabel;
      const std::string next = i + 1 < paths.size() ? HVUtility::snapshotVersion(paths[i + 1]) : std::string();
      snapshotChanges = next != HVUtility::snapshotVersion(paths[i]);
    } else {
      label.clear();
    }
    lastLabel = label;
    lists[i % 2].push_back(item);
    // Both lists are checked after each path, because a change of snapshot has to write out the
    // one that did not get this item as well.
    for (auto& list : lists) {
      if (list.size() >= kListLines || (snapshotChanges && list.size() >= 2)) write(list);
    }
  }
  // After a stop the partly filled lists are dropped rather than written.
  if (shouldStopProcessFilesCreation()) return;
  label = lastLabel;
  for (auto& list : lists) {
    // A list with only its head has no items and is not worth a file, which is the case for the
    // second list when there was a single path.
    if (list.size() >= 2) write(list);
  }
}

}  // namespace operations

/*
 * Turns the engine's search output into a rebuilt cleanup table. A controller is made from a
 * request's names, claims the rebuild from the database controller, assembles the engine's
 * arguments and starts the runner, whose callbacks then carry the work: output lines become paths,
 * paths become batches, and the engine's end decides between swap and abandon. The flag
 * rebuildBegun_ is taken with an exchange wherever the rebuild is closed, so that only one place
 * finishes or abandons it. Failed starts and finished runs both report through end(), which hands
 * the outcome to the delegate on a thread of its own.
 */
#include "cleanup/ArchiveCleanupDBRecreateController.h"

#include <thread>
#include <unistd.h>

#include "backupset_db/DataBaseController.h"
#include "cleanup/CleanupAccount.h"
#include "engine/DataHandler.h"
#include "engine/EngineSecretFiles.h"
#include "engine/HVSYNCParser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

using platform::text::format;

void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

// Keeps the "fname" value of a search record and ignores the other keys. One record serves all
// lines of a chunk, so a name left over from an earlier line would be inserted a second time.
class FileNameRecord : public DataHandler {
 public:
  std::string fileName;
  void ClearData() override { fileName.clear(); }
  void Data(std::string_view value, std::string_view key) override {
    if (key == "fname") fileName = value;
  }
};

constexpr std::size_t kBatch = 5000;

}  // namespace

// The result must be held by a shared_ptr, as end() calls shared_from_this(). For a dedup account
// MPCName is neither read nor checked, and mpcName_ stays empty.
std::shared_ptr<ArchiveCleanupDBRecreateController> ArchiveCleanupDBRecreateController::initWithDetails(
    const platform::Value& details) {
  std::shared_ptr<ArchiveCleanupDBRecreateController> c(new ArchiveCleanupDBRecreateController);
  c->profileName_ = details["ProfileName"].asString();
  c->userName_ = details["UserName"].asString();
  c->isDedupUser_ = details["isDedup"].toBool();
  if (!c->isDedupUser_) c->mpcName_ = details["MPCName"].asString();
  // Names from the message become folder names and engine arguments.
  if (!platform::text::isSafePathComponent(c->profileName_) || !platform::text::isSafePathComponent(c->userName_) ||
      (!c->isDedupUser_ && !platform::text::isSafePathComponent(c->mpcName_))) {
    daemonTrace("Archive cleanup DB Recreation refused: a name of the request is not a plain name");
    return nullptr;
  }
  return c;
}

// The engine is stopped and its runner dropped before the rebuild is given up, because the
// runner's callbacks write into that rebuild.
ArchiveCleanupDBRecreateController::~ArchiveCleanupDBRecreateController() {
  if (taskEngineOperation_) taskEngineOperation_->stopProcess();
  taskEngineOperation_.reset();
  // Gone before its engine ended: the live table stays, and so may a later rebuild.
  if (rebuildBegun_.exchange(false) && dbcontroller_) dbcontroller_->abandonCleanupDBRebuild();
}

// Only a ".hv" ending is kept behind the suffix; another name gets "_old" at its very end. With
// "x_ac_old.hv" and "x_ac_old_1.hv" present the result is "x_ac_old_2.hv". The name is merely free
// at the moment of the call and is not reserved, so it is asked for right before the swap.
std::string ArchiveCleanupDBRecreateController::oldDatabasePath(const std::string& path) {
  std::string base = path, ext;
  if (platform::text::endsWith(path, ".hv")) {
    base = path.substr(0, path.size() - 3);
    ext = ".hv";
  }
  std::string candidate = base + "_old" + ext;
  for (long n = 1; platform::fileio::exists(candidate); ++n) candidate = base + "_old_" + std::to_string(n) + ext;
  return candidate;
}

bool ArchiveCleanupDBRecreateController::InitializeArchiveCleanupDBRecreation() {
  daemonTrace(format("initialising Archive cleanup DB Recreation for user %@ for profile %@", {userName_, profileName_}));
  CleanupServices& services = CleanupServices::shared();
  const std::string home = platform::hostpaths::homeForUser(profileName_).value_or("");
  if (isDedupUser_) deviceId_ = services.deviceId(userName_);
  // Returns false so that a step can leave with "return fail(...)". The flag is still false when
  // the rebuild was refused or there is no database, so neither a null dbcontroller_ nor another
  // controller's running rebuild is touched.
  auto fail = [this](const std::string& why) {
    daemonTrace(why);
    if (rebuildBegun_.exchange(false)) dbcontroller_->abandonCleanupDBRebuild();
    end(false);
    return false;
  };
  // The rebuild goes into a file of its own; the cleanup database stays live and whole until the
  // end. Taken first: a second request while one runs is refused before it touches the work folder.
  dbcontroller_ = services.dataBase(userName_, profileName_);
  if (!dbcontroller_ || !dbcontroller_->beginCleanupDBRebuild())
    return fail("Archive cleanup DB Recreation cannot start: no database for the account, or it is being rebuilt");
  rebuildBegun_ = true;
  // The work folder lies in the daemon's own folder of the account, not in the user's home.
  const std::string userFolder = cleanupaccount::rootUserFolder(userName_);
  sourceFolder_ = userFolder + "/Operation/RecreateDB/";
  platform::fileio::createDirectories(userFolder + "/Operation", 0700);
  std::string why;
  if (home.empty() || !makeEngineRunFolder(sourceFolder_, &why))
    return fail("Archive cleanup DB Recreation cannot make its work folder: " + why);
  // The inner call fills in the home and puts a literal "%@" back, which the outer call replaces
  // with the user name.
  auto login = platform::plist::readFile(
      format(format(HVLocalizedString("LoginDetailsFilePath"), {home, "%@"}), {userName_}));
  // Without a login file this is an empty value, and the check below ends the start. An empty
  // password does not end it: the engine then just gets no password option.
  const platform::Value details = login.value_or(platform::Value());
  const std::string password = NSStringHalvernExtension::decryptedString(details["EPassword"].asString());
  const std::string server = details["serverName"].asString();
  secrets_ = EngineSecretFiles::create(&why);
  if (!login || server.empty() || !secrets_)
    return fail("Archive cleanup DB Recreation cannot start: no login details or server for the account");
  cleanupPath_ = dbcontroller_->cleanupDBPath();
  std::string user = userName_;
  // Only the server address uses the lower-case name; folders and key lookups keep the name as
  // given. The cast matters because tolower is undefined for negative char values.
  for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  engineArguments_ = {cleanupaccount::executableForKind(isDedupUser_ ? 1 : 0), "--xml-output", "--encode",
                      "--add-progress"};
  if (!password.empty()) engineArguments_.push_back(secrets_->passwordFileOption(password));
  // An account of its own key: the search reads nothing without it. The key goes in a file of
  // the run's secrets folder, never on the command line.
  if (!cleanupaccount::usesDefaultKey(details, userName_)) {
    // The key found for the user comes first, the one in the login details second. With neither,
    // the start fails here, before an engine exists, and the rebuild already begun is abandoned.
    std::string key = HVUtility::privateKeyEncodedStringForUser(userName_).value_or("");
    if (key.empty()) key = NSStringHalvernExtension::decryptedString(details["encpvtkey"].asString());
    const std::string keyOption = key.empty() ? std::string() : secrets_->privateKeyOption(key);
    if (keyOption.empty())
      return fail(format("Archive cleanup DB Recreation cannot start: the private key of the account %@ could not be "
                         "found on this computer", {userName_}));
    engineArguments_.push_back(keyOption);
  }
  engineArguments_.push_back("--temp=" + userFolder + "/Operation");
  engineArguments_.push_back("--chk-cancel=" + sourceFolder_ + "Search_Cancel.txt");
  for (const char* a : {"--search", "--file", "--case"}) engineArguments_.push_back(a);
  if (isDedupUser_) engineArguments_.push_back("--device-id=" + deviceId_);
  engineArguments_.push_back("--port=" + services.qarnServerPort(profileName_));
  engineArguments_.push_back(isDedupUser_ ? user + "@" + server + "::home///"
                                          : user + "@" + server + "::home/" + mpcName_ + "/");

  // Callbacks may come as soon as the process starts, so the members they use are set before this
  // point.
  taskEngineOperation_ = std::make_unique<NBRProcessLib>(this);
  taskEngineOperation_->setArguments(engineArguments_);
  taskEngineOperation_->startProcess();
  return true;
}

// "/PC1/docs/a.txt" splits into "", "PC1", "docs" and "a.txt"; dropping the second piece gives
// "/docs/a.txt". Dedup paths keep their first folder.
std::string ArchiveCleanupDBRecreateController::GetFolderPathToBeInserted(const std::string& serverPath) const {
  if (isDedupUser_) return serverPath;
  std::vector<std::string> parts = platform::text::split(serverPath, "/");
  if (parts.size() > 1) parts.erase(parts.begin() + 1);  // the computer's folder
  return platform::text::join(parts, "/");
}

void ArchiveCleanupDBRecreateController::updateProgress(const std::string& text, NBRProcessLib&) {
  if (failed_) return;
  FileNameRecord record;
  for (const std::string& line : platform::text::split(text, "\n")) {
    if (line.empty()) continue;
    if (HVSYNCParser::ParseLineStr(line, record, HVSYNCParser::kSearch) != HVSYNCParser::kParsed) continue;
    // Folders are reported with a trailing "/" and are left out, as the table takes files.
    if (record.fileName.empty() || platform::text::endsWith(record.fileName, "/")) continue;
    backedupFiles_.push_back(GetFolderPathToBeInserted(record.fileName));
    if (backedupFiles_.size() == kBatch) insertPending();
  }
}

// The list is emptied even when the insert failed, so later batches still start from zero; the
// flag alone keeps the failure. Nothing pending, as after exactly 5,000 files, is no error.
void ArchiveCleanupDBRecreateController::insertPending() {
  if (backedupFiles_.empty() || !dbcontroller_) return;
  if (!dbcontroller_->updateRebuiltCleanupTableWithFilePaths(backedupFiles_, profileName_, "Online"))
    insertFailed_ = true;  // a rebuild missing a batch is never swapped in
  backedupFiles_.clear();
}

// Only the first error is traced and stops the engine. The outcome is not reported here but when
// the engine's end arrives.
void ArchiveCleanupDBRecreateController::getError(const std::string& text, NBRProcessLib& runner) {
  if (failed_.exchange(true)) return;
  daemonTrace(format("Got error for search while recreating Archive cleanup DB = %@", {text}));
  runner.stopProcess();  // its later output and its end add nothing
}

void ArchiveCleanupDBRecreateController::processStartedOfEngine(NBRProcessLib&) {
  daemonTrace("processStartedOfEngine for Archive cleanup DB Recreation");
}

void ArchiveCleanupDBRecreateController::processFinishedOfEngine(NBRProcessLib& runner) {
  bool ok = !failed_ && runner.terminationStatus() == 0;
  // The last, partly filled batch must go in before insertFailed_ is read, since this insert can
  // fail too. With 6,000 files it holds 1,000.
  if (ok) insertPending();
  ok = ok && !insertFailed_;
  if (dbcontroller_ && rebuildBegun_.exchange(false)) {
    // The old table stays under its "_old" name; the rebuilt one, with what was written to the
    // live table meanwhile, takes its place in one rename.
    if (ok) ok = dbcontroller_->finishCleanupDBRebuild(oldDatabasePath(cleanupPath_));
    else dbcontroller_->abandonCleanupDBRebuild();
  }
  // Removed after success and failure alike, and before end(), so the folder is already gone when
  // the delegate hears the outcome.
  platform::fileio::removeAll(sourceFolder_);
  end(ok);
}

void ArchiveCleanupDBRecreateController::end(bool success) {
  if (ended_.exchange(true)) return;
  Completion delegate = delegate_;
  // Keeps the controller alive until the thread is through, even if the delegate drops the last
  // other reference.
  auto self = shared_from_this();
  // The delegate may drop the controller; that must not happen on the runner's own thread.
  std::thread([self, delegate, success] {
    if (delegate) delegate(*self, success);
    std::lock_guard lock(self->doneMutex_);
    // Set after the delegate has returned, so a caller released from waitUntilDone() can rely on
    // the delegate's work being done.
    self->done_ = true;
    self->doneCv_.notify_all();
  }).detach();
}

// Returns at once if the end came earlier. Called from the delegate it would never return, because
// done_ is set only after the delegate comes back.
void ArchiveCleanupDBRecreateController::waitUntilDone() {
  std::unique_lock lock(doneMutex_);
  doneCv_.wait(lock, [this] { return done_; });
}

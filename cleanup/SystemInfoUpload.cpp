/*
 * Builds a small XML summary of an account's last backup and hands it to the shared log uploader.
 * The computer's folder name has to be settled first, since it names the local session folder, the
 * XML file and the target folder on the server. The quota figure comes from the session's count
 * file or else from the local file index. The summary and a list naming it are written before the
 * upload starts.
 */
#include "cleanup/SystemInfoUpload.h"

#include "cleanup/CleanupAccount.h"
#include "cleanup/CleanupPaths.h"
#include "daemon/AccountHelpers.h"
#include "cleanup/ServerDeletionRun.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/NBDatabaseWrapper.h"
#include "logging/OnlineLogController.h"
#include "logging/SharedFileAccess.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

#include <mutex>

namespace {

using platform::text::format;

// Works in one pass and does not rescan its output, so an inserted ampersand is not escaped again:
// a<b&c becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match no case and pass
// unchanged.
std::string escapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string SystemInfoUpload::summaryXml(const std::string& quotaSize, const std::string& lastBackup,
                                         const platform::Value& counts) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" ?> <machinedetails> ";
  xml += "<QuotaSize>" + escapeXml(quotaSize) + "</QuotaSize> ";
  xml += "<LastBackup>" + escapeXml(lastBackup) + "</LastBackup> ";
  // A count that is absent gets no element, so a reader can tell it from zero. With FileCount 12
  // alone the result is <FileCount>12</FileCount>.
  for (const char* key : {"FileCount", "SuccessCount", "FailureCount", "AlreadyPresent"}) {
    if (!counts.contains(key)) continue;
    xml += format("<%@>%@</%@>", {key, std::to_string(counts[key].asInt(0)), key});
  }
  return xml + "</machinedetails>";
}

bool SystemInfoUpload::SystemInfoUpdate(const std::string& user) {
  if (!platform::text::isSafePathComponent(user)) return false;
  CleanupServices& services = CleanupServices::shared();
  const platform::Value details = services.fileIndexDetails(user);
  const std::string password = CleanupServices::shared().accountPassword(user);
  const std::string serverIP = details["Server IP"].asString();
  // The account's own profile, as its index details name it, whoever sits at the console: its
  // home holds the account's login details (key and kind) and the profile's last sign-in.
  const std::string profile = details[fileindex::kProfile].asString();
  // Stays empty when the profile name is unsafe as a path part or unknown; the account's login
  // details are then an empty value and the later lookups in them find nothing.
  std::string home;
  if (platform::text::isSafePathComponent(profile)) {
    const auto homes = services.profiles();
    if (auto it = homes.find(profile); it != homes.end()) home = it->second;
  }
  const platform::Value account =
      home.empty() ? platform::Value()
                   : platform::plist::readFile(platform::text::standardizePath(
                                                   format(HVLocalizedString("LoginDetailsFilePath"), {home, user})),
                                               platform::safefile::kLoginDetailsMaxBytes)
                         .value_or(platform::Value());
  const platform::Value lastLogin = cleanupaccount::lastLoginDetails(home).value_or(platform::Value());
  const bool qarn = platform::fileio::exists(platform::text::standardizePath(
      format(HVLocalizedString("QarnUserDetails"), {lastLogin["NuberoUsername"].asString()})));

  std::string folderName, root = "/";
  if (auto state = platform::plist::readFile(HVLocalizedString("MultiplePCStateFilePath"))) {
    const platform::Value& entry = (*state)[user];
    if (entry["EnableMultipleMacBackupKey"].asString() == "1" && !entry["MultipleMacFolderName"].asString().empty()) {
      folderName = entry["MultipleMacFolderName"].asString();
      root = "/" + folderName;
    }
  }
  std::int64_t count = 0;
  const std::string ldbFolder = format(HVLocalizedString("LDBFolder"), {user});
  double bytes = 0;
  if (platform::fileio::exists(ldbFolder + "/" + user + ".hv")) {
    // Trailing backslashes are cut, but one character is kept; a form made of backslashes alone
    // thus ends as a single one and is passed on as an empty folder.
    std::string form = cleanuppaths::windowsForm(root, false);
    while (form.size() > 1 && form.back() == '\\') form.pop_back();
    bytes = NBDatabaseWrapper().getFolderSize(ldbFolder, form == "\\" ? std::string() : form, &count, user);
  }
  if (folderName.empty()) folderName = AccountHelpers::getRemoteFolderName(HVUtility::currentMachineName());
  // Studio_MAC becomes Studio. The cut comes after the size lookup, which needs the full folder
  // name, and before the safety check, which must see the name used in the paths below.
  if (platform::text::endsWith(folderName, "_MAC")) folderName.resize(folderName.size() - 4);
  if (!platform::text::isSafePathComponent(folderName)) return false;

  const std::string uploadRoot = format("%@/%@/SessionUpload", {HVLocalizedString("ApplicationRootFolderPath"), user});
  const std::string folder = uploadRoot + "/" + folderName + "/";
  // The backup time is required: without it the function returns before it writes anything. The
  // count file is optional, and its absence leaves the counts out of the summary.
  const std::optional<std::string> backupTime = platform::fileio::readFile(folder + "BackupTime.txt", 4096);
  if (!backupTime) return false;
  const platform::Value counts = platform::plist::readFile(folder + "FileCountInfo.plist").value_or(platform::Value());
  const std::string quota = counts.contains("totalSize")
                                ? counts["totalSize"].toString()
                                : HVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(bytes));
  platform::fileio::atomicWrite(folder + folderName + ".xml", summaryXml(quota, *backupTime, counts), 0600);
  // The entry is relative to the session folder, which is passed below as the relative path.
  platform::fileio::atomicWrite(folder + "SystemInfoUpdate.txt", "/" + folderName + ".xml", 0600);

  if (!platform::fileio::exists(HVLocalizedString("MagicFile"))) {
    // The shared uploader's settings are those of one flow at a time.
    std::lock_guard runGuard(ServerDeletionRun::runLock());
    OnlineLogController& shared = OnlineLogController::SharedOnlineLogController();
    const long kind = services.typeOfUser(user);
    // An empty result, as when no key is stored in the login details, leads to the key kept for
    // the user name; isQarn decides which field holds that name.
    std::string key = NSStringHalvernExtension::decryptedString(account["encpvtkey"].asString());
    if (key.empty())
      key = HVUtility::privateKeyEncodedStringForUser(account["isQarn"].toBool() ? account["Username"].asString()
                                                                                      : account["NuberoUsername"].asString())
                .value_or("");
    shared.setUserName(user);
    // The uploader takes its port from the profile's sign-in.
    shared.setProfileName(profile);
    shared.setPassword(password);
    shared.setServerIP(serverIP);
    shared.setNewServerIP(lastLogin["serverIP"].asString());
    shared.setPort("--port=" + services.qarnServerPort(profile));
    shared.setExecuterPath(cleanupaccount::executableForKind(kind));
    shared.setIsQarnUser(qarn);
    shared.setIsDefaultKey(cleanupaccount::usesDefaultKey(lastLogin, user));
    shared.setPrivateKeyPath(key);
    shared.backupSessionFile(platform::Value::dictionary(
        {{OnlineLogControllerBase::kUploadListFileKey, folder + "SystemInfoUpdate.txt"},
         {OnlineLogControllerBase::kUploadServerPathKey, "/backup_restore_logs_do_not_delete/" + folderName},
         {OnlineLogControllerBase::kUploadRelativePathKey, folder}}));
  }
  // Comes after the writes, so that it covers the new files, and also runs when the upload was
  // skipped.
  SharedFileAccess::shareTreeLikeParent(uploadRoot);
  return true;
}

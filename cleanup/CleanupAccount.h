#pragma once
// How the cleanup flows reach the daemon's registry and an account's files: the account kind,
// the backup-set database of a user and profile, the profiles the daemon knows, the mounted disk
// volumes, and the engine and uploader settings read from a profile's last-login details.
//
// The services default to the daemon's registry (UserDS) and the key table's files; the
// composition root sets `profiles`, tests replace what they need. Set before the flows start.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/DeletionSessionLog.h"
#include "cleanup/ServerDeletionRun.h"
#include "foundation/http/URLRequest.h"
#include "platform/Value.h"

class DataBaseController;

struct CleanupServices {
  std::function<long(const std::string& user)> typeOfUser;
  std::function<std::string(const std::string& profile)> qarnServerPort;  // the port number
  std::function<std::shared_ptr<DataBaseController>(const std::string& user, const std::string& profile)> dataBase;
  std::function<std::map<std::string, std::string>()> profiles;  // profile -> home folder
  std::function<std::vector<std::string>()> mountPoints;         // the partition list
  std::function<std::string(const std::string& user)> deviceId;
  // The index user's file-index details (keys "Account Type", "BKPTimestamp", "User Name",
  // "Password", "WebDAVServer", "ISMultiplePCEnabled", "MultiplePCName", ...); null when none.
  std::function<platform::Value(const std::string& user)> fileIndexDetails;
  // The account password of a service user (from the login details of its profile); "" when none.
  std::function<std::string(const std::string& user)> accountPassword;
  // This computer's folder on the server for the account.
  std::function<std::string(const std::string& user)> machineFolder;
  // The console user's home folder ("" when nobody is signed in).
  std::function<std::string()> consoleHome;
  // The daemon controller's synchronous HTTPS request (its proxy credentials): the reply body, or
  // none on a failure; `response`, when given, gets the answer's status.
  std::function<std::optional<std::string>(const URLRequest& request, std::optional<URLResponse>* response)>
      executeAsynchronousRequest;

  static CleanupServices& shared();
  static void resetForTesting();
};

namespace cleanupaccount {

// The last-login details of a home folder; none when missing or unreadable.
std::optional<platform::Value> lastLoginDetails(const std::string& home);
// The engine settings of `user` from the login details of `home` for a run on `profile`.
ServerDeletionRun::EngineAccount engineAccount(const std::string& user, const std::string& profile,
                                               const std::string& home);
// Whose session log is uploaded: the two flows take the uploader's password differently.
enum class UploadFlow { kAutomaticSync, kPeriodicCleanup };
// The uploader settings from the same files; `machineFolder` is the computer's server folder.
// The password: for periodic cleanup the engine-encoded one when the account is a Qarn account
// with its encoded-key marker, else the plain account password of the login details ("" when
// none); for automatic sync the account password the daemon holds for the user.
DeletionSessionLog::Upload uploadAccount(const ServerDeletionRun::EngineAccount& account,
                                         const std::string& machineFolder, UploadFlow flow);
// "%@/%@/Z3G7A7H5C3I6J8Q7VAHR" below the application root folder: the account's encoded-key marker.
bool hasEncodedKeyMarker(const std::string& user);
// The account uses the service's default key: its login details say so ("EncType" "DEFAULT" or
// none) or the daemon's default-key file does.
bool usesDefaultKey(const platform::Value& loginDetails, const std::string& user);
// The user's root folder (key "RootUserFolder").
std::string rootUserFolder(const std::string& user);
// "ExecuterPathDedupQarn" for kinds 1 and 2, else "ExecuterPathQarn".
std::string executableForKind(long kind);
// The settings entry of `user` in the profile's settings file (key "ApplicationUserDefault").
platform::Value userSettings(const std::string& home, const std::string& user);

}  // namespace cleanupaccount

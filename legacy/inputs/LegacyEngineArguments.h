#pragma once
// The engine argument lists of the runner's engine starts, built from plain inputs so that every
// list can be compared whole. The password and the private key never stand in a list: the lists
// name files of the job folder that hold them ("--password-file=", "--pvt-key="). Safe from any thread.

#include <string>
#include <vector>

namespace legacy {

// The restore marker: a first line equal to it restores without relative paths.
inline constexpr const char* kRelativeRestoreMarker = "$$$$$$$$$$$$$$###############";

struct QarnRunInputs {
  std::string executable;       // E
  std::string outFile;          // O: "--o="
  std::string errorFile;        // X: "--e="
  std::string inputFile;        // I: "--files-from="
  std::string workFolder;       // T: "--temp="
  std::string passwordFile;     // "--password-file="
  std::string privateKeyFile;   // K: "--pvt-key="
  std::string portArgument;     // "--port=..."
  std::string bandwidthArgument;  // B: "--bw-file=..."
  std::string proxyArgument;    // Y': "--proxy=..." (bare "--proxy=" without a proxy)
  std::string cancelFile;       // C: "--chk-cancel="
  std::string nickName;         // N: "--nick-name="
  std::string deviceId;         // D: "--device-id="
  std::string destination;      // S
  bool encoded = false;         // the encryption-key marker exists
  bool defaultKey = true;       // the account uses the service's default key
  bool dedupServer = false;     // the account is on a deduplication server
  bool dedupStatusAllows = true;  // checkDedupStatusFromPlist
  // Restores.
  std::string relativeFolder;   // the first line of the piece ("" none)
  std::string source;
  std::string restoreDestination;
  // Local backups.
  std::string portableDestination;  // "--portable-dest=" value
  bool checksumsValid = false;      // validateCheckSums
};

// The Qarn online backup list.
std::vector<std::string> qarnOnlineBackupArguments(const QarnRunInputs& in);
// The Qarn local backup list ("--def-local" once: the second copy of the same element is dropped).
std::vector<std::string> qarnLocalBackupArguments(const QarnRunInputs& in);
// The Qarn restore list, with the relative flag chosen from the piece's first line.
std::vector<std::string> qarnRestoreArguments(const QarnRunInputs& in);
// "--relative" and the folder, or "--no-relative" and "/" for the marker; "/" for none.
std::pair<std::string, std::string> relativeFlagAndFolder(const std::string& firstLine);

struct RsyncRunInputs {
  std::string executable;
  std::string inputFile;
  std::string errorFile;
  std::string cancelFile;
  std::string port;  // the port number text
  std::string source;
  std::string destination;
  std::string passwordFile;  // rsync's own "--password-file=" (never RSYNC_PASSWORD on a line)
};

std::vector<std::string> rsyncBackupArguments(const RsyncRunInputs& in);
std::vector<std::string> rsyncRestoreArguments(const RsyncRunInputs& in);

// A list with every argument that names a secret masked, for the traces.
std::string maskedCommandLine(const std::vector<std::string>& arguments);

}  // namespace legacy

// engine-sim: a stand-in for the service's transfer engine, for tests and development.
// One binary serves the three engine keys of the key table (ExecuterPathQarn,
// ExecuterPathDedupQarn, ExecuterPath). It never listens on a port; it touches only its store
// root, the paths its arguments name and the three files of a size pass. Running it by hand:
//
//   export ENGINE_SIM_STORE=/tmp/store
//   printf '/home/me/a.txt\n' > /tmp/list
//   echo secret > /tmp/pw
//   engine-sim --files-from=/tmp/list --o=/tmp/out --e=/tmp/err --relative --xml-output
//       --password-file=/tmp/pw / --port=443 me@server::home/MyMac     (one command line)
//   engine-sim --search --xml-output --password-file=/tmp/pw me@server::home/MyMac/home/me
//
// Choices on points the engine's command lines, files and output leave open:
// - Server layout: "user@host::module/path" is <store>/<user lower-cased>/[device-<id>/]<module>
//   /<path>; the host is ignored (a rerun that swaps the name for the address reaches the same
//   data); the device folder is used when "--device-id=" is given; a dedup backup to the module's
//   top ("user@host::home") goes below the "--nick-name=" folder, which the device remembers for
//   the link runs and dedup checks that name no computer folder. Only "home" and "halvern".
//   A "--thumbnail" upload (an image's renditions, "<image>_THINT" ...) is kept apart, in
//   <store>/<user>/[device-<id>/]thumbnails/<module>/<path>: listings and restores never show
//   it, a search record's "thumb" is "1" while a rendition of the file is kept, and a deletion
//   that names a rendition removes it from there.
// - Remote paths: repeated "/" collapse; ".." is refused. Restore items are read at
//   <source>/<item> and written at <restore location>/<item>, or at its last name with
//   "--no-relative". "_HVVER<nnn>" at the end of an item names absolute version nnn (1 = oldest).
// - Credentials: "--password-file=" and "--pvt-key=" must name readable files (never the secret
//   itself); when the account folder holds "password" / "pvtkey", the contents must match
//   ("@ERROR: password mismatch" / "@ERROR: encryption verification failed", exit 5). A file
//   "account-error" in the account folder is written to the error channel and the run fails,
//   for critical phrases. RSYNC_PASSWORD is left to rsync.
// - Channels: output goes to the "--o=" file, else standard output; error text to the "--e="
//   file (or "--errlog-from="), else standard error. Attribute lines with "--xml-output",
//   column lines otherwise (numbers right-aligned in 15 characters).
// - Transfers: a file whose stored content has the same checksum is "FILE IN SYNC"; a new one
//   "FULL"; a changed one "INCREMENTAL" (the old content becomes a version). Online backup file
//   names lose their leading "/" ("--portable" runs keep it). Local destinations
//   ("--portable-dest=") hold <dest>/<folder_id>/<enc_name> (+ "_.chk"), enc_name being the MD5
//   of the file name (mapped back in ".names") and folder_id the seek id of its folder, whose
//   path is kept in ".folder"; earlier contents stay beside it as <enc_name>.v<n> (1 = oldest),
//   "--no-versions" or not: the daemon passes it on every local backup and restore and still
//   restores older versions from the drive. A local-destination run that writes to standard
//   output (an upload through the command runner) starts with the line "connection
//   established", which its reader passes over.
//   A local restore item "[<mpc>/]<folder_id>/<enc_name>" is read below <dest>, its computer's
//   folder or, without one, any computer's folder there. Failed links are also named in the
//   error file.
// - Snapshot searches ("--snap-shot2") give per file the latest version whose modification time
//   lies between "--snapshot-sdate=" and "--snapshot-edate=" (whole seconds since 1970, or
//   "YYYY/MM/DD[ HH:MM:SS]" UTC; a day alone reaches to its end); files without one are left out.
// - Checksums are MD5 (hex); seek ids a stable 47-bit hash of the server path; the sync-check
//   index is a per-device change journal; "last_recreate_time" is when it began.
// - Steering: "--chk-cancel=" holding "3" stops the run (anything else goes on), exit 0, no
//   partial file left; "--bw-file=" "-1" pauses until it changes, a percentage below 100 paces
//   the copy to that share of $ENGINE_SIM_FULL_RATE (bytes/s, 16 MiB/s when unset); 100 is
//   unpaced unless $ENGINE_SIM_FULL_RATE is set.
// - Exit status: 0 when the run got through its list (per-file failures are error lines) or was
//   cancelled; 1 when a failure ended it (network, quota, no space); 2 usage; 5 credentials.
// - "--folder-size" asks for a folder's size (no caller fixes a command line for it).
//   "--mdt-check" answers per item like "--dedup-check": "SUCCESS" when the server holds the path
//   with the item's size and modification time (and checksum unless "NA"), else "FAILURE".
// - rsync-protocol runs (module "halvern", except the engine's own commands) go to rsync. The
//   size pass ("-j" engine one, "-J" engine two) is rsync's dry run: the files it would send new
//   and changed (a carriage return between names) and their bytes go into the files the daemon
//   reads, the key table's InteractiveBackupRequestList, ...Size and ...IncrementList of that
//   engine ("A", "B") for the account (ScheduleBackupRequestList, ... when "--files-from=" names
//   the key table's SchedulerSourceAFilePath / ...BFilePath of the account), or, with
//   "--size-files=<folder>", that folder's
//   ApplicationFilePathInteractiveBackupList<A|B>.txt, ...Size<A|B>.txt and ...IncList<A|B>.txt.
//   rsync ends with the engine (a killed engine moves no more bytes). A login dry run ("-n -vvv") prints rsync's
//   "_exit_cleanup(code=N, ..." line at the start of its line.
//
// Fault injection (environment):
//   ENGINE_SIM_NETWORK_ERROR=1|text   error lines ("\n" separates lines), then exit 1
//                                     (ENGINE_SIM_NETWORK_EXIT_STATUS)
//   ENGINE_SIM_FAULT_AFTER=N          network error or hang after N items instead of at the start
//   ENGINE_SIM_HANG=1|end             hang at the fault point / after all output
//   ENGINE_SIM_HOLD_WHILE=PATH        after all output, wait while PATH exists (a cancel ends the
//   ENGINE_SIM_HOLD_LIST=TEXT         wait), only in runs whose --files-from path holds TEXT
//   ENGINE_SIM_EXIT_STATUS=N          exit status of a run that got through
//   ENGINE_SIM_FAIL_FIRST=N           the first N runs fail with a network error; counted in
//                                     <store>/.faults/<ENGINE_SIM_FAIL_KEY or "default">
//   ENGINE_SIM_FAIL_FIRST_AFTER=N     those first runs fail after N items (search hits included)
//                                     instead of at the start
//   ENGINE_SIM_ERROR_TEXT=text        written to the error channel at the start
//   ENGINE_SIM_SILENT_FAULT=1         injected faults end the run as above but write no error text
//                                     (an engine that dies without a word)
//   ENGINE_SIM_FAULT_ONLY=option      the faults at the start hit only runs given that option
//   ENGINE_SIM_FAULT_STREAM=stderr    injected texts go to standard error even with "--e="
//   ENGINE_SIM_CUT_LAST_LINE=1|end    the last output line stops in its middle / is whole, and
//                                     has no line end
//   ENGINE_SIM_INVALID_UTF8=1         the first output record carries a byte that is not UTF-8
//   ENGINE_SIM_SILENT_ITEM=text       a backup or restore passes over items holding the text
//                                     without a word
//   ENGINE_SIM_SLOW_MS=N              pause before every output line
//   ENGINE_SIM_SPLIT_LINES=1          each line written in two parts, ENGINE_SIM_SPLIT_MS apart
//   ENGINE_SIM_LATE_OUTPUT_MS=N       the output file appears only after N ms
//   ENGINE_SIM_QUOTA=bytes            account quota (10 GiB)
//   ENGINE_SIM_ARGS_LOG=file          each run appends {"argv", "arguments"} there as one JSON line
//                                     (the text to encode and proxy passwords masked)
//   ENGINE_SIM_RUN_LOG=file           each run with a list logs when it began, on what, beside
//                                     which runs, and what it stored; every run, and the rsync
//                                     it starts, its argument vector and environment as /proc
//                                     shows them (SimRunLog.h)
//   ENGINE_SIM_RSYNC_PORT=N           rsync-protocol runs reach rsync's daemon on port N, whatever
//                                     "--port=" they name
//   ENGINE_SIM_STEERING_LOG=file      "paused" is appended there once the run has seen "-1" and
//                                     moves no more bytes until the file changes; "held" once a
//                                     run begins its ENGINE_SIM_HOLD_WHILE wait

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/engine-sim/SimOperations.h"
#include "tools/engine-sim/SimRun.h"
#include "tools/engine-sim/SimRunLog.h"
#include "tools/engine-sim/SimStore.h"
#include "tools/engine-sim/SimSupport.h"

using namespace enginesim;

namespace {

// Secrets that may stand in arguments (a password being encoded, proxy credentials) are masked.
std::vector<std::string> masked(std::vector<std::string> list) {
  for (std::string& a : list) {
    if (startsWith(a, "--string-encode=")) {
      a = "--string-encode=****";
    } else if (startsWith(a, "--proxy=")) {
      std::size_t at = a.rfind('@');
      std::size_t colon = a.find(':');
      if (at != std::string::npos && colon != std::string::npos && colon < at)
        a = a.substr(0, colon + 1) + "****" + a.substr(at);
    }
  }
  return list;
}

void logArguments(const std::vector<std::string>& argv, const Arguments& parsed) {
  std::string path = env("ENGINE_SIM_ARGS_LOG");
  if (path.empty()) return;
  nlohmann::json j = {{"argv", masked(argv)}, {"arguments", masked(parsed.all)}};
  std::string line = j.dump() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string selfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0 ? argv0 : "";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  runlog::process(::getpid());
  std::vector<std::string> raw(argv + 1, argv + argc);
  std::string error;
  std::optional<Arguments> args = parseArguments(raw, &error);
  if (!args) {
    std::string text = "nbqarn error: " + error + "\n";
    (void)::write(2, text.data(), text.size());
    return 2;
  }
  logArguments(raw, *args);
  runlog::start(masked(args->all), args->value("--files-from"));
  Run run(*args);

  int status = 0;
  std::string store;
  store = resolveStoreRoot(selfPath(argv[0]), &error);
  if (store.empty() && needsStore(*args)) {
    run.error(error);
    return 2;
  }
  run.setStoreRoot(store);
  if (run.faultAtStart(&status)) {
    run.finish();
    return status;
  }
  int storeFd = store.empty() ? -1 : ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  status = runCommand(run, storeFd);
  run.finish();
  run.hangIfAsked();
  if (storeFd >= 0) ::close(storeFd);
  if (status == 0) status = static_cast<int>(envNumber("ENGINE_SIM_EXIT_STATUS", 0));
  return status;
}

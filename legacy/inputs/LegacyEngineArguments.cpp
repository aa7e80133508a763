/*
 * Turns a struct of plain inputs into the complete argument vector of one engine start, with one
 * builder per kind of run, and renders such a vector as text for traces. The builders read nothing
 * but their input and share no state, so equal inputs give equal lists. Most options are a prefix
 * glued to a value by opt(), while the port, bandwidth and proxy inputs of the Qarn lists arrive
 * as whole arguments and are inserted as they are.
 */
#include "legacy/inputs/LegacyEngineArguments.h"

#include <algorithm>

#include "platform/Text.h"

namespace legacy {

namespace text = platform::text;

namespace {

std::string opt(const char* prefix, const std::string& value) { return std::string(prefix) + value; }

}  // namespace

// The marker has to match the whole line; other non-empty text counts as a folder, so "/Docs"
// gives {"--relative", "/Docs"}.
std::pair<std::string, std::string> relativeFlagAndFolder(const std::string& firstLine) {
  if (firstLine.empty()) return {"--relative", "/"};
  if (firstLine == kRelativeRestoreMarker) return {"--no-relative", "/"};
  return {"--relative", firstLine};
}

// Conditional elements are pushed between the fixed blocks so that each keeps its place:
// "--encode" before the timeout, the key file before the password file. A bare "--proxy=" stays in
// this list, unlike in the local one.
std::vector<std::string> qarnOnlineBackupArguments(const QarnRunInputs& in) {
  std::vector<std::string> list = {in.executable, opt("--o=", in.outFile), opt("--e=", in.errorFile), "--relative",
                                   "--add-progress", "--xml-output"};
  if (in.encoded) list.push_back("--encode");
  list.insert(list.end(), {"--timeout=900", opt("--temp=", in.workFolder), in.portArgument, in.bandwidthArgument,
                           in.proxyArgument});
  if (!in.defaultKey) list.push_back(opt("--pvt-key=", in.privateKeyFile));
  list.insert(list.end(), {opt("--password-file=", in.passwordFile), opt("--chk-cancel=", in.cancelFile),
                           opt("--files-from=", in.inputFile), "/", in.destination});
  // These options follow the destination. With dedupStatusAllows false only "--seekid" is missing;
  // the nick name and device id are still sent.
  if (in.dedupServer) {
    if (in.dedupStatusAllows) list.push_back("--seekid");
    list.push_back(opt("--nick-name=", in.nickName));
    list.push_back(opt("--device-id=", in.deviceId));
  }
  return list;
}

std::vector<std::string> qarnLocalBackupArguments(const QarnRunInputs& in) {
  const std::string v = in.defaultKey ? "--def-local=1" : "--def-local=0";
  std::vector<std::string> list = {in.executable, opt("--o=", in.outFile), opt("--e=", in.errorFile)};
  // Without valid checksums the element is left out altogether, not sent as 0.
  if (in.checksumsValid) list.push_back(v);
  list.insert(list.end(), {in.bandwidthArgument, in.proxyArgument, "--relative", "--no-versions", "--encode",
                           "--enc-opt", "--add-progress", "--xml-output", "--portable",
                           opt("--portable-dest=", in.portableDestination + "/"), opt("--temp=", in.workFolder),
                           in.portArgument});
  // The service's default key has no key file: its lists name none ("--def-local=1" says which key).
  if (!in.defaultKey) list.push_back(opt("--pvt-key=", in.privateKeyFile));
  list.push_back(opt("--password-file=", in.passwordFile));
  // On a deduplication server this list names no cancel file, whereas the online list names one in
  // either case.
  if (!in.dedupServer) list.push_back(opt("--chk-cancel=", in.cancelFile));
  list.insert(list.end(), {opt("--files-from=", in.inputFile), "/", in.destination});
  // Removes only an element equal to the bare prefix, so "--proxy=h:1" stays.
  std::erase(list, std::string("--proxy="));
  return list;
}

// Of the pair only the flag is used; the paths come from source and restoreDestination.
std::vector<std::string> qarnRestoreArguments(const QarnRunInputs& in) {
  const auto [flag, folder] = relativeFlagAndFolder(in.relativeFolder);
  (void)folder;
  std::vector<std::string> list = {in.executable,
                                   opt("--o=", in.outFile),
                                   opt("--e=", in.errorFile),
                                   flag,
                                   "--type",
                                   "--add-progress",
                                   "--xml-output",
                                   "--encode",
                                   opt("--temp=", in.workFolder),
                                   in.portArgument,
                                   "--timeout=900",
                                   in.proxyArgument};
  if (!in.defaultKey) list.push_back(opt("--pvt-key=", in.privateKeyFile));
  list.insert(list.end(), {opt("--password-file=", in.passwordFile), opt("--chk-cancel=", in.cancelFile),
                           opt("--files-from=", in.inputFile), in.source, in.restoreDestination});
  return list;
}

// cancelFile is not read here; only the restore list passes it on.
std::vector<std::string> rsyncBackupArguments(const RsyncRunInputs& in) {
  std::vector<std::string> list = {in.executable, "--relative", "-z", "--compress", "-v", "-t", "--inplace",
                                   "--bwlimit=32765", "--timeout=900", opt("--port=", in.port),
                                   opt("--errlog-from=", in.errorFile), "--progress", "--block-size=30720"};
  // An empty path drops the option, so rsync never gets one without a file name.
  if (!in.passwordFile.empty()) list.push_back(opt("--password-file=", in.passwordFile));
  list.insert(list.end(), {opt("--files-from=", in.inputFile), "/", in.destination});
  return list;
}

std::vector<std::string> rsyncRestoreArguments(const RsyncRunInputs& in) {
  std::vector<std::string> list = {in.executable, "--compress", "-v", "-t", "--timeout=900", opt("--port=", in.port),
                                   opt("--errlog-from=", in.errorFile), "--progress", "--block-size=30720"};
  if (!in.passwordFile.empty()) list.push_back(opt("--password-file=", in.passwordFile));
  list.insert(list.end(), {opt("--files-from=", in.inputFile), opt("--chk-cancel=", in.cancelFile), in.source,
                           in.destination});
  return list;
}

// A proxy argument holding an "@" is hidden whole, because user name and password can stand before
// that sign; "--proxy=h:1" stays readable. Joining with spaces loses the borders between elements,
// so the result is for reading, not for starting an engine.
std::string maskedCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  for (const std::string& a : arguments) {
    if (text::startsWith(a, "--proxy=") && a.find('@') != std::string::npos) {
      shown.push_back("--proxy=****");
    } else {
      shown.push_back(a);
    }
  }
  return text::join(shown, " ");
}

}  // namespace legacy

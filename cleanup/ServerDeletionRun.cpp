#include "cleanup/ServerDeletionRun.h"

#include <atomic>
#include <memory>

#include "cleanup/DeletionSessionLog.h"
#include "cleanup/CleanupAccount.h"
#include "engine/EngineSecretFiles.h"
#include "engine/HVSYNCParser.h"
#include "engine/NBCommandExcecuter.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/uploads/DeleteHandlerData.h"

namespace {

using platform::text::split;
using platform::text::startsWith;

// The local path of a dedup account's server path: its first folder (the computer's) dropped.
std::string localPathOfServerPath(const std::string& fname) {
  std::vector<std::string> parts = split(fname.empty() ? fname : fname.substr(1), "/");
  if (!parts.empty()) parts.erase(parts.begin());
  return "/" + platform::text::standardizePath(platform::text::join(parts, "/"));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using platform::text::format;

std::string escaped(const std::string& v) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

ServerDeletionRun& ServerDeletionRun::shared() {
  static ServerDeletionRun* run = new ServerDeletionRun;
  return *run;
}

std::mutex& ServerDeletionRun::runLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::vector<std::string> ServerDeletionRun::deleteList(const std::vector<std::string>& paths) {
  static const std::vector<std::string> kImages = {"tif", "tiff", "bmp", "dib", "rle", "gif",
                                                   "jpg", "jpeg", "jpe", "jfif", "png"};
  std::vector<std::string> out = paths;
  for (const std::string& p : paths) {
    if (!HVUtility::isSupportedImageFile(p, &kImages)) continue;
    out.push_back(p + "_THINT");
    out.push_back(p + "_THSML");
  }
  return out;
}

std::vector<std::string> ServerDeletionRun::engineArguments(const EngineAccount& a, const std::string& listFile,
                                                            bool periodic, const std::string& passwordOption,
                                                            const std::string& keyOption) {
  const bool dedup = a.kind == 1 || a.kind == 2;
  std::string user = a.user;
  for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string destination = user + "@" + a.host + (dedup ? "::home/" : "::halvern/");
  std::vector<std::string> args{"--delete-items"};
  auto add = [&](const std::string& s) {
    if (!s.empty()) args.push_back(s);
  };
  if (dedup) {
    args.push_back("--encode");
    args.push_back("--xml-output");
    if (a.encodedKey) add(passwordOption);
    if (!a.defaultKey) add(keyOption);
    args.push_back("--device-id=" + a.deviceId);
    args.push_back("--files-from=" + listFile);
    if (periodic) add(a.proxyOption);
  } else {
    args.push_back("--no-relative");
    if (a.encodedKey) {
      args.push_back("--encode");
      add(passwordOption);
    }
    if (!a.defaultKey) add(keyOption);
    args.push_back("--files-from=" + listFile);
    add(a.proxyOption);
  }
  args.push_back(a.port);
  args.push_back(destination);
  return args;
}

bool ServerDeletionRun::runEngine(const EngineAccount& a, const std::string& listFile, bool periodic,
                                  DeletionSessionLog& log, std::string* errorTextOut) {
  std::string why;
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&why);
  if (!secrets) {
    log.failure("no private folder for the engine's secrets: " + why);
    return false;
  }
  const std::string passwordOption =
      a.encodedPassword.empty() ? std::string() : secrets->passwordFileOption(a.encodedPassword);
  const std::string keyOption = a.defaultKey ? std::string() : secrets->privateKeyOption(a.privateKey);
  NBCommandExcecuter runner;
  runner.setCommandString(a.executable);
  std::vector<std::string> args = engineArguments(a, listFile, periodic, passwordOption, keyOption);
  if (proxyOptionCarriesPassword(a.proxyOption)) {
    // The proxy password must not stand on the command line: the arguments go in a 0600 file.
    const std::string file =
        argumentsFitOnePerLine(args) ? secrets->writeSecret("arguments", platform::text::join(args, "\n")) : "";
    if (file.empty()) {
      log.failure("the engine's argument file could not be written");
      return false;
    }
    args = {"--utf8-cmd=" + file};
  }
  runner.setCommandArguments(args);
  if (!a.serverName.empty() && !a.serverIP.empty()) {
    runner.setQarnServerIP(a.serverName);
    runner.setServerIP(a.serverIP);
  }
  std::string errorText;
  const std::string output = runner.excecuteForDelete(&errorText);
  bool failed = false;
  if (!errorText.empty()) {
    std::vector<std::string> gone;
    ParseDeleteErrorOperation(errorText, gone);
    for (const std::string& p : gone) mDeletedFolders += p + "\n";
    // A path the server no longer has (an image without thumbnails, a file deleted before) is
    // deleted as asked; any other error text fails the run.
    for (const std::string& line : split(errorText, "\n")) {
      if (platform::text::trim(line).empty()) continue;
      std::vector<std::string> one;
      ParseDeleteErrorOperation(line, one);
      if (one.empty()) failed = true;
    }
    if (failed) log.failure(errorText);
  }
  // Also after an error: whatever the server reports deleted must leave the indexes.
  if (!output.empty()) ParseDeleteOperation(output, periodic, a.kind, log);
  if (errorTextOut) *errorTextOut = errorText;
  return !failed;
}

bool ServerDeletionRun::ParseDeleteOperation(const std::optional<std::string>& text, bool periodic, long kind,
                                             DeletionSessionLog& log) {
  if (!text) return false;
  DeleteHandlerData record;
  for (const std::string& line : split(*text, "\n")) {
    if (line.empty()) continue;
    if (HVSYNCParser::ParseLineStr(line, record, HVSYNCParser::kDeletionList) != HVSYNCParser::kParsed) continue;
    if (line.find("deleted") != std::string::npos && line.find("tot_items_deleted") == std::string::npos &&
        record.operationStatus() == "deleted") {
      const std::string name = record.fileName().value_or("");
      mDeletedFolders += name + "\n";
      // The interactive session log; the run's session file gets its lines from the recording step.
      const bool localForm = periodic && (kind == 1 || kind == 2);
      log.logger().logHalvernSession(
          format("Deleted [%@] File: %@", {upper(HVUtility::getSessionLogTime()),
                                           localForm ? localPathOfServerPath(name) : name}),
          true);
      continue;
    }
    if (record.operationStatus() && !record.operationStatus()->empty())
      log.logger().logHalvernSession(*record.operationStatus(), true);
    return false;
  }
  return true;
}

bool ServerDeletionRun::ParseDeleteErrorOperation(const std::optional<std::string>& text,
                                                  std::vector<std::string>& paths) {
  if (!text) return false;
  for (const std::string& line : split(*text, "\n")) {
    if (!startsWith(line, "IOERROR")) continue;
    const std::size_t reason = line.find("Reason:");
    if (reason == std::string::npos) continue;
    if (!startsWith(platform::text::trim(line.substr(reason + 7)), "No such file or directory")) continue;
    const std::string head = line.substr(0, reason);
    const std::size_t open = head.find('['), close = head.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close <= open) continue;
    paths.push_back(head.substr(open + 1, close - open - 1));
  }
  return true;
}

bool ServerDeletionRun::canDeleteFile(const std::string& path) {
  if (path.find(';') != std::string::npos || path.find('=') != std::string::npos) return false;
  for (const char* bad : {"", ".", "..", "./", "././", "./."})
    if (path == bad) return false;
  return true;
}

std::vector<ServerDeletionRun::ScriptRequest> ServerDeletionRun::scriptRequests(
    const std::string& user, const std::string& password, const std::string& server,
    const std::vector<std::string>& paths, bool longVariant, std::size_t limit) {
  const std::string url = "https://" + server +
                          (longVariant ? "/cgi-bin/delete_mac_long_1206.cgi" : "/cgi-bin/delete_mac_1206.cgi");
  const std::string base = "user=" + escaped(user) + "&password=" + escaped(password);
  std::vector<ScriptRequest> out;
  ScriptRequest current{url, base, {}};
  for (const std::string& original : paths) {
    const std::string path = replaceAll(replaceAll(original, "+", "plus_encode_mac"), "&", "and_encode_mac");
    if (!canDeleteFile(path)) continue;
    auto field = [&](const ScriptRequest& r) {
      return "&path" + std::to_string(r.paths.size() + 1) + "=" + escaped(path);
    };
    if (current.paths.size() == 25 || current.body.size() + field(current).size() >= limit) {
      if (!current.paths.empty()) out.push_back(current);
      current = ScriptRequest{url, base, {}};
      if (current.body.size() + field(current).size() >= limit) continue;  // never fits
    }
    current.body += field(current);
    current.paths.push_back(path);
  }
  if (!current.paths.empty()) out.push_back(current);
  return out;
}

void ServerDeletionRun::runScript(const std::vector<ScriptRequest>& requests) {
  for (const ScriptRequest& r : requests) {
    URLRequest request(r.url);
    request.HTTPMethod = "POST";
    request.HTTPBody = r.body;
    request.timeoutInterval = 900;
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.setValue(HVUtility::getUserAgent(), "User-Agent");
    std::optional<std::string> body = CleanupServices::shared().executeAsynchronousRequest(request, nullptr);
    if (body && !body->empty()) mDeletedFolders += *body;
  }
}

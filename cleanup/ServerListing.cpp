#include "cleanup/ServerListing.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cleanup/CleanupAccount.h"
#include "cleanup/CleanupPaths.h"
#include "cleanup/ServerDeletionRun.h"
#include "cleanup/ServerListingParser.h"
#include "engine/DataHandler.h"
#include "engine/HVSYNCParser.h"
#include "engine/NBCommandExcecuter.h"
#include "engine/EngineSecretFiles.h"
#include "engine/StunnelTunnel.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using platform::text::format;

bool copyFile(const std::string& from, const std::string& to) {
  std::optional<std::string> bytes = platform::fileio::readFile(from, std::size_t(1) << 34);
  return bytes && platform::fileio::atomicWrite(to, *bytes, 0600);
}

void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

std::mutex gMutex;
std::condition_variable gCv;
ServerListing::Timings gTimings;
std::set<std::string> gRunning;
std::string gTunnelHost;
std::uint16_t gTunnelPort = 0;
std::string gTunnelCAFile;

ServerListing::Timings timings() {
  std::lock_guard lock(gMutex);
  return gTimings;
}

std::string escaped(const std::string& v) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v);
}

// One request; the body of a complete answer, else none. Every request has a buffer of its own.
std::optional<std::string> send(const std::string& method, const std::string& url, const std::string& body,
                                double timeout) {
  URLRequest request(url);
  request.HTTPMethod = method;
  request.timeoutInterval = timeout;
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  if (method == "POST") {
    request.HTTPBody = body;
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
  }
  std::optional<URLResponse> response;
  std::optional<std::string> reply = CleanupServices::shared().executeAsynchronousRequest(request, &response);
  if (!reply || !response || response->statusCode != 200) return std::nullopt;
  return reply;
}

// One line of the engine's search output.
class SearchLine : public DataHandler {
 public:
  std::string name, size, modified;
  void ClearData() override { name.clear(), size.clear(), modified.clear(); }
  void Data(std::string_view value, std::string_view key) override {
    if (key == "fname") name = value;
    else if (key == "size") size = value;
    else if (key == "mod_time") modified = value;
  }
};

struct Listing {
  std::string user, host, probeHost, webdav, serverIP, password, listingFolder, ldbFolder;
  bool longVariant = false;
  bool qarn = false;
};

void deleteListingFilesFromServer(const Listing& l) {
  send("POST",
       "https://" + l.webdav + (l.longVariant ? "/cgi-bin/delete_mac_long_1206.cgi" : "/cgi-bin/delete_mac_1206.cgi"),
       "user=" + escaped(l.user) + "&password=" + escaped(l.password) + "&path1=filelist_final.ldb&path2=filelist.ldb",
       900);
}

// The listing request, re-sent after connection failures; "Invalid" in the answer marks the
// account invalid.
bool sendListingRequest(const Listing& l, bool* invalid) {
  const ServerListing::Timings t = timings();
  const std::string url = "https://" + l.host +
                          (l.longVariant ? "/cgi-bin/localdb_list_files_server_long.cgi"
                                         : "/cgi-bin/localdb_list_files_server.cgi");
  const std::string body = "user=" + escaped(l.user) + "&passwd=" + escaped(l.password);
  for (int attempt = 0;; ++attempt) {
    if (std::optional<std::string> reply = send("POST", url, body, 7200)) {
      if (platform::text::trim(*reply).find("Invalid") != std::string::npos) *invalid = true;
      return true;
    }
    if (attempt >= t.listingResends) return false;
    daemonTrace(format("Listing Retrying : %ld", {std::to_string(attempt + 1)}));
    std::this_thread::sleep_for(t.resendWait);
  }
}

// The two older web hosts of the service answer under substitute hosts: one for the listing
// request and the final probe, one for the initiation probes (deployment settings
// "ListingLegacyWebHosts", "ListingSubstituteWebDAVHost", "ListingSubstituteApplicationHost").
// The initiation probes also go to the "app" host of a "web" host.
void chooseHosts(Listing& l) {
  l.probeHost = l.host;
  const platform::Value legacy = DeploymentSettings::value("ListingLegacyWebHosts");
  bool isLegacy = false;
  for (const platform::Value& h : legacy.asArray()) isLegacy = isLegacy || (!h.asString().empty() && h.asString() == l.host);
  if (isLegacy) {
    l.probeHost = DeploymentSettings::stringValue("ListingSubstituteApplicationHost").value_or(l.host);
    l.host = DeploymentSettings::stringValue("ListingSubstituteWebDAVHost").value_or(l.host);
  }
  l.probeHost = ServerListing::initiationProbeHost(l.probeHost);
}

bool probe(const Listing& l, int number, bool final = false) {
  if (final) {
    std::optional<std::string> reply = send(
        "GET", format("https://%@/cgi-bin/ldb_file_present.cgi?user=%@&num=2", {l.host, escaped(l.user)}), "", 900);
    return reply && ServerListing::isPresentReply(*reply);
  }
  std::optional<std::string> reply =
      send("GET", format("https://%@/cgi-bin/ldb_file_present.cgi?user=%@&num=%@", {l.probeHost, escaped(l.user),
                                                                                   std::to_string(number)}),
           "", 900);
  return reply && ServerListing::isPresentReply(*reply);
}

// Downloads "filelist_final.ldb" through the listing's own TLS tunnel.
bool downloadLDFUsingRSync(const Listing& l, const std::string& destination) {
  const ServerListing::Timings t = timings();
  const std::string source = format(HVLocalizedString("LDBSource"), {l.user});
  const std::string errorFile = format(HVLocalizedString("LDBError"), {l.user});
  platform::fileio::createDirectories(destination, 0700);
  platform::fileio::atomicWrite(source, "filelist_final.ldb", 0600);
  const std::string pidFile = HVLocalizedString("LDBListingSSLPIDFile");
  const std::string tunnelFolder = platform::text::deletingLastPathComponent(pidFile) + "/ldb-listing-tunnel";
  std::string why;
  if (!makeEngineRunFolder(tunnelFolder, &why)) {
    daemonTrace("Listing download: no tunnel folder: " + why);
    return false;
  }
  StunnelTunnelSettings s;
  s.programPath = HVLocalizedString("STunnelPath");
  s.configurationPath = tunnelFolder + "/stunnel.conf";
  s.pidFilePath = tunnelFolder + "/stunnel.pid";
  s.acceptPort = StunnelTunnel::freeAcceptPort();
  {
    std::lock_guard lock(gMutex);
    s.serverHost = gTunnelHost.empty() ? l.serverIP : gTunnelHost;
    s.caFile = gTunnelCAFile;
    s.serverPort = gTunnelPort ? gTunnelPort
                               : static_cast<std::uint16_t>(std::stoi("0" + HVLocalizedString("STunnelServerPort")));
  }
  s.proxy = StunnelTunnel::proxyFromSettingsFile(HVLocalizedString("ProxySetting"));
  // rsync reads the password from its own root-only file, never from the environment.
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&why);
  const std::string passwordOption = secrets ? secrets->rsyncPasswordFileOption(l.password) : std::string();
  if (passwordOption.empty()) {
    daemonTrace("Listing download: the password file could not be written: " + why);
    return false;
  }
  for (int run = 0; run < t.downloadRuns; ++run) {
    if (run > 0) std::this_thread::sleep_for(t.resendWait);
    StunnelTunnel tunnel(s);
    if (!tunnel.start(&why)) {
      daemonTrace("Listing download: the TLS tunnel did not start: " + why);
      continue;
    }
    platform::ProcessOptions options;
    options.executable = HVLocalizedString("ExecuterPath");
    options.arguments = {"--compress", "-v", "-t", "--timeout=200",
                    "--port=" + std::to_string(s.acceptPort), "--e=" + errorFile, "--progress", "--block-size=30720",
                    "--files-from=" + source,
                    "--chk-cancel=" + HVLocalizedString("LDBRSyncCancelPath"), passwordOption,
                    l.user + "@localhost::halvern", destination};
    options.standardOutput = platform::ProcessOutput::null();
    platform::RunResult result = platform::runProcess(options);
    tunnel.stop();
    if (result.started && result.exitCode == 0) return true;
  }
  return false;
}

// Carries the old index's marks to the listing and puts the listing in the index's place. Only a
// listing that holds rows replaces the index.
bool replaceIndex(const Listing& l, const std::string& user, std::int64_t rows) {
  const std::string listed = l.listingFolder + "/" + user + ".hv";
  if (rows <= 0 || !platform::fileio::exists(listed)) {
    daemonTrace("Listing gave no rows: the online file index stays as it is");
    return false;
  }
  const std::string index = l.ldbFolder + "/" + user + ".hv";
  const std::string temp = l.listingFolder + "/" + user + "_temp.hv";
  // The two listing files are not part of the account.
  NBDatabaseWrapper db;
  if (db.openDatabaseAtPath(l.listingFolder, user + ".hv")) {
    db.performUpdate("DELETE FROM FILE_TABLE WHERE FILEPATH IN (?, ?)", {"\\\\filelist_final.ldb", "\\\\filelist.ldb"});
    db.closeDatabase();
  }
  if (platform::fileio::exists(index)) {
    platform::fileio::removeFile(temp);
    if (copyFile(index, temp)) ServerListing::mergeDatabaseAtPath(temp, listed);
  }
  platform::fileio::createDirectories(l.ldbFolder, 0700);
  const std::string staged = index + ".listing";
  if (!copyFile(listed, staged) || ::rename(staged.c_str(), index.c_str()) != 0) return false;
  FileIndexDetailsFile::forUser(user).setValue(fileindex::kIsListingDone, platform::Value(true));
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  FileIndexDetailsFile::forUser(user).setValue(fileindex::kLoginDate, platform::Value(std::string(buf)));
  return true;
}

// The Qarn road: the engine's search listing of the account root R (the computer's folder when
// the account keeps several computers) is the listing.
bool QarnBasedLDBUpdate(const Listing& l, const std::string& user) {
  std::string root = "/";
  if (auto state = platform::plist::readFile(HVLocalizedString("MultiplePCStateFilePath"))) {
    const platform::Value& entry = (*state)[user];
    if (entry["EnableMultipleMacBackupKey"].toInt() >= 1 && !entry["MultipleMacFolderName"].asString().empty())
      root = "/" + entry["MultipleMacFolderName"].asString() + "/";
  }
  ServerDeletionRun::EngineAccount a =
      cleanupaccount::engineAccount(user, std::string(), CleanupServices::shared().consoleHome());
  if (a.host.empty()) a.host = l.host;
  std::string why;
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&why);
  if (!secrets || a.host.empty()) {
    daemonTrace("Listing of a Qarn account cannot run: " + (secrets ? std::string("no storage server") : why));
    return false;
  }
  std::string lowerUser = user;
  for (char& c : lowerUser) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool dedup = a.kind == 1 || a.kind == 2;
  std::vector<std::string> args{"--xml-output", "--encode", "--search", "--file", "--case"};
  if (!a.encodedPassword.empty()) args.push_back(secrets->passwordFileOption(a.encodedPassword));
  if (!a.defaultKey) args.push_back(secrets->privateKeyOption(a.privateKey));
  if (dedup) args.push_back("--device-id=" + a.deviceId);
  args.push_back(a.port);
  args.push_back(lowerUser + "@" + a.host + (dedup ? "::home" : "::halvern") + root);
  NBCommandExcecuter runner;
  runner.setCommandString(a.executable);
  runner.setCommandArguments(args);
  std::string error;
  const std::string output = runner.excecute(&error);
  if (!error.empty()) {
    daemonTrace("Listing of a Qarn account failed: " + error);
    return false;
  }
  NBDatabaseWrapper listing;
  if (!listing.initializeDatabaseAtPath(l.listingFolder, user, true)) return false;
  SearchLine record;
  std::int64_t rows = 0;
  listing.beginTransaction();
  for (const std::string& line : platform::text::split(output, "\n")) {
    if (line.empty() || HVSYNCParser::ParseLineStr(line, record, HVSYNCParser::kSearch) != HVSYNCParser::kParsed) continue;
    if (record.name.empty() || record.name == "." || platform::text::endsWith(record.name, "/")) continue;
    platform::Array row{cleanuppaths::windowsForm(record.name, false, false), record.modified,
                        std::strtod(record.size.c_str(), nullptr), "NA", "NA", false, "NA", "NA"};
    if (listing.insertRecord(row, false, true)) ++rows;
  }
  listing.commitTransaction();
  listing.unInitializeDatabase();
  return replaceIndex(l, user, rows);
}

}  // namespace

void ServerListing::setTimings(const Timings& t) {
  std::lock_guard lock(gMutex);
  gTimings = t;
}

void ServerListing::setTunnelTargetForTesting(std::string host, std::uint16_t port, std::string caFile) {
  std::lock_guard lock(gMutex);
  gTunnelHost = std::move(host);
  gTunnelPort = port;
  gTunnelCAFile = std::move(caFile);
}

std::string ServerListing::initiationProbeHost(const std::string& host) {
  if (!platform::text::startsWith(host, "web")) return host;
  std::string out;
  for (std::size_t i = 0; i < host.size();) {
    if (host.compare(i, 3, "web") == 0) {
      out += "app";
      i += 3;
    } else {
      out += host[i++];
    }
  }
  return out;
}

bool ServerListing::isPresentReply(const std::string& reply) {
  const std::vector<std::string> parts = platform::text::split(platform::text::trim(reply), ":");
  return parts.size() >= 2 && parts[1] == "yes";
}

bool ServerListing::start(const std::string& user) {
  if (!platform::text::isSafePathComponent(user)) return false;
  {
    std::lock_guard lock(gMutex);
    if (!gRunning.insert(user).second) return false;
  }
  std::thread([user] {
    performListingUsingCGIScript(user);
    std::lock_guard lock(gMutex);
    gRunning.erase(user);
    gCv.notify_all();
  }).detach();
  return true;
}

void ServerListing::waitForListings() {
  std::unique_lock lock(gMutex);
  gCv.wait(lock, [] { return gRunning.empty(); });
}

bool ServerListing::mergeDatabaseAtPath(const std::string& source, const std::string& destination) {
  NBDatabaseWrapper src, dst;
  if (!src.openDatabaseAtPath(platform::text::deletingLastPathComponent(source),
                              platform::text::lastPathComponent(source)) ||
      !dst.openDatabaseAtPath(platform::text::deletingLastPathComponent(destination),
                              platform::text::lastPathComponent(destination))) {
    return false;
  }
  dst.beginTransaction();
  SQLResultSet rs = src.performQuery(
      "SELECT FILEPATH, FILE_LMD, FILE_SIZE, BKSET_LMD, SYNC_DATE FROM FILE_TABLE WHERE ENC_PSWD != 'NA' OR "
      "BKSET_LMD != 'NA' OR SYNC_DATE != 'NA'");
  while (rs.next()) {
    dst.performUpdate("UPDATE FILE_TABLE SET FILE_LMD = ?, FILE_SIZE = ?, BKSET_LMD = ?, SYNC_DATE = ? WHERE FILEPATH = ?",
                      {rs.stringForColumnIndex(1), rs.stringForColumnIndex(2), rs.stringForColumnIndex(3),
                       rs.stringForColumnIndex(4), rs.stringForColumnIndex(0)});
  }
  dst.commitTransaction();
  src.closeDatabase();
  dst.closeDatabase();
  return true;
}

bool ServerListing::performListingUsingCGIScript(const std::string& user) {
  const Timings t = timings();
  const platform::Value details = CleanupServices::shared().fileIndexDetails(user);
  Listing l;
  l.user = details[fileindex::kUserName].asString().empty() ? user : details[fileindex::kUserName].asString();
  l.webdav = details[fileindex::kWebDAVServer].asString();
  l.host = details[fileindex::kAccountType].toBool() ? details[fileindex::kServerAddress].asString() : l.webdav;
  chooseHosts(l);
  l.serverIP = details[fileindex::kServerIP].asString();
  l.password = CleanupServices::shared().accountPassword(user);
  l.listingFolder = format(HVLocalizedString("LDBListingFolder"), {user});
  l.ldbFolder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {user}));
  if (details[fileindex::kAccountType].toBool()) {
    platform::fileio::removeAll(l.listingFolder);
    platform::fileio::createDirectories(l.listingFolder, 0700);
    const bool merged = QarnBasedLDBUpdate(l, user);
    platform::fileio::removeAll(l.listingFolder);
    return merged;
  }
  if (l.host.empty() || l.password.empty()) {
    daemonTrace("Listing skipped: the account has no listing host or password");
    return false;
  }
  platform::fileio::removeAll(l.listingFolder);
  platform::fileio::createDirectories(l.listingFolder, 0700);

  deleteListingFilesFromServer(l);
  bool invalid = false;
  bool requested = false;
  std::thread request([&] { requested = sendListingRequest(l, &invalid); });
  bool began = false;
  for (int round = 0; round < t.initiationRounds && !invalid && !began; ++round) {
    began = probe(l, 1) || probe(l, 2);
    if (!began && round + 1 < t.initiationRounds) std::this_thread::sleep_for(t.probeWait);
  }
  request.join();
  if (!began || invalid) {
    daemonTrace(invalid ? "Listing ended: the account is invalid" : "Listing ended: it never began on the server");
    platform::fileio::removeAll(l.listingFolder);
    return false;
  }
  bool present = false;
  for (int n = 0; n < t.finalProbes && !present; ++n) {
    present = probe(l, 2, true);
    if (!present && n + 1 < t.finalProbes) std::this_thread::sleep_for(t.probeWait);
  }
  if (!present) {
    platform::fileio::removeAll(l.listingFolder);
    return false;
  }
  const std::string destination = format(HVLocalizedString("LDBDestination"), {user});
  const std::string listingFile = destination + "/filelist_final.ldb";
  platform::fileio::removeFile(listingFile);
  const bool downloaded = downloadLDFUsingRSync(l, destination);
  deleteListingFilesFromServer(l);

  bool merged = false;
  if (downloaded) {
    ServerListingParser parser(l.listingFolder, user);
    const bool read = parser.parseAndCreateLDBFile(listingFile);
    if (!read) daemonTrace("Listing file not read whole: the online file index stays as it is");
    else if (!parser.invalidAccount()) merged = replaceIndex(l, user, parser.rowsWritten());
  } else {
    daemonTrace("Listing download failed: the online file index stays as it is");
  }
  platform::fileio::removeAll(l.listingFolder);
  for (const std::string& f : {format(HVLocalizedString("LDBSource"), {user}), listingFile,
                               format(HVLocalizedString("LDBError"), {user})})
    platform::fileio::removeFile(f);
  return merged;
}

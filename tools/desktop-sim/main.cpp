// desktop-sim: a command-line stand-in for the desktop application. It writes the files that
// application writes in the user's home (sign-in details, backup set), with that user's rights,
// and speaks to the daemon on the local link as the application does (sign-in, ping, backup-set
// change, backup and restore requests, pause, resume, stop), printing every progress frame it
// receives as one line "PROGRESS <json>". The link is testing/FakePeer's.
//
//   desktop-sim [--user NAME] [--port-file PATH] [--kind KIND] COMMAND ...
//     ping SERVICE_USER                       the application's ping; prints what answers it
//     sign-in SERVICE_USER FOLDER...          the sign-in files and the sign-in message
//     backup-set SERVICE_USER FOLDER...       a new backup set, announced to the daemon
//     backup SERVICE_USER [--scheduled]       an online backup, followed to its end; then one
//                                             line "SERVER-PATH FOLDER PATH" per set folder
//     restore SERVICE_USER FOLDER TARGET      an online restore of a backed-up folder (named by
//                                             its place on this computer, as the application
//                                             shows it) into TARGET, to its end
//     sign-out SERVICE_USER                   the application's sign-out of the service user
//     pause|resume|stop SERVICE_USER [--scheduled]
//                                             the account's running backup, followed until it
//                                             says "PAUSED", "RESUMED" or "STOPPED" (its end);
//                                             status 1 when no backup runs
//     notify NAME [OBJECT [USERINFO]]         a notification to the account's monitor, as the
//                                             application's menus post them (NAME: a key-table key;
//                                             USERINFO: a JSON dictionary; OBJECT "" for none)
//     watch NAME...                           observes the account's notifications as the
//                                             application does: "WATCHING" once listening, then
//                                             "NOTIFICATION name" for each; ends when every NAME
//                                             (key-table keys) came, or after two minutes (1)
//
// The sign-in gives the daemon what the application's sign-in gives it, from the service's
// answer for the account: the account's login details in the home and the account's kind in the
// sign-in message. It writes nothing in the daemon's own folders. --kind names the account's kind
// as the service would answer it: "qarn" (the default: a Qarn account without deduplication),
// "dedup" (on a deduplicating server, deduplication on), "dedup-server" (on a deduplicating
// server, deduplication off) or "rsync" (an account of the older rsync-protocol service, whose
// sign-in names no kind; its password, when DESKTOP_SIM_PASSWORD gives one, is kept scrambled
// in its login details). desktop-sim keeps no device information for the account, which the
// deduplicating flows need: backups through the stand-in's service are a qarn account's. An
// rsync-protocol account's requests say so ("serverType" 3), as its login details do.
//
// A request the daemon refuses (a service user signed in on another account of this computer,
// root's profile among them) ends at once with the daemon's reason on standard error, status 1.
//
// --user NAME: run as that account (started by root); otherwise as the calling user. The
// profile on the link is the account's name. Exit status: 0 done (a run that completed
// without errors), 1 the run ended otherwise (its reason on standard error), 2 no daemon,
// 3 bad arguments, 4 files not written.

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/utility/HVUtility.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FakePeer.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace text = platform::text;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: desktop-sim [--user NAME] [--port-file PATH] [--kind qarn|dedup|dedup-server|rsync] "
             "sign-in|sign-out|backup-set|backup|restore|pause|resume|stop ...\n",
             stderr);
  return 3;
}

bool becomeUser(const std::string& name) {
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry) return false;
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  if (::initgroups(name.c_str(), gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
  return ::geteuid() == uid;
}

std::string accountName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

// The reason the daemon gave, when `frame` is its refusal of a message of type `type`.
std::optional<std::string> refusalIn(const Value& frame, const std::string& type) {
  if (frame["type"].asString() != type || !frame["data"]["isRefused"].asBool()) return std::nullopt;
  return frame["data"]["errorString"].toString();
}

struct Session {
  std::string profile;
  std::string home;
  std::string serviceUser;
  plomartest::FakePeer link;

  // A "%@/..." key lies in the home (then the service user); others name the account's folder.
  std::string userFile(const std::string& key) const {
    const std::string value = HVLocalizedString(key);
    std::vector<std::string> args;
    if (text::startsWith(value, "%@/")) args.push_back(home);
    args.push_back(serviceUser);
    return text::standardizePath(text::format(value, args));
  }
  bool write(const std::string& key, const Value& v) const {
    const std::string path = userFile(key);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The account's own files: its password forms and key live here, readable by it alone.
    return platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0600);
  }
  // The daemon learns who a peer is when it accepts it, from the peer's live socket: a message
  // sent by a peer that has already gone is refused. So, like the application, wait for the
  // daemon's answer to the ping before anything else, and stay until it has read what was sent.
  bool connect(const std::string& portFile) {
    if (!link.connectWhenListening(portFile, 30s) || !link.ping(serviceUser, profile, false)) return false;
    if (std::optional<Value> first = link.readFrame(10s)) {
      if ((refusal = refusalIn(*first, "PingMessage"))) return false;
      pending.push_back(std::move(*first));
    }
    return true;
  }
  // False when the daemon refused the message of type `sent`.
  bool linger(const std::string& sent) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<Value> frame = link.readFrame(1s);
      if (!frame) break;
      if ((refusal = refusalIn(*frame, sent))) return false;
    }
    return true;
  }
  // The exit status of a request that did not get through: 1 with the daemon's reason when it
  // refused it, 2 when there was no daemon to ask.
  int notThrough() const {
    if (!refusal) return 2;
    std::fputs(("desktop-sim: refused: " + *refusal + "\n").c_str(), stderr);
    return 1;
  }
  std::optional<std::string> refusal;
  std::vector<Value> pending;  // frames read while connecting
  Value request(int action, int operationType, bool scheduled, const Value& data = Value()) const {
    Value r = Value::dictionary({{"userName", serviceUser},
                                 {"profileName", profile},
                                 {"operationType", operationType},
                                 {"operationDetailedType", operationType == 2 ? 2 : 0},
                                 {"operationStartType", scheduled ? 1 : 0},
                                 {"serverType", isRsyncAccount() ? 3 : 0},
                                 {"actionType", action}});
    if (!data.isNull()) r.set("operationData", data);
    return r;
  }
  // The account's login details say it is one of the older rsync-protocol service.
  bool isRsyncAccount() const {
    const std::optional<Value> details = platform::plist::readFile(userFile("LoginDetailsFilePath"));
    return details && (*details)["isQarn"].isBool() && !(*details)["isQarn"].asBool();
  }
  // The computer's folder on the account, under which the service keeps this computer's files.
  std::string computerFolder() const {
    const std::string path = text::standardizePath(HVLocalizedString("MultiplePCStateFilePath"));
    if (std::optional<Value> state = platform::plist::readFile(path)) {
      const Value& entry = (*state)[serviceUser];
      if (entry.isDictionary() && entry.contains("MultipleMacFolderName")) return entry["MultipleMacFolderName"].toString();
    }
    return HVUtility::machineName();
  }
  std::string serverPathOf(const std::string& folder) const {
    return "/" + computerFolder() + std::filesystem::absolute(folder).lexically_normal().string();
  }
  // After a pause (1), resume (2) or stop (3) of the account's backup: true once the run says it
  // is paused, resumed or ended; false when the daemon answers that no backup runs (its words on
  // standard error), or the run ended before a pause or resume took.
  bool awaitAction(int action) {
    const char* const done[] = {"", "PAUSED", "RESUMED", "STOPPED"};
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::optional<Value> frame = left.count() > 0 ? link.readFrameOfType("operationProgress", left) : std::nullopt;
      if (!frame) {
        std::fputs("desktop-sim: the daemon did not answer the request\n", stderr);
        return false;
      }
      const Value& f = *frame;
      if (f["userName"].asString() != serviceUser || f["operationType"].asInt(-1) > 1) continue;
      const std::int64_t type = f["progressType"].asInt(-1);
      if (type == 6 && f["operationData"]["isRefused"].asBool()) {
        if (f["actionType"].asInt(-1) != action) continue;  // another terminal's refused start
        std::fputs(("desktop-sim: " + f["operationData"]["errorString"].toString() + "\n").c_str(), stderr);
        return false;
      }
      const int expected = action == 1 ? 4 : action == 2 ? 5 : 6;
      if (type == expected) {
        say(done[action]);
        return true;
      }
      if (type == 6) {
        std::fputs("desktop-sim: the run ended first\n", stderr);
        return false;
      }
    }
  }
  // Sends `request` and prints progress to the end; true when the run completed cleanly. A run
  // that ended otherwise has its reason on standard error.
  bool follow(const Value& request) {
    if (!link.sendMessage("clientCoreOperation", request)) return false;
    int refusals = 0;
    for (;;) {
      std::optional<Value> frame = link.readFrameOfType("operationProgress", 600s);
      if (!frame) {
        std::fputs("desktop-sim: the daemon sent no end of the run\n", stderr);
        return false;
      }
      say("PROGRESS " + platform::json::serialize(*frame));
      if ((*frame)["progressType"].asInt() != 6) continue;
      if ((*frame)["operationData"]["isRefused"].asBool()) {
        // The daemon was still recording a previous run's end: ask again, for a while. A request
        // the daemon may never take (another account's) ends at once.
        const std::string reason = (*frame)["operationData"]["errorString"].toString();
        if (reason.find("not its sender's own") != std::string::npos || ++refusals > 50) {
          std::fputs(("desktop-sim: refused: " + reason + "\n").c_str(), stderr);
          return false;
        }
        std::this_thread::sleep_for(200ms);
        if (!link.sendMessage("clientCoreOperation", request)) return false;
        continue;
      }
      const Value& data = (*frame)["operationData"];
      const std::int64_t status = data["completionStatus"].asInt(-1);
      if (status == 0) return true;
      std::string reason = data["statsData"]["errorString"].toString();
      if (reason.empty()) reason = status == 2 ? "the run was cancelled" : "the run failed";
      std::fputs(("desktop-sim: " + reason + "\n").c_str(), stderr);
      return false;
    }
  }
};

// The key table of the daemon `make run` starts: the run-bundle of the build this program belongs
// to (<build>/tools/desktop-sim/desktop-sim), unless PLOMAR_BUNDLE_DIR names one.
void useTheBuildsKeyTable() {
  if (const char* set = std::getenv("PLOMAR_BUNDLE_DIR"); set && *set) return;
  const std::string exe = platform::hostpaths::executablePath();
  if (exe.empty()) return;
  const std::filesystem::path bundle = std::filesystem::path(exe).parent_path() / ".." / ".." / "run-bundle";
  std::error_code ec;
  if (std::filesystem::is_regular_file(bundle / "Localizable.plist", ec))
    ::setenv("PLOMAR_BUNDLE_DIR", bundle.lexically_normal().c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  useTheBuildsKeyTable();
  platform::notify::setSharedFolder(HVLocalizedString("NotificationsSharedFolder"));
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string user, portFile, kind = "qarn";
  while (!args.empty() && text::startsWith(args.front(), "--")) {
    if (args.size() < 2) return usage();
    if (args[0] == "--user") user = args[1];
    else if (args[0] == "--port-file") portFile = args[1];
    else if (args[0] == "--kind") kind = args[1];
    else return usage();
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2 || (kind != "qarn" && kind != "dedup" && kind != "dedup-server" && kind != "rsync")) return usage();
  if (!user.empty() && !becomeUser(user)) {
    std::fputs(("desktop-sim: cannot run as " + user + "\n").c_str(), stderr);
    return 3;
  }
  if (args[0] == "notify") {
    // The name the key table gives the key (the key itself when it has none).
    const platform::Value object = args.size() > 2 && !args[2].empty() ? platform::Value(args[2]) : platform::Value();
    platform::Value userInfo;
    if (args.size() > 3) {
      std::optional<platform::Value> parsed = platform::json::parse(args[3]);
      if (!parsed || !parsed->isDictionary()) {
        std::fputs("desktop-sim: the user information is not a JSON dictionary\n", stderr);
        return 2;
      }
      userInfo = std::move(*parsed);
    }
    const int reached = platform::notify::post({HVLocalizedString(args[1]), object, userInfo});
    say("NOTIFIED " + std::to_string(reached));
    return 0;
  }
  if (args[0] == "watch") {
    std::string error;
    const std::unique_ptr<platform::notify::Observer> observer = platform::notify::Observer::open("app", &error);
    if (!observer) {
      std::fputs(("desktop-sim: cannot observe: " + error + "\n").c_str(), stderr);
      return 4;
    }
    std::set<std::string> waiting;
    for (std::size_t i = 1; i < args.size(); ++i) waiting.insert(HVLocalizedString(args[i]));
    say("WATCHING");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{observer->fd(), POLLIN, 0};
      (void)::poll(&p, 1, 200);
      while (std::optional<platform::notify::Notification> n = observer->receive()) {
        say("NOTIFICATION " + n->name);
        waiting.erase(n->name);
      }
    }
    return waiting.empty() ? 0 : 1;
  }
  Session s;
  s.profile = accountName();
  s.home = platform::hostpaths::homeForUser(s.profile).value_or(platform::hostpaths::processHome());
  const std::string command = args[0];
  s.serviceUser = args[1];
  if (!platform::text::isSafePathComponent(s.serviceUser)) return usage();
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  const bool scheduled = !rest.empty() && rest.back() == "--scheduled";
  if (portFile.empty()) portFile = text::standardizePath(HVLocalizedString("TCPPortFile"));

  if (command == "sign-in" || command == "backup-set") {
    Value folders = Value::array();
    for (const std::string& f : rest) folders.push_back(std::filesystem::absolute(f).lexically_normal().string());
    if (command == "sign-in") {
      // What the application keeps of the service's answer for an account of that kind.
      Value details = Value::dictionary({{"NuberoUsername", s.serviceUser},
                                         {"Username", s.serviceUser},
                                         {"isQarn", kind != "rsync"},
                                         {"serverName", "127.0.0.1"}});
      if (kind != "rsync") details.set("dedup", kind == "qarn" ? "off" : "on");
      if (const char* password = std::getenv("DESKTOP_SIM_PASSWORD"); kind == "rsync" && password && *password) {
        const std::optional<std::string> kept = NSStringHalvernExtension::encryptedString(password);
        if (!kept) return 4;
        details.set("Password", *kept);
      }
      if (kind == "dedup" || kind == "dedup-server") details.set("dedup_enabled", kind == "dedup");
      if (!s.write("LoginDetailsFilePath", details) || !s.write("LastUserLoginDetailsFilePath", details)) return 4;
    }
    if (!s.write("BackupsetPath", folders)) return 4;
    if (!s.connect(portFile)) return s.notThrough();
    if (command == "sign-in") {
      // The account's kind, as the service gave it: "userType" 1 on a deduplicating server; the
      // older service's accounts send none.
      Value signIn = Value::dictionary({{"nuberoUserName", s.serviceUser}, {"profileName", s.profile}});
      if (kind != "rsync") {
        signIn.set("userType", kind == "qarn" ? 0 : 1);
        signIn.set("dedup_enabled", kind == "dedup");
      }
      if (!s.link.sendMessage("NormalLogin", signIn)) return 2;
      if (!s.linger("NormalLogin")) return s.notThrough();
      // The account's monitor, running since the session began, takes the new sign-in up.
      platform::notify::post({HVLocalizedString("EnablePreferencesNotification"), platform::Value(), platform::Value()});
      say("SIGNED-IN " + s.serviceUser + " " + s.profile);
    } else {
      if (!s.link.sendMessage("BackupSetChanged",
                              Value::dictionary({{"ChangeType", "Online"}, {"UserName", s.serviceUser}, {"Profile", s.profile}}))) {
        return 2;
      }
      if (!s.linger("BackupSetChanged")) return s.notThrough();
      say("BACKUP-SET " + std::to_string(folders.size()));
    }
    return 0;
  }
  if (!s.connect(portFile)) return s.notThrough();
  if (command == "ping") {
    say("PINGED " + s.serviceUser + " " + s.profile);
    for (const Value& frame : s.pending) say("FRAME " + platform::json::serialize(frame));
    while (std::optional<Value> frame = s.link.readFrame(2s)) say("FRAME " + platform::json::serialize(*frame));
    return 0;
  }
  if (command == "sign-out") {
    if (!s.link.sendMessage("Logout", Value::dictionary({{"nuberoUserName", s.serviceUser}, {"profileName", s.profile}}))) return 2;
    if (!s.linger("Logout")) return s.notThrough();
    say("SIGNED-OUT " + s.serviceUser + " " + s.profile);
    return 0;
  }
  if (command == "backup") {
    if (!s.follow(s.request(0, 0, scheduled))) return 1;
    // Where each folder of the set now lies on the service, for a restore by its server path.
    if (std::optional<Value> set = platform::plist::readFile(s.userFile("BackupsetPath")); set && set->isArray())
      for (const Value& folder : set->asArray()) say("SERVER-PATH " + folder.toString() + " " + s.serverPathOf(folder.toString()));
    return 0;
  }
  if (command == "restore") {
    if (rest.size() != 2) return usage();
    const std::string serverPath = s.serverPathOf(rest[0]);
    say("RESTORE " + serverPath + " " + rest[1]);
    const Value entries = Value::array({Value::dictionary({{"FileName", serverPath}, {"FileType", "Folder"}, {"fileSize", "1"}})});
    const Value data = Value::dictionary({{"restoreLocation", rest[1]}, {"restoreSetSize", entries}});
    return s.follow(s.request(0, 2, false, data)) ? 0 : 1;
  }
  const int action = command == "pause" ? 1 : command == "resume" ? 2 : command == "stop" ? 3 : -1;
  if (action < 0) return usage();
  if (!s.link.sendMessage("clientCoreOperation", s.request(action, 0, scheduled))) return 2;
  say("SENT " + command);
  return s.awaitAction(action) ? 0 : 1;
}

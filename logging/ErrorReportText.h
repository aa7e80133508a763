#pragma once
// The one builder of the error report to the service's support, for the monitor's dialog, for
// the dashboard's request that the daemon answers and for the daemon's backup-failure window:
// the machine and account facts, the user's
// fields, the tails of the trace and session logs, and the form that carries it all to the
// notify script.
//
// Every log tail and sync log is scrubbed of the secrets the caller names and of those the
// builder knows for the account (its login password, plain and scrambled, and the stored proxy
// password): each is replaced by "(secret)" before the text leaves the builder. Form values are
// percent-escaped one by one, so no report text can add or change a field.
//
// Pure apart from reading the files named; safe from any thread.

#include <string>
#include <vector>

namespace errorreport {

inline constexpr std::size_t kLogTailUnits = 13312;        // UTF-16 units
inline constexpr std::size_t kRunnerLogTailUnits = 204800;  // the failure window's longer tails
inline constexpr const char* kScriptPath = "/cgi-bin/Notify_unicode";
inline constexpr const char* kAddressScriptPath = "/nubero/app/getRemoteIP";
inline constexpr const char* kSecretMark = "(secret)";

// kDialog: the monitor's dialog (gateway address, "[L]" marker, size texts, app settings,
// machine details). kRemote: the dashboard's request (logs in the remote order, megabytes, no
// marker but the deduplication one, no app settings or machine details). kRunner: the daemon's
// backup-failure window (the dialog's markers and CPU line, its own nine daemon logs with longer
// tails, megabytes, no gateway address, app settings or machine details).
enum class Kind { kDialog, kRemote, kRunner };

struct Log {
  std::string header;  // "-------------- ... ----------\n"
  std::string path;    // absolute
};

struct Request {
  Kind kind = Kind::kDialog;
  std::string applicationName;  // empty: the key table's "ApplicationFullName"
  std::string userName, email, phone, ticket, message;
  std::string gatewayIp;  // the dialog's "Gateway IP" (a remote report shows one only when given)
  std::string home;       // fills the home-relative key-table paths; empty: this process's home
                          // for the dialog, no home at all for the daemon's kinds
  std::vector<std::string> secrets;
  std::vector<Log> logs;  // empty: logSections(kind, home)
};

// The last `units` UTF-16 units of `bytes`; "" when they are not UTF-8.
std::string logTail(const std::string& bytes, std::size_t units = kLogTailUnits);
// The last `units` UTF-16 units of the plain file at `path`, reading only its end (a log of any
// size has its tail); "" when it is missing, refused (a link) or not UTF-8.
std::string fileTail(const std::string& path, std::size_t units = kLogTailUnits);
// The alert for an e-mail field that cannot be sent ("" when it can): every sender's one rule.
std::string emailAlert(const std::string& email);
// The alert for a message of blanks and line breaks only ("" otherwise).
std::string messageAlert(const std::string& message);
// The eleven log sections (remote: Enumeration first, Daemon Session second; runner: its nine).
std::vector<Log> logSections(Kind kind, const std::string& home);
// Every secret of at least four bytes replaced by kSecretMark.
std::string scrubbed(std::string text, const std::vector<std::string>& secrets);
// The account's own secrets as the files hold them: login password (plain and scrambled) and the
// stored proxy password (plain and scrambled).
std::vector<std::string> knownSecrets(const std::string& userName, const std::string& home);

// The text after the user-name line's name: "[D][1]"/"[D][0]" on a deduplicating account
// (no flag on a thin client), "" on a Qarn account, "[L]" on any other (dialog); "[D]" plus the
// flag or nothing (remote; "[T]"/"[DT]" on a thin client).
std::string userMarker(Kind kind, bool dedupServer, bool dedupEnabled, bool qarnAccount, bool thinClient);
// The quota and sync lines of `user` (remote: in plain megabytes).
std::string accountSection(const std::string& user, Kind kind, const std::string& home);
// The "App Settings" block of `user`; "" when the settings hold no entry for the user.
// `settingsPath` empty: the key table's "AppDefaultSettings" of this process.
std::string appSettingsSection(const std::string& user, const std::string& settingsPath = {});
// The sync program's own logs, each scrubbed of `secrets` and followed by `separator`.
std::string syncProgramLogs(const std::string& separator, const std::string& home, const std::vector<std::string>& secrets = {});

std::string buildReport(const Request& request);
std::string subjectFor(const std::string& applicationName, const std::string& ticket);
// "EMAIL=..&SUBJECT=..&CONTENT=..&user_email=..", every value escaped.
std::string formBody(const std::string& supportEmail, const std::string& subject, const std::string& report,
                     const std::string& email);
// The help page of the error report on the service's web site.
std::string helpUrl(const std::string& webSite, bool thinClient);

}  // namespace errorreport

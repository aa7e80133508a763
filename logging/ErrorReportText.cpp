/*
 * Builds the plain text of an error report and the form body that carries it. buildReport drives
 * the rest: it collects the secrets first, because the log and settings text added later is masked
 * with them, then appends machine facts, account lines, the user's fields and the logs in a fixed
 * order. Paths come from the key table through keyPath, and a path that cannot be formed becomes
 * "", which the readers turn into an empty dictionary or an empty section, so the report gets
 * shorter instead of failing. Trace logs pass through fileTail, scrubbed and logTail in that
 * order.
 */
#include "logging/ErrorReportText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Utf16.h"
#include "platform/Value.h"

namespace errorreport {

namespace text = platform::text;
using platform::Value;

namespace {

std::string escaped(const std::string& v) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }

// An empty path, an unreadable file and a list whose root is not a dictionary all end as an empty
// dictionary, so callers can index the result without checking whether the file was there.
Value plistAt(const std::string& path) {
  if (path.empty()) return Value::dictionary();
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// More than any secret is long: what is read beyond the tail, so a secret across its start is seen.
constexpr std::size_t kSecretMargin = 1024;


// A key-table path with "%@" places filled in order; "" for a key the table lacks or a value
// that is not one plain component.
std::string keyPath(const char* key, const std::vector<std::string>& args = {}) {
  // A lookup that returns the key itself is taken as a missing entry. An empty argument also gives
  // "", so an account without a known home never yields a path with a hole where the home belongs.
  const std::string value = HVLocalizedString(key);
  if (value.empty() || value == key) return "";
  for (const std::string& a : args)
    if (a.empty()) return "";
  return text::standardizePath(args.empty() ? value : text::format(value, args));
}

// The user name becomes part of a path, so a name that is not a single plain component is refused
// before it is filled in.
std::string userPath(const char* key, const std::string& user) {
  return text::isSafePathComponent(user) ? keyPath(key, {user}) : std::string();
}

// A number from its text, never below 0.
double amount(const std::string& plain) {
  char* end = nullptr;
  const double v = std::strtod(plain.c_str(), &end);
  // Text without a leading number gives 0, and so do negative numbers. The test is written !(v >
  // 0) rather than v <= 0 so that NaN, which fails every comparison, gives 0 as well. "12 MB"
  // gives 12, since strtod stops at the blank.
  return end == plain.c_str() || !(v > 0) ? 0.0 : v;
}
// Megabytes from the scrambled text form of the quota file.
double megabytes(const Value& v) {
  // Only strings are unscrambled; a value stored as a real number is read from its plain text.
  return amount(v.isString() ? NSStringHalvernExtension::decryptedString(v.asString()) : v.toString());
}

// Negative amounts are raised to 0 first, because converting a negative double to an unsigned
// integer is undefined.
std::string sizeText(double bytes) { return HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes)); }

std::string mbText(double mb) {
  char out[64];
  std::snprintf(out, sizeof out, "%0.0lf MB", mb);
  return out;
}

// Settings files hold switches as booleans, as 1 or as "yes" in any letter case. Other text,
// "true" included, counts as off.
bool flag(const Value& v) { return v.isBool() ? v.asBool() : v.toString() == "1" || lower(v.toString()) == "yes"; }

std::string osFact(const std::string& key) {
  const std::string release = platform::fileio::readFile(HVUtility::machineSources().osReleasePath).value_or("");
  for (const std::string& line : text::split(release, "\n")) {
    // The "=" belongs to the match: without it the key "VERSION" would also accept a "VERSION_ID"
    // line. The first matching line wins.
    if (!text::startsWith(line, key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    // Removes one surrounding pair of double quotes, so VERSION_ID="12" gives 12. The length test
    // keeps a lone quote character from counting as both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

Value bundleInfo() { return plistAt(platform::hostpaths::bundleResourcesDir() + "/Info.plist"); }

bool viaProxy() { return plistAt(keyPath("ProxySetting"))["ProxyEnable"].toInt() != 0; }

}  // namespace

// Invalid UTF-8 is refused up front because the walk below relies on each run of continuation
// bytes having a lead byte before it.
std::string logTail(const std::string& bytes, std::size_t maxUnits) {
  if (!platform::utf16::isValidUtf8(bytes)) return "";
  // Walk back over code points, counting UTF-16 units (4-byte sequences count two).
  std::size_t units = 0, start = bytes.size();
  while (start > 0) {
    std::size_t lead = start - 1;
    while (lead > 0 && (static_cast<unsigned char>(bytes[lead]) >> 6) == 2) --lead;
    // A lead byte of the form 11110xxx starts a four-byte character, which is a surrogate pair in
    // UTF-16 and so counts two units.
    const std::size_t width = (static_cast<unsigned char>(bytes[lead]) >> 3) == 30 ? 2 : 1;
    // Stops before a character that does not fit whole. With maxUnits 2 and a text ending in a
    // four-byte character and "b", the "b" takes one unit, the pair would make three, and the
    // result is just "b".
    if (units + width > maxUnits) break;
    units += width;
    start = lead;
  }
  return bytes.substr(start);
}

std::string fileTail(const std::string& path, std::size_t units) {
  // Opened component by component: a link planted on the way, or in the file's place, is refused.
  platform::fileio::UniqueFd fd = platform::safefile::openForReading(path);
  if (!fd.valid()) return "";
  struct stat st{};
  // Only a regular file has a size the offsets below can rely on; directories, pipes and devices
  // are turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // A UTF-16 unit never takes more than three bytes (a pair of them four).
  const off_t want = static_cast<off_t>(units) * 3;
  // Start offset of the read. For 100 units at most 300 bytes are wanted, so a 1000-byte file is
  // read from offset 700 and a 200-byte file from 0.
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string bytes(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread may deliver less than asked or be interrupted by a signal, so it is repeated from the
    // absolute offset reached. A result of 0 before the buffer is full means the file shrank after
    // fstat; the resize below then drops the unread zero bytes.
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Cut mid-file: the partial character the cut began in is no part of the tail.
  std::size_t start = 0;
  // A UTF-8 character has at most three continuation bytes, so skipping up to three is enough to
  // reach the next whole character. If they stayed, logTail would find the text invalid and return
  // "" for the entire tail.
  if (from > 0)
    while (start < bytes.size() && start < 3 && (static_cast<unsigned char>(bytes[start]) >> 6) == 2) ++start;
  return logTail(bytes.substr(start), units);
}

std::string emailAlert(const std::string& email) {
  // Blanks around the address are ignored for the check only; the caller's text is left as it was.
  const std::string e = text::trim(email);
  if (HVUtility::isEmailID(e)) return "";
  return e.empty() ? "Enter an email address " : "Provide a valid email address";
}

std::string messageAlert(const std::string& message) {
  return text::trim(message).empty() ? "Enter your feedback/query." : "";
}

// Each entry's path field first holds a key-table key, and the loop at the end replaces it with
// the real path. A new section therefore needs a key the table knows, not a path.
std::vector<Log> logSections(Kind kind, const std::string& home) {
  std::vector<Log> logs = {
      {"-------------- Daemon Session Log ----------\n", "ScheduledBackupLog"},
      {"-------------- Enumeration Trace Log ----------\n", "DeduplicationTraceFilePath"},
      {"-------------- Interactive Trace Log ----------\n", "InteractiveTraceFilePath"},
      {"-------------- Backup Log ----------\n", "OperationTraceFilePath"},
      {"-------------- AppInterface Trace Log ----------\n", "AppInterfaceTraceFilePath"},
      {"-------------- Daemon Trace Log ----------\n", "DaemonTraceFilePath"},
      {"-------------- Schedule Trace Log ----------\n", "ScheduleTraceFilePath"},
      {"-------------- Monitor Trace Log ----------\n", "MonitorTraceFilePath"},
      {"-------------- Remote Trace Log ----------\n", "RemoteTraceFile"},
      {"-------------- Interactive Session Log ----------\n", "InteractiveSessionLog"},
      {"-------------- Sync Daemon Trace Log ----------\n", "SyncDaemonTraceLogFilePath"},
  };
  if (kind == Kind::kRemote) std::swap(logs[0], logs[1]);
  if (kind == Kind::kRunner) {
    // The failure window's own list: its "Backup  Log" repeats the interactive trace.
    logs = {
        {"-------------- Daemon Session Log ----------\n", "ScheduledBackupLog"},
        {"-------------- Interactive Trace Log ----------\n", "InteractiveTraceFilePath"},
        {"-------------- Backup  Log ----------\n", "InteractiveTraceFilePath"},
        {"-------------- AppInterface Trace Log ----------\n", "AppInterfaceTraceFilePath"},
        {"-------------- Schedule Trace Log ----------\n", "ScheduleTraceFilePath"},
        {"-------------- Daemon Trace Log ----------\n", "DaemonTraceFilePath"},
        {"-------------- Enumeration Trace Log ----------\n", "DeduplicationTraceFilePath"},
        {"-------------- Monitor Trace Log ----------\n", "MonitorTraceFilePath"},
        {"-------------- Interactive Session Log ----------\n", "InteractiveSessionLog"},
    };
  }
  for (Log& l : logs) {
    std::string value = HVLocalizedString(l.path);
    // A value with a "%@" place needs the home. Without one the value is set back to the key,
    // which the next line reads as unresolved and turns into an empty path; buildReport then
    // prints the section's header with no text under it.
    if (value.find("%@") != std::string::npos) value = home.empty() ? l.path : text::format(value, {home});
    l.path = value == l.path ? std::string() : text::standardizePath(value);
  }
  return logs;
}

// Secrets are replaced one after another in the given order, matching case and bytes exactly.
std::string scrubbed(std::string t, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell from ordinary text
    // The search goes on behind the inserted mark, not inside it. With a secret spelled "secret",
    // starting again at the same place would find it within "(secret)" and never end.
    for (std::size_t at = t.find(secret); at != std::string::npos; at = t.find(secret, at + std::char_traits<char>::length(kSecretMark)))
      t.replace(at, secret.size(), kSecretMark);
  }
  return t;
}

// Reads both the last login's file and the named user's own file, since the report may concern an
// account other than the last one used. Either path may be "" and then adds nothing.
std::vector<std::string> knownSecrets(const std::string& userName, const std::string& home) {
  std::vector<std::string> out;
  // A scrambled entry is added in both forms, because a log may show the stored text or the
  // password itself. Empty values are dropped.
  auto add = [&out](const std::string& scrambledOrPlain, bool scrambled) {
    if (scrambledOrPlain.empty()) return;
    out.push_back(scrambledOrPlain);
    if (scrambled) {
      const std::string plain = NSStringHalvernExtension::decryptedString(scrambledOrPlain);
      if (!plain.empty()) out.push_back(plain);
    }
  };
  for (const std::string& path : {keyPath("LastUserLoginDetailsFilePath", {home}),
                                  text::isSafePathComponent(userName) ? keyPath("LoginDetailsFilePath", {home, userName})
                                                                      : std::string()}) {
    const Value login = plistAt(path);
    add(login["EPassword"].toString(), true);
    add(login["Password"].toString(), false);
    add(login["NuberoPassword"].toString(), true);
  }
  add(plistAt(keyPath("ProxySetting"))["ProxyPassword"].toString(), true);
  return out;
}

// The deduplication server is tested before the Qarn account, so with both set on a full client
// and deduplication off the dialog's marker is "[D][0]". The flag itself is shown only on a full
// client with such a server.
std::string userMarker(Kind kind, bool dedupServer, bool dedupEnabled, bool qarnAccount, bool thinClient) {
  const std::string bit = dedupEnabled ? "[1]" : "[0]";
  if (kind == Kind::kRemote) {
    if (thinClient) return dedupServer ? "[DT]" : "[T]";
    return dedupServer ? "[D]" + bit : "";
  }
  if (dedupServer) return thinClient ? "[D]" : "[D]" + bit;
  return qarnAccount ? "" : "[L]";
}

std::string accountSection(const std::string& user, Kind kind, const std::string& home) {
  std::string r;
  // The name goes into several paths below, so an unusable one yields no account lines at all.
  if (!text::isSafePathComponent(user)) return r;
  const bool remote = kind != Kind::kDialog;  // plain megabytes
  const std::string quotaFile = QuotaDetailsFile::readablePathForUser(user);
  if (!quotaFile.empty() && platform::fileio::exists(quotaFile)) {
    const Value q = plistAt(quotaFile);
    // The quota file counts in megabytes. A stored total of 5120 prints as "5120 MB" for the
    // daemon's kinds, while the dialog passes 5120 * 1048576 = 5368709120 bytes to the size
    // formatter.
    const double total = megabytes(q["TOTALQUOTASIZE"]), used = megabytes(q["USEDQUOTASIZE"]);
    r += "User's Quota: " + (remote ? mbText(total) : sizeText(total * 1048576.0)) + "\n";
    r += "User's Used Space: " + (remote ? mbText(used) : sizeText(used * 1048576.0)) + "\n";
  }
  const Value syncState = plistAt(keyPath("SyncStateFilePath"));
  // The state is looked up under the lower-case name as well as the name as given; either one
  // being set is enough.
  if (flag(syncState[lower(user)]) || flag(syncState[user])) {
    const Value details = plistAt(keyPath("LoggedSyncDetailsUserPath"));
    const double used = amount(details["USEDQUOTASIZE"].toString());
    r += "Sync user's Used Space: " + (remote ? mbText(used) : sizeText(used)) + "\n";
    const std::string index = keyPath("IndexFileInfoPath", {home, user});
    if (const std::optional<std::string> note = index.empty() ? std::nullopt : platform::safefile::readFile(index))
      r += "Sync index: " + *note;
  }
  return r;
}

// A string as the property-list text form writes it: bare when it is letters, digits and "_"
// only, else quoted with its quotes and backslashes escaped.
static std::string propertyListString(const std::string& s) {
  // The empty string is not bare: it has to appear as "" in quotes, or the entry would show
  // nothing in its place. The lambda takes unsigned char because std::isalnum is undefined for
  // negative values.
  const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
  if (bare) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Calls itself for nested values, with four more blanks of indent at each level. A dictionary with
// the key *.tmp set to true comes out as an opening brace, the line "*.tmp" = 1; indented by four,
// and a closing brace; the key is quoted because of its star and dot.
static std::string propertyListText(const Value& v, const std::string& indent = {}) {
  if (v.isDictionary()) {
    std::string out = "{\n";
    for (const auto& [key, member] : v.asDictionary())
      out += indent + "    " + propertyListString(key) + " = " + propertyListText(member, indent + "    ") + ";\n";
    return out + indent + "}";
  }
  if (v.isArray()) {
    std::string out = "(\n";
    // Array items are separated by commas, with none after the last, whereas each dictionary
    // member ends in a semicolon.
    for (std::size_t i = 0; i < v.size(); ++i)
      out += indent + "    " + propertyListText(v.at(i), indent + "    ") + (i + 1 < v.size() ? ",\n" : "\n");
    return out + indent + ")";
  }
  if (v.isBool()) return v.asBool() ? "1" : "0";
  if (v.isString()) return propertyListString(v.asString());
  return v.toString();
}

std::string appSettingsSection(const std::string& user, const std::string& settingsPath) {
  const Value all = plistAt(settingsPath.empty() ? keyPath("AppDefaultSettings") : settingsPath);
  const Value& e = all[user];
  // The settings file is keyed by user name; without a dictionary for this user the whole block is
  // left out, heading included.
  if (!e.isDictionary()) return "";
  auto bit = [&](const char* key) { return flag(e[key]) ? std::string("1") : std::string("0"); };
  std::string r = "--------------App Settings--------------\n\n";
  // Two of these keys end in a blank that is part of the lookup. Trimming it would ask for a
  // different entry, and the switch would print as 0 whenever only the blank-ended key is stored.
  r += "ShowHiddenFiles:" + bit("ShowHiddenFilesKey ") + " EnableExcludeHiddenFiles:" + bit("enableExcludeHiddenFilesKey") +
       " wakeSettings:" + bit("SleepWakeupModeKey") + " powerOffEnabled:" + bit("PowerAfterScheduledJob ") + "\n";
  // The settings file keeps each list as a dictionary (path or pattern to its flag), shown in its
  // property-list text form.
  auto list = [&](const char* key) {
    // An empty list gives "", so its line is omitted rather than shown with empty braces.
    const Value& v = e[key];
    return (v.isDictionary() || v.isArray()) && v.size() > 0 ? propertyListText(v) : std::string();
  };
  if (const std::string l = list("User specified Exclusion"); !l.empty()) r += "Fullpths to be excluded : " + l + " \n";
  if (const std::string l = list("Partial File Exclusion"); !l.empty()) r += "Partial patterns to be excluded:" + l + " \n";
  return r;
}

std::string syncProgramLogs(const std::string& separator, const std::string& home, const std::vector<std::string>& secrets) {
  const std::string folder = keyPath("SessionLogsNewFolderPath", {home});
  std::string r;
  if (folder.empty()) return r;
  // Filesystem errors are collected here instead of thrown: a folder that cannot be opened gives
  // "", and a failed step ends the walk with the logs gathered so far.
  std::error_code ec;
  // Links are not followed: only the folder's own files are read.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string relative = std::filesystem::relative(it->path(), folder, ec).string();
    // The test is on the path below the folder, so "NBSync.log" and "NBSyncOld/a.log" are taken
    // but "Old/NBSync.log" is not.
    if (!text::startsWith(relative, "NBSync")) continue;
    if (const std::optional<std::string> t = platform::safefile::readFile(it->path().string()))
      r += logTail(scrubbed(*t, secrets)) + "\n" + separator;
  }
  return r;
}

std::string buildReport(const Request& request) {
  // Works on a copy because the home may be filled in below.
  Request q = request;
  // The monitor reports on its own account; the daemon acts for one, and without that account's
  // home it reads no home's files, never its own.
  if (q.home.empty() && q.kind == Kind::kDialog) q.home = platform::hostpaths::processHome();
  std::string app = q.applicationName.empty() ? HVLocalizedString("ApplicationFullName") : q.applicationName;
  std::string upper = app;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const bool remote = q.kind == Kind::kRemote;
  const Value info = bundleInfo();
  // The caller's secrets come first and the account's stored ones are added. This has to follow
  // the choice of home above, since the login files are found through it.
  std::vector<std::string> secrets = q.secrets;
  for (std::string& s : knownSecrets(q.userName, q.home)) secrets.push_back(std::move(s));

  std::string r = "<<< USER FEEDBACK FROM " + upper + " version " + info["CFBundleVersion"].toString() + " >>>\n";
  r += "User's Operating System: " + osFact("NAME") + " \n";
  r += "OS Version: " + osFact("VERSION_ID") + "\n";
  r += "Computer Name: " + HVUtility::currentMachineName() + "\n";
  r += "System Architecture: " + HVUtility::systemArchitecture() + "\n";
  // The dialog prints this line even with an empty address; the other kinds print it only when an
  // address was given.
  if (q.kind == Kind::kDialog || !q.gatewayIp.empty()) r += "Gateway IP: " + q.gatewayIp + "\n";
  r += std::string("Does the user connect through a proxy server? ") +
       (viaProxy() ? "Connected via Proxy server" : "Direct (No Proxy Server)") + "\n";

  const bool dedup = HVUtility::isDedupServer();
  const Value dedupSettings = plistAt(userPath("DeduplicationSettingFilePath", q.userName));
  const std::string qarnFile = userPath("QarnUserDetails", q.userName);
  const bool qarn = !qarnFile.empty() && platform::fileio::exists(qarnFile);
  const bool thin = HVUtility::isThinClient();
  r += app + " Username: " + escaped(q.userName) +
       userMarker(q.kind, dedup, flag(dedupSettings["deduplicationEnabled"]), qarn, thin) + " \n";
  // The daemon reads the account's own login details in the profile's home.
  const bool dedupLogin =
      remote ? text::isSafePathComponent(q.userName) &&
                   flag(plistAt(keyPath("LoginDetailsFilePath", {q.home, q.userName}))["dedup_enabled"])
             : dedup && !thin && flag(plistAt(keyPath("LastUserLoginDetailsFilePath", {q.home}))["dedup_enabled"]);
  // The switch comes from the user's deduplication settings, but whether the line appears depends
  // on the login details read just above. Without a home those are empty and the line is left out.
  if (dedupLogin) r += std::string("Optimize CPU Resources: ") + (flag(dedupSettings["OptimizeCpu"]) ? "1" : "0") + "\n";
  r += accountSection(q.userName, q.kind, q.home);
  r += "User's e-mail address: (" + escaped(q.email) + ") \n";
  r += "User's Contact Phone Number: (" + q.phone + ") \n";
  r += "TroubleTicketNumber(if any) : (" + q.ticket + ") \n";
  r += "\nUser 's technical issues/comments/suggestions:\n\n" + q.message + "\n";
  // Each log is read with a margin of 1024 units, scrubbed, and then cut to this length. For the
  // dialog that is 13312 + 1024 = 14336 units, at most 43008 bytes per file.
  const std::size_t units = q.kind == Kind::kRunner ? kRunnerLogTailUnits : kLogTailUnits;
  // Scrubbed before the cut, so a secret the tail would begin inside leaves no piece of itself.
  for (const Log& l : q.logs.empty() ? logSections(q.kind, q.home) : q.logs)
    r += l.header + "\n" +
         (l.path.empty() ? std::string() : logTail(scrubbed(fileTail(l.path, units + kSecretMargin), secrets), units)) + "\n\n";
  const std::string separator = std::string(96, '*') + "\n";
  if (q.kind == Kind::kRunner) {
    r += "\n" + separator;
  } else {
    // The dashboard's report reads the settings file of the profile's home, never root's.
    const std::string settings = remote ? keyPath("ApplicationUserDefault", {q.home}) : std::string();
    // An empty path means two things here. For the dialog it selects this process's own settings
    // file; for a remote report it means the home's file could not be named, and the block is
    // skipped so that appSettingsSection does not fall back to that same default.
    if (!remote || !settings.empty()) r += scrubbed(appSettingsSection(q.userName, settings), secrets);
    r += HVUtility::machineDetails() + "\n\n\n" + separator;
  }
  // Sync logs are left out of the runner's report, as are the settings and machine details above.
  if (q.kind != Kind::kRunner) r += syncProgramLogs(separator, q.home, secrets);
  r += "Release Date : " + info["ReleaseDate"].toString() + "\n" + separator;
  return r;
}

// The ticket shows up only when there is one: "4711" ends the subject with "[#4711]", an empty
// ticket leaves no brackets.
std::string subjectFor(const std::string& app, const std::string& ticket) {
  return ticket.empty() ? app + " Mac error report" : app + " Mac error report [#" + ticket + "]";
}

std::string formBody(const std::string& supportEmail, const std::string& subject, const std::string& report,
                     const std::string& email) {
  // Only the values are escaped, one at a time; escaping the joined string would also encode the
  // "&" and "=" that separate the fields.
  return "EMAIL=" + escaped(supportEmail) + "&SUBJECT=" + escaped(subject) + "&CONTENT=" + escaped(report) +
         "&user_email=" + escaped(email);
}

std::string helpUrl(const std::string& webSite, bool thinClient) {
  std::string site = webSite;
  while (!site.empty() && site.back() == '/') site.pop_back();
  // Both paths begin with a slash, which is why trailing slashes are taken off the site first. An
  // empty site gives the bare path.
  return site + (thinClient ? "/help/mac-thin/send_error_report" : "/help/Mac/send_error_report.htm");
}

}  // namespace errorreport

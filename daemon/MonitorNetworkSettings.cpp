/*
 * Checks network settings sent by a monitor and writes the accepted ones to two property lists.
 * applyFromMonitor() drives it: it settles whether the peer may ask, then runs each section
 * through its accepted...() filter, which builds a new dictionary from known keys, and hands that
 * to the matching write function. Peer identity comes from the connection, not from the message.
 * The writers share one mutex and end in writeShared(), which sets group and mode.
 */
#include "daemon/MonitorNetworkSettings.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "daemon/NuberoTCPConnection.h"
#include "foundation/text/HVLocalizedString.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace monitornetwork {

namespace {

using platform::Value;
namespace text = platform::text;

constexpr const char* kPercentKeys[] = {"BandwidthThrottleKey", "BandwidthThrottleAutoPauseKey",
                                        "BandwidthThrottleForIdleKey"};
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxCredential = 1024;

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

// A whole number written as a number or as at most `digits` digits.
std::optional<long long> wholeNumber(const Value& v, std::size_t digits) {
  // Booleans are refused first, so that `true` cannot pass as 1 where a percentage or port is
  // wanted.
  if (v.isBool()) return std::nullopt;
  if (v.isNumber()) return v.toInt();
  if (!v.isString()) return std::nullopt;
  const std::string s = v.asString();
  // The length limit also keeps std::stoll from overflowing: with 5 digits "65535" is converted,
  // while "100000" is refused unread. Signs and blanks fail the digit test.
  if (s.empty() || s.size() > digits || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

std::optional<long long> inRange(const Value& v, long long low, long long high) {
  std::optional<long long> n = wholeNumber(v, 5);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// The set covers names, IPv4 and bracketed IPv6 such as "[::1]"; blanks, slashes, "@" and line
// breaks fall outside it.
bool plainHost(const std::string& s) {
  return !s.empty() && s.size() <= kMaxHost &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:[]") == std::string::npos;
}

// Printable text without line breaks, so that no value can add a line to what reads it.
bool plainText(const Value& v, std::size_t max) {
  if (!v.isString()) return false;
  const std::string& s = v.asString();
  if (s.size() > max) return false;
  // The bytes are taken as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters. Empty text passes.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool inGroup(uid_t uid, gid_t wanted) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in `pw` point into this buffer, so it has to live until the last getgrouplist
  // call. A failed lookup counts as not being a member.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  // The primary group is compared directly, which spares the list lookup.
  if (pw.pw_gid == wanted) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small the call fails and puts the needed size in `count`: for 100 groups
  // the first try with 64 fails, the array grows to 100 and the second try fills it.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    if (count <= 0 || count > 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<std::size_t>(i)] == wanted) return true;
  return false;
}

// A missing, oversized or unparsable file and one whose root is no dictionary all read as an empty
// dictionary, so the result can be indexed without a check.
Value readDictionary(const std::string& path) {
  const std::optional<std::string> bytes = platform::safefile::readFile(path, platform::safefile::kPropertyListMaxBytes);
  std::optional<Value> v = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// Written aside and renamed; group "plomar" 0640 when that group exists (the monitor reads both
// files; every account is in the group, so it never writes), else 0600; never through a link.
bool writeShared(const std::string& path, const Value& value) {
  const std::optional<std::string> bytes = platform::plist::serialize(value);
  if (!bytes) return false;
  const std::optional<gid_t> group = platform::groupIdNamed("plomar");
  platform::safefile::WriteOptions o;
  o.mode = group ? 0640 : 0600;
  o.makeFolders = true;
  o.plainFileOnly = true;
  if (!platform::safefile::writeAtomically(path, *bytes, o)) return false;
  if (!group) return true;
  // Group and mode are set through one open descriptor, so the file that was checked is the one
  // changed. A false from here on means that the new content is already in place but its group or
  // mode could not be confirmed.
  platform::fileio::UniqueFd fd = platform::safefile::openForReading(path);
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (st.st_gid != *group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) return false;
  return ::fchmod(fd.get(), 0640) == 0;
}

// Held over the whole read, change and write of the preferences, or two requests in this process
// could each write back a copy lacking the other's values.
std::mutex& fileLock() {
  static std::mutex lock;
  return lock;
}

Outcome writeBandwidth(const Value& accepted, const std::string& user) {
  const std::string path = text::standardizePath(HVLocalizedString("DeamonPreferencePath"));
  if (path.empty() || path[0] != '/') return Outcome::WriteFailed;
  std::lock_guard guard(fileLock());
  Value prefs = readDictionary(path);
  // The account's dictionary is copied and merged, so keys outside `accepted` survive; an entry of
  // another type is replaced.
  Value own = prefs[user].isDictionary() ? Value(prefs[user]) : Value::dictionary();
  for (const auto& [key, value] : accepted.asDictionary()) {
    prefs.set(key, value);
    own.set(key, value);
  }
  prefs.set(user, own);
  return writeShared(path, prefs) ? Outcome::Written : Outcome::WriteFailed;
}

Outcome writeProxy(const Value& accepted) {
  const std::string path = text::standardizePath(HVLocalizedString("ProxySetting"));
  if (path.empty() || path[0] != '/') return Outcome::WriteFailed;
  std::lock_guard guard(fileLock());
  // Nothing is merged here: `accepted` becomes the whole file, so an address from an earlier proxy
  // does not outlive the switch to 0.
  if (accepted["ProxyEnable"].toInt() == 0) {
    const std::string allowed = text::standardizePath(HVLocalizedString("WhitelistedProxySetting"));
    if (!allowed.empty() && allowed[0] == '/') platform::fileio::removeFile(allowed);
  }
  return writeShared(path, accepted) ? Outcome::Written : Outcome::WriteFailed;
}

}  // namespace

Peer peerOf(const PeerSocket* connection, bool fromRootPeer) {
  if (fromRootPeer) return Peer{0, "root"};
  const auto* tcp = dynamic_cast<const NuberoTCPConnection*>(connection);
  // A null connection or one of another class gives a peer without a uid, which
  // mayChangeMachineSettings() refuses.
  if (!tcp) return Peer{};
  return Peer{tcp->peerUid(), tcp->peerAccount()};
}

bool mayChangeMachineSettings(const Peer& peer, const std::string& consoleUser) {
  if (!peer.uid) return false;
  if (*peer.uid == 0) return true;
  // The account must not be empty, or a nameless peer would match when nobody is at the console.
  if (!peer.account.empty() && peer.account == consoleUser) return true;
  const std::optional<gid_t> admins = platform::groupIdNamed(kAdministratorsGroup);
  return admins && inGroup(*peer.uid, *admins);
}

// One bad known key refuses the whole request, while unknown keys are just left behind. The switch
// leaves as a boolean whether it came as true, 1 or "1"; a percentage leaves as a number, so "25"
// becomes 25.
std::optional<Value> acceptedBandwidth(const Value& in) {
  if (!in.isDictionary()) return std::nullopt;
  Value out = Value::dictionary();
  if (in.contains("EnableBandwidthThrottleKey")) {
    const Value& v = in["EnableBandwidthThrottleKey"];
    if (v.isBool()) out.set("EnableBandwidthThrottleKey", v.asBool());
    else if (std::optional<long long> n = inRange(v, 0, 1)) out.set("EnableBandwidthThrottleKey", *n == 1);
    else return std::nullopt;
  }
  for (const char* key : kPercentKeys) {
    if (!in.contains(key)) continue;
    const std::optional<long long> n = inRange(in[key], 1, 100);
    if (!n) return std::nullopt;
    out.set(key, static_cast<int>(*n));
  }
  if (out.size() == 0) return std::nullopt;
  return out;
}

std::optional<Value> acceptedProxy(const Value& in) {
  if (!in.isDictionary()) return std::nullopt;
  const std::optional<long long> choice = inRange(in["ProxyEnable"], 0, 2);
  // A missing ProxyAuthEnable counts as 0; one that is present but out of range refuses the
  // request.
  const std::optional<long long> auth = in.contains("ProxyAuthEnable") ? inRange(in["ProxyAuthEnable"], 0, 1) : 0LL;
  if (!choice || !auth) return std::nullopt;
  Value out = Value::dictionary();
  // With choice 0 the address, port and credentials are neither checked nor copied.
  if (*choice != 0) {
    const Value& host = in["ProxyAddress"];
    if (!host.isString() || !plainHost(host.asString())) return std::nullopt;
    const std::optional<long long> port = inRange(in["ProxyPort"], 1, 65535);
    if (!port) return std::nullopt;
    out.set("ProxyAddress", host.asString());
    // Written back from the parsed number, so 8080 and "08080" both leave as "8080".
    out.set("ProxyPort", std::to_string(*port));
    // Credentials come as a pair: if either key is present, both must be text.
    if (in.contains("ProxyUserName") || in.contains("ProxyPassword")) {
      if (!plainText(in["ProxyUserName"], kMaxCredential) || !plainText(in["ProxyPassword"], kMaxCredential))
        return std::nullopt;
      out.set("ProxyUserName", in["ProxyUserName"].asString());
      out.set("ProxyPassword", in["ProxyPassword"].asString());
    }
  }
  out.set("ProxyEnable", static_cast<int>(*choice));
  out.set("ProxyAuthEnable", static_cast<int>(*auth));
  return out;
}

Outcome applyFromMonitor(const Value& data, const Peer& peer, const std::string& consoleUser) {
  if (!data.isDictionary()) return Outcome::NothingAsked;
  const bool bandwidth = data.contains("BandwidthSettings");
  const bool proxy = data.contains("ProxySettings");
  if (!bandwidth && !proxy) return Outcome::NothingAsked;
  // Rights are settled before any value is examined, so a refused peer gets Refused whether or not
  // its settings are well formed.
  if (!mayChangeMachineSettings(peer, consoleUser)) {
    trace("Refused a network settings change from " + (peer.account.empty() ? std::string("an unknown peer") : peer.account) +
          ": neither the console user nor an administrator");
    return Outcome::Refused;
  }
  const std::string user = data["userName"].isString() ? data["userName"].asString() : std::string();
  std::optional<Value> accepted;
  if (bandwidth) {
    if (!text::isSafePathComponent(user) || !(accepted = acceptedBandwidth(data["BandwidthSettings"]))) {
      trace("Refused malformed bandwidth settings from " + peer.account);
      return Outcome::Malformed;
    }
    // Bandwidth is written before the proxy section is examined. A request with good bandwidth and
    // a bad proxy therefore answers Malformed with the new throttle values already stored.
    if (const Outcome o = writeBandwidth(*accepted, user); o != Outcome::Written) return o;
  }
  if (proxy) {
    if (!(accepted = acceptedProxy(data["ProxySettings"]))) {
      trace("Refused malformed proxy settings from " + peer.account);
      return Outcome::Malformed;
    }
    if (const Outcome o = writeProxy(*accepted); o != Outcome::Written) return o;
  }
  return Outcome::Written;
}

}  // namespace monitornetwork

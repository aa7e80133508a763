// The administrator's propagation for the sub-accounts of a parent account: a Base64 gzip text
// of item lines, applied per targeted sub-account through the item-line intake (administrator
// data passes no lock gate), and lock or unlock lists merged into each other sub-account's locks.

#include <zlib.h>

#include <algorithm>

#include "foundation/HVLocalizedString.h"
#include "foundation/urlEncode.h"
#include "platform/Text.h"
#include "remote/PersistentStorageReadWrite.h"
#include "remote/StoreFiles.h"
#include "remote/XmlItem.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

std::optional<std::string> persistentStorageReadWrite::gunzipCapped(const std::string& bytes, std::size_t cap) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > cap) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {
persistentStorageReadWrite::Strings splitComma(const std::string& s) {
  persistentStorageReadWrite::Strings out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t c = std::min(s.find(',', start), s.size());
    if (c > start) out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool holds(const persistentStorageReadWrite::Strings& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

void persistentStorageReadWrite::parsePropagationDataForAdminAcc(const std::string& message, const std::string& parent,
                                                                 const std::map<std::string, Strings>& subAccounts) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::string data;
  if (const auto packed = urlEncode::base64DecodeString(message))
    data = gunzipCapped(*packed, kMaximumAdminPropagationBytes).value_or("");
  remoteTrace(text::format("Admin Console Propagation Data received for ParentAccount: %@\nData : %@", {parent, data}));

  Strings lockList, unlockList, targets;
  std::string lockKey, unlockKey, install;
  bool all = false;
  std::string lists[5];  // set, sch, bkpset_mac, noti, arch_cleanup
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::optional<Value> item = xmlitem::firstElementAttributes(line);
    const Value attributes = item.value_or(Value::dictionary());
    if (attributes.contains("ulusers")) {
      unlockList = splitComma(attributes["ulusers"].toString());
      unlockKey = attributes["key"].toString();
    } else if (attributes.contains("lousers")) {
      lockList = splitComma(attributes["lousers"].toString());
      lockKey = attributes["key"].toString();
    }
    // The attribute itself, wherever it stands in the line.
    if (attributes.contains("pusers")) {
      const std::string p = attributes["pusers"].toString();
      if (p == "all") all = true;
      else targets = splitComma(p);
    }
    const auto has = [&](const char* t) { return line.find(t) != std::string::npos; };
    if (has("type=\"set\"")) lists[0] += line + "\r\n";
    else if (has("type=\"sch\"")) lists[1] += line + "\r\n";
    else if (has("type=\"bkpset_mac\"")) {
      std::string l = line;
      const std::string from = "key=\"Default BackupSet\"";
      if (const std::size_t i = l.find(from); i != std::string::npos) l.replace(i, from.size(), "key=\"DefaultBackupSet\"");
      lists[2] += l + "\r\n";
    } else if (has("type=\"noti\"")) lists[3] += line + "\r\n";
    else if (has("type=\"install\"")) install = line;
    else if (has("type=\"arch_cleanup\"")) lists[4] += line + "\r\n";
  }

  bool anyTargeted = false;
  for (const auto& [user, profiles] : subAccounts) {
    const std::string name = lower(user);
    if (all || holds(targets, name)) {
      anyTargeted = true;
      for (const std::string& list : lists)
        if (!list.empty()) parsePropagationData(list, user, profiles, false, true);
      continue;
    }
    Value changes;
    if ((holds(lockList, name) || holds(lockList, "all")) && !lockKey.empty()) {
      remoteTrace(text::format("Locks received on data pull for Settings : %@  User: %@", {lockKey, user}));
      changes = fetchLockSettings(lockKey, true);
    } else if ((holds(unlockList, name) || holds(unlockList, "all")) && !unlockKey.empty()) {
      remoteTrace(text::format("UnLocks received on data pull for Settings : %@  User: %@", {unlockKey, user}));
      changes = fetchLockSettings(unlockKey, false);
    } else {
      remoteTrace(text::format("Skipping admin Propagation for user : %@", {user}));
      continue;
    }
    Value locks = storefiles::dictionaryOrEmpty(
        text::standardizePath(text::format(HVLocalizedString("lockDetailsPath"), {user})));
    for (const auto& [field, value] : changes.asDictionary()) locks[field] = value;
    writeLockDetails(locks, user);
    updateUIonAdminLockWithKey(changes, user);
  }
  if (!install.empty() && anyTargeted) remoteInstallFromAdmin(install, parent);
}

}  // namespace remote

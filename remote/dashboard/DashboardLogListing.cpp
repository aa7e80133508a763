#include "remote/dashboard/DashboardLogListing.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <utility>

#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/Text.h"
#include "remote/dashboard/DashboardAlerts.h"

namespace remote::loglisting {

namespace {

using platform::Value;
namespace text = platform::text;

bool isBackupCode(long long code) { return code == 1 || code == 2 || code == 13 || code == 14; }

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

long long codeOf(const std::string& optype) {
  if (optype.empty() || optype.size() > 6 || optype.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(optype);
}

// The item's attributes in the order of its XML line.
std::vector<std::pair<std::string, std::string>> itemFields(const LogNode& r, const std::string& profile,
                                                            const std::string& mpc) {
  const long long code = codeOf(r.optype());
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back("optype", code == 7 ? std::string("Continuous Data Protection")
                                     : LogNode::getOpName(code).value_or(std::string()));
  f.emplace_back("datetime", r.datetime());
  f.emplace_back("duration", r.duration());
  f.emplace_back("status", r.status());
  f.emplace_back("files", r.files());
  f.emplace_back("type", r.optype());
  if (isBackupCode(code)) {
    f.emplace_back("size", r.size());
    if (!r.alert().empty()) f.emplace_back("alert", std::to_string(alerts::getAlertCodeForAlert(r.alert())));
    f.emplace_back("bkpfiles", r.backedupfiles());
  }
  f.emplace_back("filename", text::lastPathComponent(r.logfile()));
  f.emplace_back("mpc", r.mpc().empty() ? mpc : r.mpc());
  if (!r.lpath().empty() && r.lpath() != "No File") f.emplace_back("lpath", r.lpath());
  f.emplace_back("prof", profile);
  return f;
}

Value itemOf(const std::vector<std::pair<std::string, std::string>>& fields, bool polling) {
  if (polling) {
    std::string line = "<item";
    for (const auto& [k, v] : fields) line += " " + k + "=\"" + text::xmlAttributeEscaped(v) + "\"";
    return Value(line + "/>\r\n");
  }
  Value d = Value::dictionary();
  for (const auto& [k, v] : fields) d[k] = v;
  return d;
}

}  // namespace

bool shouldfetchLogsFrom(const platform::Date& from, const platform::Date& to) { return from <= to; }

std::vector<Value> fetchLogsForProfile(const ProfileLogs& source, const std::string& user, bool polling,
                                       const std::string& mpc, const platform::Date& now) {
  std::vector<Value> items;
  if (source.logFolder.empty()) return items;
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(source.logFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  const platform::Date start{now.secondsSince1970 - kWindowSeconds};
  const platform::DateFormatter format(ViewLogsXml::kDateTimePattern);
  for (const std::string& file : files) {
    // One file's records at a time.
    const std::optional<std::vector<LogNode>> records = ViewLogsXml::readDayFile(file);
    if (!records) continue;
    for (const LogNode& r : *records) {
      const std::optional<platform::Date> when = format.parse(r.datetime());
      if (!when || !shouldfetchLogsFrom(start, *when)) continue;
      if (!equalIgnoringCase(r.uname(), user)) continue;
      items.push_back(itemOf(itemFields(r, source.profile, mpc), polling));
    }
  }
  return items;
}

std::vector<Value> adjustLogs(std::vector<std::pair<std::string, std::vector<Value>>> bundles, std::size_t max) {
  std::vector<Value> result;
  std::vector<std::pair<std::string, std::deque<Value>>> remaining;
  for (auto& [profile, items] : bundles)
    if (!items.empty()) remaining.emplace_back(profile, std::deque<Value>(items.begin(), items.end()));
  while (max > 0 && !remaining.empty()) {
    std::stable_sort(remaining.begin(), remaining.end(),
                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    const std::size_t share = max / remaining.size();
    std::size_t leftover = 0;
    std::vector<std::pair<std::string, std::deque<Value>>> kept;
    for (auto& [profile, items] : remaining) {
      if (items.size() > share) {
        for (std::size_t i = 0; i < share; ++i) {
          result.push_back(std::move(items.front()));
          items.pop_front();
        }
        kept.emplace_back(profile, std::move(items));
      } else {
        leftover += share - items.size();
        for (Value& v : items) result.push_back(std::move(v));
      }
    }
    remaining = std::move(kept);
    max = leftover;
  }
  return result;
}

Value fetchLogsAndSend(const std::vector<ProfileLogs>& profiles, const std::string& user, bool polling,
                       const std::string& mpc, const platform::Date& now) {
  std::vector<std::pair<std::string, std::vector<Value>>> bundles;
  for (const ProfileLogs& p : profiles) {
    std::vector<Value> items = fetchLogsForProfile(p, user, polling, mpc, now);
    if (!items.empty()) bundles.emplace_back(p.profile, std::move(items));
  }
  const std::vector<Value> listed = bundles.empty() ? std::vector<Value>() : adjustLogs(std::move(bundles), kMaxLogs);
  if (!polling) {
    Value list = Value::array();
    for (const Value& v : listed) list.push_back(v);
    return list;
  }
  std::string joined;
  for (const Value& v : listed) joined += v.asString();
  return joined.empty() ? Value() : Value(joined);
}

}  // namespace remote::loglisting

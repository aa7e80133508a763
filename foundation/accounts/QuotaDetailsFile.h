#pragma once
// The quota record of a service user (key UserDetailsPath): "TOTALQUOTASIZE" and
// "USEDQUOTASIZE" in megabytes, each a number or the scrambled "%lf" text of one. Several
// components write it; every write here goes through one writer lock (a lock file beside the
// record, so writers in other processes that take it too are ordered as well) and is atomic.
//
// The daemon recalculates it and the monitor reads it; both build this one codec. The record is
// root's alone (0600): an account's programs read the copy root hands the account that signs in on
// the service user (key AccountUserDetailsPath, that account's own 0600 file beside the record),
// which root writes again from its record whenever the record changes. No account reads another's
// figures, and what an account does to its copy changes nothing root reads.
//
// Any thread may call these.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

class QuotaDetailsFile {
 public:
  static std::string pathForUser(const std::string& user);  // "" for an unusable name
  // The account's copy of the record.
  static std::string accountCopyPathForUser(const std::string& user);
  // What this process reads: root its record, an account's program its copy.
  static std::string readablePathForUser(const std::string& user);
  // Root: hands the account `owner` (uid, gid) a fresh copy of the record of `user` (none when
  // there is no record yet). True when the copy is as the record, or neither exists.
  static bool handCopyTo(const std::string& user, uid_t uid, gid_t gid);
  // {"TOTALQUOTASIZE", "USEDQUOTASIZE"} as numbers; zeros when the file is missing or unreadable,
  // a missing value reads as 0 and a negative used space as 0.
  static platform::Value getQuotaDetailsForUser(const std::string& user);
  // Writes both values of `details`: the total as the scrambled "%lf" text when it is a number
  // (else as given), the used space always scrambled, a negative value as 0. Other keys of the
  // file stay.
  static bool updateQuotaDetails(const platform::Value& details, const std::string& user);
  // One read-change-write of the record at `path` under the writer lock: `change` gets what the
  // file holds (nothing when it is missing or not a dictionary) and gives the record to store, or
  // nothing to leave the file as it is. Every writer of a quota record goes through here, so the
  // record always has root's mode and the account's copy follows it.
  static bool editRecord(const std::string& path,
                         const std::function<std::optional<platform::Value>(std::optional<platform::Value>)>& change);
  // Reads a stored value: a number, or scrambled "%lf" text.
  static double readNumber(const platform::Value& v);
};

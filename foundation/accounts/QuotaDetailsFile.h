#pragma once
// The quota record of a service user (key UserDetailsPath): "TOTALQUOTASIZE" and
// "USEDQUOTASIZE" in megabytes, each a number or the scrambled "%lf" text of one. Several
// components write it; every write here goes through one writer lock (a lock file beside the
// record, so writers in other processes that take it too are ordered as well) and is atomic.
//
// The daemon recalculates it and the monitor reads it; both build this one codec.
//
// Any thread may call these.

#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

class QuotaDetailsFile {
 public:
  static std::string pathForUser(const std::string& user);  // "" for an unusable name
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
  // record always has the mode and group the monitors read it with.
  static bool editRecord(const std::string& path,
                         const std::function<std::optional<platform::Value>(std::optional<platform::Value>)>& change);
  // Reads a stored value: a number, or scrambled "%lf" text.
  static double readNumber(const platform::Value& v);
};

#pragma once
// The quota record of a service user (key UserDetailsPath): "TOTALQUOTASIZE" and
// "USEDQUOTASIZE" in megabytes, each a number or the scrambled "%lf" text of one. Several
// components write it; every write here goes through one writer lock (a lock file beside the
// record, so writers in other processes that take it too are ordered as well) and is atomic.
//
// The daemon recalculates it and the monitor reads it; both build this one codec.
//
// Any thread may call these.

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
  // Reads a stored value: a number, or scrambled "%lf" text.
  static double readNumber(const platform::Value& v);
};

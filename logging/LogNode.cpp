/*
 * Maps a numeric operation code to its name through a fixed table, and an element name to the
 * node's own string, which a caller can then read or fill in place.
 */
#include "logging/LogNode.h"

std::optional<std::string> LogNode::getOpName(long long code) {
  // Order is the mapping: code 7 reads kNames[6], "Continuous Backup", so an entry inserted midway
  // shifts every later code.
  static const char* const kNames[] = {"Backup",          "Scheduled Backup",     "Restore",       "Search",
                                       "Delete",          "Rename",               "Continuous Backup",
                                       "Archive Cleanup", "PutBack",              "Periodic Cleanup",
                                       "Schedule Restore", "Sync",                "Local Backup",
                                       "Local Scheduled Backup", "Local Restore", "Local Delete"};
  // The 16 must match the table's length, or the index below could run past its end.
  if (code < 1 || code > 16) return std::nullopt;
  return std::string(kNames[code - 1]);
}

// Matching is exact, so "Size" gives nullptr; the pointer is valid only while this node lives.
std::string* LogNode::fieldNamed(const std::string& name) {
  if (name == "datetime") return &datetime_;
  if (name == "uname") return &uname_;
  if (name == "files") return &files_;
  if (name == "filesinsync") return &filesinsync_;
  if (name == "status") return &status_;
  if (name == "duration") return &duration_;
  if (name == "optype") return &optype_;
  if (name == "content") return &content_;
  if (name == "lpath") return &lpath_;
  if (name == "logfile") return &logfile_;
  if (name == "logname") return &logname_;
  if (name == "alert") return &alert_;
  if (name == "size") return &size_;
  if (name == "backedupfiles") return &backedupfiles_;
  if (name == "mpc") return &mpc_;
  return nullptr;
}

#pragma once
// The administrator's switch that blocks a service user's notices and e-mails
// ("adminNotificationEnableState"), kept in a file of root's alone (key
// AdminNotificationBlockPath, 0600): the account whose notices it blocks can neither lift nor read
// it there. The account's programs see the state in the account's own notification details, where
// the daemon puts a copy for them; nothing the daemon decides reads that copy.
//
// Every road that sends a notice or an e-mail asks isBlocked(); the dashboard's switch goes
// through setState(). Root only for setState. Safe from any thread.

#include <cstdint>
#include <string>

class AdminNotificationBlock {
 public:
  static std::string pathForUser(const std::string& user);  // "" for an unusable name
  // True when the administrator blocked the notices of `user`: the state is a true bool, a non-zero
  // number or a text that reads as true. A missing root file reads the state an older build left
  // in the notification details file, only while that file is still root's own.
  static bool isBlocked(const std::string& user);
  // Records the administrator's state (the dashboard sends an integer).
  static bool setState(const std::string& user, std::int64_t state);
};

#pragma once
// The account of the desktop application's last login (setUserData): the service account, the
// rsync-protocol account name, the password texts, the user-at-server text and the server name,
// read from the last-login details dictionary. Passwords are turned into their text in memory
// only; nothing here writes or logs them. Whether the account uses a private encryption key is
// the account's own each time: one account's key never makes a later account read "EPassword".
// One object per reader; not shared between threads.

#include <optional>
#include <string>

#include "legacy/core/RunnerJobState.h"
#include "platform/Value.h"

namespace legacy {

class RunnerAccountDetails {
 public:
  // `accountHasPrivateKey`: the key marker ("ENCL") of the dictionary's account exists.
  void setUserData(const platform::Value& details, bool accountHasPrivateKey);
  // The fields into a job; account names only where the dictionary gave them.
  void applyTo(RunnerJobState& job) const;

  std::optional<std::string> gNuberoUserName, guserName;  // none when the key is missing
  std::string gPasswordString, scriptPassword, gUserAtServer, gServerName;  // kept when missing
  bool mEncoded = false;
};

}  // namespace legacy

#pragma once
// Names that become one component of a path: a profile (a local account), a service user, a
// device id, a computer's folder name on an account. Whatever brings one into the daemon (a
// message of the local link or of the dashboard, a file read from a home) checks it here, where
// it enters, so that a name such as "../../other/x" never reaches a path. Pure functions; any
// thread.

#include <string>
#include <string_view>

#include "platform/Value.h"

class AccountNames {
 public:
  // One plain component: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
  static bool isPlain(std::string_view name);

  // The key of the first text in `data` that names an account or a machine and is not plain
  // ("" when there is none). Read are the keys the handlers take these names from, at the top
  // of `data` and in its "operationData"; an empty text names nothing and passes.
  static std::string firstNameThatIsNotPlain(const platform::Value& data);
  static bool namesArePlain(const platform::Value& data) { return firstNameThatIsNotPlain(data).empty(); }
};

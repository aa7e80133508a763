#pragma once
// The error report a dashboard user sends about this machine, built by logging's one report
// builder (its dashboard form): system, network and account facts, the user's own text and the
// scrubbed tails of the traces and session logs, posted to the service's notification script,
// and the machine's public address as the service sees it.
//
// Every form value is escaped on its own, so no report text can add a field. Tails are scrubbed
// of the account's password (plain and scrambled) and of the session's token before they leave.
// Both requests have a time-out; `sendOffTheQueue` runs the report on a global queue and calls
// back with what happened, so the caller's channel queue never waits on it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote {

class ErrorReport {
 public:
  struct Options {
    std::string notifyBase;    // "https://host[:port]" of the notification script
    std::string webAppBase;    // "https://host[:port]" of the public-address script
    std::string supportEmail;  // the support desk's address
    std::string applicationName = "Plomar";
    std::chrono::seconds timeout{100};
    // Texts that must not leave the machine (the account's password, its scrambled form, the
    // session's token).
    std::vector<std::string> secrets;
    // Key-table entries of the logs whose tails go in, in order, with their headers.
    std::vector<std::pair<std::string, std::string>> logs = defaultLogs();
  };
  enum class Outcome { Sent, InvalidEmail, ProxyRefused, SendFailed };

  explicit ErrorReport(Options options) : options_(std::move(options)) {}

  // `request`: {"email", "cno", "tno", "msg", "userName", "profile"}.
  Outcome send(const platform::Value& request);
  std::string getRemotePublicIPAddress();
  std::string reportText(const platform::Value& request, const std::string& publicAddress) const;
  std::string formBody(const platform::Value& request, const std::string& report) const;

  // On a global queue; `done` gets the outcome there.
  static void sendOffTheQueue(Options options, platform::Value request, std::function<void(Outcome)> done);
  // The deployment settings' hosts and address.
  static Options fromDeployment();
  static std::vector<std::pair<std::string, std::string>> defaultLogs();
  static const char* outcomeText(Outcome outcome);

 private:
  Options options_;
};

}  // namespace remote

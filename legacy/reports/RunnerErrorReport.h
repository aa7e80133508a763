#pragma once
// The error report a user sends to the service's support from the backup-failure notice: the
// computer's and account's details, the user's fields and the tails of the daemon's logs, built by
// logging's one report builder and posted over verified HTTPS to the service's error-report
// script. The log tails hold no secret: each one the caller names, and the account's own login
// and proxy passwords, are masked there. Safe from any thread; sendError blocks for the request.

#include <string>
#include <vector>

namespace legacy {

// A log's text as UTF-8: its last 204,800 characters; empty when it cannot be read.
constexpr std::size_t kLogTailCharacters = 204800;
std::string getUTT8StringFromFile(const std::string& path);

struct ErrorReportFields {
  std::string userName, email, phone, ticket, subject = "Nubero user feedback", description;
  std::string home;  // the account's home (its login details name its secrets); "" for none
};

// The alert for fields that cannot be sent, or empty when they can.
std::string errorReportAlert(const ErrorReportFields& fields);

// The report text, the logs read through the key table; every secret in them masked.
std::string errorReportText(const ErrorReportFields& fields, const std::vector<std::string>& secrets);

// Posts the report; false with the alert text in `alert` when it could not be sent.
bool sendError(const ErrorReportFields& fields, const std::vector<std::string>& secrets, std::string* alert);

}  // namespace legacy

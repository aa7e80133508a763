#pragma once
// The account scripts the runner asks before and around a job: the account's state, its quota
// figures, the sibling-brand credentials of a service account, the login-details script with
// its addresses, the login dry run of rsync-protocol accounts and the account-upgrade token.
//
// Every request is a POST over verified HTTPS: a host is "host[:port]" (an "https://" prefix is
// allowed, any other scheme is refused without a request), and account names and passwords go
// only in the form-escaped body, never in the URL. Failures are results. Stateless apart from
// the login check's gate; any thread may call these (each call blocks its caller).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace legacy {

class RunnerAccountScripts {
 public:
  // "https://<host><path>" for a host of one of the accepted forms; none otherwise.
  static std::optional<std::string> scriptURL(const std::string& host, const std::string& path);
  // "k1=v1&k2=v2" with every value form-escaped.
  static std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);
  // The reply of a 200 answer; none for a refused host, a failed request or another status.
  static std::optional<std::string> post(const std::string& host, const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         double timeoutSeconds = 900);

  // ---- account state and quota ----
  // 0 active or unknown, 1 expired, 2 cancelled ("Expired" is tested first).
  static int isAccountExpiredForUser(const std::string& statusHost, const std::string& user, const std::string& password);
  // The two parts of a quota reply ("total:used" in KB, cut at its first blank, then at its first
  // tab); none for any other reply or one that holds "HTML".
  static std::optional<std::pair<std::string, std::string>> quotaReplyParts(const std::string& reply);
  // Asks the quota server for the used quota and the account script for the total; the figures
  // (megabytes) go to the service user's quota record. Returns the trace lines it made.
  static std::vector<std::string> recalculateQuota(const std::string& quotaHost, const std::string& scriptHost,
                                                   const std::string& user, const std::string& password,
                                                   const std::string& serviceUser);
  // The total of a quota reply in megabytes ("%0.2lf" text of the first part / 1024).
  static std::optional<std::string> totalQuotaOfReply(const std::string& reply);
  // The used quota in megabytes ("%lf" text of the second part / 1024, a negative value 0).
  static std::optional<std::string> usedQuotaOfReply(const std::string& reply, bool* negative = nullptr);
  // Whether remaining = total - max(0, used), rounded to whole megabytes, is 10 or less.
  static bool quotaNeedsRefresh(double totalMB, double usedMB);

  enum class AccountKind { Unknown, Business, Personal };
  struct SiblingCredentials {
    bool accepted = false;
    std::string account, password, quotaBytes;
    AccountKind kind = AccountKind::Unknown;
    bool kindKept = false;    // the reply says nothing of the kind: the account's stays as it was
    std::string sessionLine;  // the login-failure text for the session log, when refused
  };
  // The sibling-brand account behind a service login, always from the script: its password is
  // never kept in a reversible cache.
  static SiblingCredentials siblingCredentials(const std::string& scriptHost, const std::string& account,
                                               const std::string& password);
  static SiblingCredentials parseSiblingReply(const std::optional<std::string>& reply);
  // The plan and account-type texts: "Business" / "true" make a business account.
  static AccountKind accountKindOfFiles(const std::string& planText, const std::string& accountTypeText);

  // ---- login ----
  // The dry run's output: the first "_exit_cleanup(code=N," line decides (N == 0).
  static bool isLoginSuccess(const std::string& loginInfo);
  struct LoginDetails {
    bool accepted = false;
    std::string accountState;  // "accstat"
    std::string serverName, quotaServerName;
    std::string failure;  // the login-failure text
  };
  // The login-details script ("username", "password" in the body) and its XML reply.
  static LoginDetails loginDetails(const std::string& scriptHost, const std::string& user, const std::string& password);
  static LoginDetails parseLoginDetailsReply(const std::optional<std::string>& reply);

  // The login check of an rsync-protocol account: up to six dry runs; after a failed one the
  // login script may run, at most once a minute per account. TLS stays on whatever the dry runs
  // give: a connection that cannot be made over TLS is no reason to send the account in plain.
  struct LoginCheck {
    std::function<std::string(int attempt)> dryRun;  // the login-info text of one attempt
    std::function<void()> loginScript;
    std::map<std::string, std::chrono::steady_clock::time_point>* lastScriptCall = nullptr;
    std::string account;
    bool daemonJustStarted = false;
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  static bool isValidUser(const LoginCheck& check);

  // The host maps, deployment data: `map` holds host -> host. The entry for `host`, none when the
  // map has none or it is no plain host name (with an optional ":port").
  static std::optional<std::string> mappedHost(const platform::Value& map, const std::string& host);
  static bool isPlainHost(const std::string& host, bool withPort);

  // The Qarn server lookup: {server, web API host}, none when refused.
  static std::optional<std::pair<std::string, std::string>> fetchServerIP(const std::string& lookupHost,
                                                                          const std::string& user,
                                                                          const std::string& password);

  // The sibling brand's server location of an account: a GET naming the account alone. The reply's
  // blank-separated parts: with five or more and a first one ending in `domainSuffix`, {part 2,
  // part 5} (server, quota host); none otherwise.
  static std::optional<std::pair<std::string, std::string>> serverLocation(const std::string& scriptHost,
                                                                           const std::string& user,
                                                                           const std::string& domainSuffix);
  static std::optional<std::pair<std::string, std::string>> parseLocationReply(const std::string& reply,
                                                                               const std::string& domainSuffix);

  // ---- upgrade page ----
  // The token of a "SUCCESS:<token>" reply (line breaks trimmed); none otherwise.
  static std::optional<std::string> tokenOfReply(const std::string& reply);
  // The upgrade page's URL with a fresh token, for the signed-in user's monitor to open as that
  // user; none when the token request failed.
  static std::optional<std::string> upgradePageURL(const std::string& webApplicationHost, const std::string& publicWebHost,
                                                   const std::string& user, const std::string& password);
  // The interface languages for a choice ("fr", "de", "es"; anything else English first).
  static std::vector<std::string> languageList(const std::string& language);
  // The account of a schedule's user name ("acct: jane" -> "acct").
  static std::string notificationAccount(const std::string& name);
};

}  // namespace legacy

#pragma once
// The service's web pages opened in the user's browser. Pages that need the account signed in go
// through a one-time token: the credentials and the page kind are posted to the token script and
// the page the token unlocks is opened. Only the reply to the latest token request acts. The token
// and the user name are escaped where they enter an address; the form escapes both credentials.
//
// Public members: main thread. The token request runs on a worker thread.

#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/Value.h"

class ServiceWebPages : public QObject {
  Q_OBJECT

 public:
  struct Context {
    std::function<std::optional<platform::Value>(const std::string& path)> readLoginDetails;
    std::function<bool()> shouldShowWebFiles;
    std::function<bool()> proxyGate;  // unset: open
    std::function<void(const std::string& url)> open;
  };

  explicit ServiceWebPages(Context context, QObject* parent = nullptr);
  ~ServiceWebPages() override;

  void referNuberoCall();
  // `user`: that account's login details; none: the last-login details.
  void upgradeAccount(const std::optional<std::string>& user = std::nullopt);
  void changePassword();
  void launchWeb();
  void onlineHelp();
  void launchHelpForApp();
  // The sync program's share ("share", "folderPaths" or "filePaths") or browse ("browseFolder",
  // "folderPaths") request; only a "SUCCESS" reply opens a page.
  void syncTokenPage(const std::string& user, const std::string& password, const std::string& operation, const std::string& pathField,
                     const std::string& path);
  // The token reply of request `generation`; acts only for the latest.
  void tokenReply(const std::string& reply, int generation);

  static std::string publicSite();  // without a trailing "/"
  static std::string tokenScript();
  int tokenRequests() const { return generation_; }
  int repliesHandled() const { return replies_; }

 private:
  void tokenPage(const std::string& kind, const std::string& proxyTrace, const std::string& fallback,
                 const std::optional<platform::Value>& details, bool gated = false);
  std::optional<platform::Value> lastLoginDetails() const;
  void postForToken(const std::string& body, bool openSiteOnError);

  Context c_;
  int generation_ = 0;
  int replies_ = 0;
  bool openSiteOnError_ = true;  // of the latest request
  std::thread worker_;
};

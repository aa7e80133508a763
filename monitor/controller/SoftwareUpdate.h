#pragma once
// The monitor's daily update check. It asks the version script which version and setup are
// current and, when the installed one is older, leaves the install marker for the daemon, which
// fetches the setup itself, checks its digest and installs it. The monitor downloads and runs
// nothing.

#include <QObject>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

class SoftwareUpdate : public QObject {
  Q_OBJECT

 public:
  struct Context {
    std::string bundleVersion;  // the installed "CFBundleVersion"
    std::string appName;        // the version script's "appname"
    std::string rootFolder;     // the application root folder (marker and next-check file)
    std::string defaultsFile;   // the application default settings, per account user
    std::string user;           // the account user
    std::function<bool()> proxyGate;
    std::chrono::milliseconds startDelay{5000};
    // The user's own check: the version found and whether it is newer than the installed one.
    std::function<void(const std::string& version, const std::string& setupName, bool newer)> answerUser;
  };
  using Clock = std::chrono::system_clock;

  explicit SoftwareUpdate(Context context, QObject* parent = nullptr);
  ~SoftwareUpdate() override;

  // The next-check date the file holds; 600 seconds before `now` when it cannot be read.
  static Clock::time_point nextCheck(const std::string& file, Clock::time_point now);
  static bool writeNextCheck(const std::string& file, Clock::time_point when);
  // Checks run automatically only for a version that does not end in "00".
  static bool checksAutomatically(const std::string& bundleVersion);

  // The daily check: starts a cycle when one is due; true when it did.
  bool AutomaticUpdate(Clock::time_point now);

  // The dashboard's install request: the marker is left whatever the installed version, unless a
  // cycle runs already (false then).
  bool remoteInstall();
  // The user's own check: asks the version script and only answers; no marker, no next date.
  void updateSoftware();
  // The setup's download page; "" unless the host is HTTPS and the name one plain file name.
  static std::string downloadPage(const std::string& setupName);
  std::string nextCheckFile() const { return c_.rootFolder + "/updatedate.xml"; }
  std::string markerFile() const { return c_.rootFolder + "/checkfile.plist"; }
  void setUser(const std::string& user) { c_.user = user; }
  bool isupdaterunning() const { return isupdaterunning_; }
  const std::string& version() const { return version_; }
  const std::string& setupName() const { return setupName_; }

 signals:
  void cycleEnded();

 private:
  void checkForUpdateWithScript(bool userCheck = false);
  void updateinterface(const std::string& reply, bool userCheck = false);
  // The reply reached the main thread: answers the user's check and decides the cycle, as asked.
  void finishRequest(const std::string& reply);

  Context c_;
  std::string version_, setupName_;
  bool isupdaterunning_ = false;
  bool isRemoteInstall_ = false;
  std::thread worker_;
  bool requestInFlight_ = false;            // main thread only
  bool userWaiting_ = false, cycleWaiting_ = false;
};

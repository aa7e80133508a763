#pragma once
// The monitor's end of the local link: finds the daemon through its port file, connects to
// 127.0.0.1, and reads and writes IPCMessageFrame frames. It acts only when it talks to the
// daemon: the port file must be a regular file owned by root that no one else may write, and
// the socket that answers must belong to root (looked up in the kernel's socket table). A lost
// or refused link is tried again after a pause that doubles up to a cap, so a daemon that is
// down costs no processor time. Lives on the Qt main thread; every call and signal is there.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/IPCMessageFrame.h"
#include "platform/Value.h"

class QTcpSocket;

class MonitorDaemonLink : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint64_t kMaxBodyLength = 1024 * 1024;
  struct Options {
    std::string portFile;
    std::chrono::milliseconds firstRetryDelay{250};
    std::chrono::milliseconds maxRetryDelay{4000};
    std::chrono::milliseconds connectTimeout{5000};
    // What the daemon sends a monitor (notices, progress, tooltips, tables of profiles) is far
    // below this; a longer frame is refused and the link made again.
    std::uint64_t maxBodyLength = kMaxBodyLength;
    uid_t daemonUid = 0;
  };

  explicit MonitorDaemonLink(Options options, QObject* parent = nullptr);
  ~MonitorDaemonLink() override;

  // Starts connecting (now); from then on the link keeps itself up until stop().
  void start();
  void stop();
  // One frame; false when the link is not up (nothing is queued).
  bool send(const platform::Value& message);
  bool isLinked() const { return linked_; }

  // The port the port file names when it passes the owner checks; a reason otherwise.
  struct PortFileCheck {
    std::optional<std::uint16_t> port;
    std::string problem;
  };
  static PortFileCheck readPortFile(const std::string& path, uid_t owner = 0);
  // True when the socket listening on (or accepted from) 127.0.0.1:`port`, seen from our
  // `localPort`, belongs to `owner`.
  static bool peerBelongsTo(std::uint16_t port, std::uint16_t localPort, uid_t owner);

  // Counters for tests and the state dump.
  int connectAttempts() const { return attempts_; }
  int refusals() const { return refusals_; }
  int droppedBodies() const { return droppedBodies_; }
  const std::string& lastProblem() const { return lastProblem_; }
  std::chrono::milliseconds currentRetryDelay() const { return retryDelay_; }

 signals:
  void linked();
  void lost();
  void received(const platform::Value& message);

 private:
  void attempt();
  void scheduleRetry(const std::string& problem);
  void onConnected();
  void onReadyRead();
  void onDisconnected();
  void dropSocket();

  Options options_;
  QTcpSocket* socket_ = nullptr;
  std::optional<IPCMessageFrame::Decoder> decoder_;
  QTimer retryTimer_;
  QTimer connectTimer_;
  std::chrono::milliseconds retryDelay_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  bool linked_ = false;
  bool gotFrame_ = false;
  int attempts_ = 0;
  int refusals_ = 0;
  int droppedBodies_ = 0;
  std::string lastProblem_;
};

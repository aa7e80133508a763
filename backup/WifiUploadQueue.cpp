#include "backup/WifiUploadQueue.h"

#include "platform/FileIO.h"

WifiUploadQueue::WifiUploadQueue(std::string label, Settle settle, std::uint64_t uploadsPerSession)
    : settle_(std::move(settle)), perSession_(uploadsPerSession), queue_(std::make_unique<platform::ThreadQueue>(std::move(label))) {}

WifiUploadQueue::~WifiUploadQueue() {
  stop_ = true;
  queue_.reset();
}

void WifiUploadQueue::setCredentials(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

void WifiUploadQueue::stop() { stop_ = true; }

void WifiUploadQueue::add(Upload upload) {
  ++pending_;
  queue_->async([this, upload = std::move(upload)] { run(upload); });
}

void WifiUploadQueue::run(const Upload& upload) {
  if (stop_) {
    --pending_;
    if (settle_) settle_(Outcome::Stopped, upload, "");
    return;
  }
  if (!session_ || ++onSession_ > perSession_) {
    session_ = std::make_unique<WifiWebDavSession>(&stop_);
    session_->setCredentials(user_, password_);
    onSession_ = 0;
    ++sessions_;
  }
  // The companion goes first; the file's own answer is what counts.
  const std::string chk = upload.stagedPath + "_.chk";
  if (platform::fileio::exists(chk)) session_->putMakingCollections(upload.url + "_.chk", chk, collections_);
  const WifiWebDavSession::Result r = session_->putMakingCollections(upload.url, upload.stagedPath, collections_);
  Outcome outcome = Outcome::Arrived;
  std::string reason;
  if (stop_) {
    outcome = Outcome::Stopped;
  } else if (!r.transportOk) {
    outcome = Outcome::Unreachable;
    reason = r.error;
  } else if (!r.ok()) {
    reason = "HTTP " + std::to_string(r.httpStatus);
    outcome = r.httpStatus == 401 ? Outcome::LoginRefused : r.httpStatus == 507 ? Outcome::Full : Outcome::Refused;
  }
  // Settled: what the callback sees pending is what is still to come.
  --pending_;
  if (settle_) settle_(outcome, upload, reason);
}

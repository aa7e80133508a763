/*
 * Performs a transfer on a worker thread while the calling thread waits and handles the results.
 * The responder's callbacks run on the worker and only queue closures; the calling thread drains
 * the queue, so the delegate, outputData_, mError_ and the progress flag are touched on that
 * thread alone and need no lock. The worker queues its closing event, then marks the queue
 * finished, and run returns after draining it and joining the worker.
 */
#include "foundation/http/SynchronousWrapper.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "foundation/http/URLChallengeResponder.h"
#include "foundation/http/URLTransfer.h"
#include "platform/Dispatch.h"
#include "platform/Trace.h"

namespace {

// Events of the worker, run in order on the waiting thread.
class EventQueue {
 public:
  // Called on the worker. The lock is released before the notification, so the woken thread
  // doesn't have to wait for it.
  void push(std::function<void()> event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  // Runs the queued events; true once the worker has finished and nothing is left.
  bool drain() {
    for (;;) {
      // The event is moved out and run without the lock, so the worker can go on queueing while a
      // delegate call takes its time.
      std::function<void()> event;
      {
        std::lock_guard lock(mutex_);
        // The finished flag counts only when the queue is empty, so events queued before finish()
        // are still run.
        if (events_.empty()) return finished_;
        event = std::move(events_.front());
        events_.pop_front();
      }
      event();
    }
  }
  // Returning early or after 10 ms with nothing queued does no harm, because the caller loops back
  // to drain().
  void waitBriefly() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return finished_ || !events_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> events_;
  bool finished_ = false;
};

}  // namespace

void SynchronousWrapper::SetUserName(const std::string& userName, const std::string& password) {
  mUserName = userName;
  mPassword = password;
}

std::string SynchronousWrapper::sendSynchronousRequest(const URLRequest& request, std::optional<URLError>* error) {
  // Bytes that came before a failure stay in outputData_ and are returned along with the error, so
  // a caller has to look at `error` and not just at the body. The status code is not reported by
  // this call.
  outputData_.clear();
  isSynchrounousRequestIsInProgress_ = true;
  run(request, false);
  if (error) *error = mError_;
  return outputData_;
}

void SynchronousWrapper::ConnectRequest(const URLRequest& request, std::optional<URLError>* error) {
  run(request, true);
  if (error) *error = mError_;
}

void SynchronousWrapper::run(const URLRequest& request, bool forwardToDelegate) {
  mError_.reset();
  // The worker uses this queue, the responder and the other locals by reference; the join at the
  // end keeps them alive for as long as it needs them.
  EventQueue events;

  URLChallengeResponder::Settings settings;
  settings.clientCertificateCancelledTrace =
      "Authentication challenge in synchronouswrapper cancelled for: { URL: " + URLTransfer::describeURL(request.URL) +
      " }";
  settings.userName = mUserName;
  settings.password = mPassword;
  URLChallengeResponder responder(settings);
  std::optional<URLError> authError;  // written and read on the worker
  responder.onCredentialsCancelled = [&](bool proxy, int failures) {
    URLError e;
    e.domain = kSynchronousWrapperAuthErrorDomain;
    e.code = kSynchronousWrapperAuthErrorCode;
    e.description = "The authentication challenge was cancelled.";
    e.userInfo["challenge"] = std::string(proxy ? "proxy" : "server") + " authentication for " +
                              URLTransfer::describeURL(request.URL) + ", previous failures " + std::to_string(failures);
    authError = e;
  };
  responder.onResponse = [&](const URLResponse& response) {
    if (!forwardToDelegate) return;
    // The response is copied into the event, since the event may run after this callback has
    // returned. The body bytes below are copied for the same reason.
    events.push([this, response] {
      if (delegate_) delegate_->connectionDidReceiveResponse(*this, response);
    });
  };
  responder.onData = [&](std::string_view data) {
    events.push([this, forwardToDelegate, bytes = std::string(data)] {
      if (forwardToDelegate) {
        if (delegate_) delegate_->connectionDidReceiveData(*this, bytes);
      } else {
        outputData_.append(bytes);
      }
    });
  };
  URLTransfer::Options options;
  // The responder's answer merely says whether to use credentials; the name and password
  // themselves reach the transfer through these options.
  options.proxyUserName = mUserName;
  options.proxyPassword = mPassword;

  std::thread worker([&] {
    const URLTransfer::Result result = URLTransfer::perform(request, options, responder);
    // Covers a transfer that ended with no response or data event after the certificate challenge;
    // those events would have released the keychain already.
    responder.clearTempKeychain();
    if (result.completed) {
      events.push([this, forwardToDelegate] {
        isSynchrounousRequestIsInProgress_ = false;
        if (forwardToDelegate && delegate_) delegate_->connectionDidFinishLoading(*this);
      });
    } else {
      // The error recorded at the cancelled challenge takes precedence over the transfer's own, so
      // callers see the "Auth error" domain and code 1001.
      const URLError failure = authError ? *authError : result.error.value_or(URLError{});
      events.push([this, forwardToDelegate, failure] {
        // Cleared before the delegate is called, so a delegate that asks sees the request as
        // ended.
        isSynchrounousRequestIsInProgress_ = false;
        platform::trace(platform::TraceKind::AppInterface, "\nConnection failed on retry \n", true);
        mError_ = failure;
        if (forwardToDelegate && delegate_) delegate_->connectionDidFailWithError(*this, failure);
      });
    }
    // Must follow the closing event: if it came first, drain() could return true and leave that
    // event unrun.
    events.finish();
  });

  // Keep the main loop serving when this is its thread; elsewhere there is no loop to serve.
  const bool onMainLoop = platform::mainQueue().isCurrent();
  boost::asio::io_context& io = platform::mainIoContext();
  while (!events.drain()) {
    // A stopped io_context returns from run_one_for at once, which would turn this loop into a
    // busy spin, so the queue's own wait is used then.
    if (onMainLoop && !io.stopped()) {
      // Runs at most one handler, or gives up after 10 ms. A push doesn't wake this wait, so an
      // event can sit for about that long. Other main-loop blocks run inside this call and may
      // change state the caller shares with them.
      io.run_one_for(std::chrono::milliseconds(10));
    } else {
      events.waitBriefly();
    }
  }
  worker.join();
}

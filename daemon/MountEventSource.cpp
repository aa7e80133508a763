/*
 * Turns changes of the kernel's mount table into mount and unmount calls on a sink. start() opens
 * a libmount monitor and takes a first snapshot of the volumes; each wake-up of its descriptor
 * compares a new snapshot with the last one and reports the differences. stop() is final: start()
 * does nothing after it.
 */
#include "daemon/MountEventSource.h"

#include <libmount/libmount.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/DescriptorWatch.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Dispatch.h"
#include "platform/Trace.h"

namespace {

std::set<std::string> mountedVolumes() {
  std::set<std::string> volumes;
  for (const std::string& path : HVUtility::listMountedVolumesPaths()) {
    if (path != "/") volumes.insert(path);
  }
  return volumes;
}

}  // namespace

struct MountEventSource::Impl : std::enable_shared_from_this<MountEventSource::Impl> {
  SystemEventSink* sink = nullptr;  // main loop only
  libmnt_monitor* monitor = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
  std::set<std::string> known;
  bool stopped = false;

  void open() {
    // Cleanup must know every volume that was ever mounted inside a backed-up folder.
    HVUtility::recordMountPointsSeen();
    monitor = mnt_new_monitor();
    if (!monitor || mnt_monitor_enable_kernel(monitor, 1) < 0) {
      platform::trace(platform::TraceKind::Daemon, "The mount table cannot be watched: volume events are not followed",
                      true);
      // Leaves monitor null again, so a later start() may try once more.
      close();
      return;
    }
    const int fd = mnt_monitor_get_fd(monitor);
    if (fd < 0) {
      close();
      return;
    }
    // Taken once the monitor listens: a volume mounted around this moment is either in the
    // snapshot or found by the next comparison. Volumes already here are not reported.
    known = mountedVolumes();
    descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(platform::mainIoContext(), fd);
    arm();
  }

  void arm() {
    watchReadable(shared_from_this(), [](Impl& s) {
      s.changed();
      return true;
    });
  }

  void changed() {
    const char* file = nullptr;
    int type = 0;
    // Which entry changed does not matter; emptying the queue keeps handled changes from waking
    // the loop again.
    while (mnt_monitor_next_change(monitor, &file, &type) == 0) {
    }
    HVUtility::recordMountPointsSeen();
    std::set<std::string> now = mountedVolumes();
    std::vector<std::string> gone, added;
    for (const auto& v : known) {
      if (!now.count(v)) gone.push_back(v);
    }
    for (const auto& v : now) {
      if (!known.count(v)) added.push_back(v);
    }
    // With known {/a, /b} and now {/b, /c}, /a is reported as unmounted, then /c as mounted.
    known = std::move(now);
    for (const auto& v : gone) {
      // Tested for each volume, since a handler may call stop(), which clears it.
      if (sink) sink->volumeDidUnmount(v);
    }
    for (const auto& v : added) {
      if (sink) sink->volumeDidMount(v);
    }
  }

  void close() {
    if (descriptor) {
      boost::system::error_code ignored;
      descriptor->cancel(ignored);
      descriptor->release();  // the monitor owns the descriptor
      descriptor.reset();
    }
    if (monitor) {
      mnt_unref_monitor(monitor);
      monitor = nullptr;
    }
  }
};

MountEventSource::MountEventSource() : impl_(std::make_shared<Impl>()) {}

MountEventSource::~MountEventSource() { stop(); }

void MountEventSource::start(SystemEventSink* sink) {
  if (impl_->monitor || impl_->stopped) return;
  impl_->sink = sink;
  impl_->open();
}

void MountEventSource::stop() {
  impl_->stopped = true;
  impl_->sink = nullptr;
  impl_->close();
}

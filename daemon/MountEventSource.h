#pragma once
// Volumes that are mounted and unmounted, from the kernel's mount table (the libmount monitor,
// served on the main loop). A volume is what HVUtility lists as a mounted volume besides "/".

#include <memory>

#include "daemon/SystemEventSource.h"

class MountEventSource : public SystemEventSource {
 public:
  MountEventSource();
  ~MountEventSource() override;
  void start(SystemEventSink* sink) override;
  void stop() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/*
 * Keeps one process-wide upload factory behind a mutex and builds wrappers through it, so
 * registration and creation may happen on different threads.
 */
#include "logging/EngineUploadWrapper.h"

#include <mutex>

#include "platform/Trace.h"

namespace {

std::mutex gFactoryLock;
EngineUploadFactory gFactory;

}  // namespace

void setEngineUploadFactory(EngineUploadFactory factory) {
  std::lock_guard lock(gFactoryLock);
  gFactory = std::move(factory);
}

std::unique_ptr<EngineUploadWrapper> makeEngineUploadWrapper(const EngineUploadSettings& settings) {
  EngineUploadFactory factory;
  {
    // Only the copy is made under the lock; a factory that itself registers another one would
    // otherwise deadlock on this mutex.
    std::lock_guard lock(gFactoryLock);
    factory = gFactory;
  }
  if (!factory) {
    static std::once_flag reported;
    std::call_once(reported, [] {
      platform::trace(platform::TraceKind::Daemon, "EngineUpload.makeEngineUploadWrapper is not available in this build",
                      true);
    });
    return nullptr;
  }
  return factory(settings);
}

#include "logging/EngineUploadWrapper.h"

#include <mutex>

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
    std::lock_guard lock(gFactoryLock);
    factory = gFactory;
  }
  return factory ? factory(settings) : nullptr;
}

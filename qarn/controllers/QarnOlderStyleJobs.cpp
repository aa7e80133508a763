/*
 * Keeps one process-wide table from job type to factory, next to the services the daemon supplies.
 * Setters and lookups share a single mutex, and a job type has to be registered before a job of it
 * can be made.
 */
#include "qarn/controllers/QarnOlderStyleJobs.h"

#include <map>
#include <mutex>

namespace qarn {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

QarnJobServices& services() {
  static QarnJobServices s;
  return s;
}

std::map<std::string, QarnJobFactory>& factories() {
  static std::map<std::string, QarnJobFactory> f;
  return f;
}

}  // namespace

void setQarnJobServices(QarnJobServices s) {
  std::lock_guard l(lock());
  services() = std::move(s);
}

const QarnJobServices& qarnJobServices() { return services(); }

void registerQarnJob(const std::string& jobType, QarnJobFactory factory) {
  std::lock_guard l(lock());
  factories()[jobType] = std::move(factory);
}

std::shared_ptr<OlderStyleJob> makeQarnJob(const OlderStyleJobSetup& setup, std::function<void()> finished) {
  QarnJobFactory factory;
  {
    std::lock_guard l(lock());
    const std::string type = setup.isVersionRestore ? std::string("VersionRestore") : setup.jobType;
    auto it = factories().find(type);
    if (it == factories().end()) return nullptr;
    factory = it->second;
  }
  // Called on a copy after the mutex is released, so a factory may itself use this registry
  // without deadlocking.
  return factory(setup, std::move(finished));
}

}  // namespace qarn

#include "testing/DaemonProcess.h"

#include "platform/PropertyList.h"

namespace plomartest {

std::unique_ptr<platform::Process> spawnDaemon(const std::string& program, const TempKeyTable& keys,
                                               const std::map<std::string, std::string>& extra, std::string* error) {
  platform::ProcessOptions o;
  o.executable = program;
  o.extraEnvironment = keys.environment();
  for (const auto& [k, v] : extra) o.extraEnvironment[k] = v;
  o.standardOutput = platform::ProcessOutput::null();
  o.standardError = platform::ProcessOutput::null();
  return platform::Process::spawn(o, error);
}

bool recordRecentDaemonStart(const TempKeyTable& keys) {
  return platform::plist::writeFile(keys.value("RemoteLoginCount"),
                                    platform::Value::dictionary({{"lastTimeDaemonStarted", platform::Date::now()}}));
}

}  // namespace plomartest

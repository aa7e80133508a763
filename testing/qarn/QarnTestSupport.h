#pragma once
// Pieces the qarn tests share: environment switches of the engine stand-in for one test, the
// engine stand-in's runs that fill its store, and a recorder of search callbacks.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Value.h"

namespace qarntest {

// Sets variables for the test (the engine stand-in inherits them) and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [key, old] : saved_) {
      if (old) ::setenv(key.c_str(), old->c_str(), 1);
      else ::unsetenv(key.c_str());
    }
  }
  void set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }

 private:
  void remember(const std::string& key) {
    if (saved_.count(key)) return;
    const char* old = ::getenv(key.c_str());
    saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// One run of the engine stand-in; its exit status, or -1 when it could not run.
inline int runEngine(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.executable = ENGINE_SIM_PATH;
  o.arguments = args;
  platform::RunResult r = platform::runProcess(o, std::chrono::seconds(120));
  return r.started ? r.exitCode : -1;
}

// What a search told its delegate, in order: "start", "data", "finish", "fail", "cancel".
struct SearchEvents {
  struct Event {
    std::string kind;
    platform::Array records;
    std::string error;
  };

  void add(Event e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // Waits for the end; false when none came in time.
  bool waitForEnd(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return endsLocked() > 0; });
  }
  std::vector<Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Event& e : snapshot()) out.push_back(e.kind);
    return out;
  }
  // The one end event ("" when none, "many" when more than one).
  std::string end() {
    std::lock_guard lock(mutex);
    std::string found;
    for (const Event& e : events) {
      if (e.kind == "finish" || e.kind == "fail" || e.kind == "cancel") found = found.empty() ? e.kind : "many";
    }
    return found;
  }
  std::string error() {
    for (const Event& e : snapshot())
      if (e.kind == "fail") return e.error;
    return {};
  }
  // Every record delivered, by "FileName".
  std::map<std::string, platform::Value> records() {
    std::map<std::string, platform::Value> out;
    for (const Event& e : snapshot())
      for (const platform::Value& r : e.records) out[r["FileName"].asString()] = r;
    return out;
  }
  std::size_t recordCount() {
    std::size_t n = 0;
    for (const Event& e : snapshot()) n += e.records.size();
    return n;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;

 private:
  int endsLocked() const {
    int n = 0;
    for (const Event& e : events) n += e.kind == "finish" || e.kind == "fail" || e.kind == "cancel";
    return n;
  }
};

}  // namespace qarntest

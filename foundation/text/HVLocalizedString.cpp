#include "foundation/text/HVLocalizedString.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/text/HVLocalizedPort.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

constexpr const char* kTableFileName = "Localizable.plist";

struct KeyTable {
  std::once_flag once;
  std::unordered_map<std::string, std::string> entries;
  std::string failedPath;            // set when the table could not be read
  std::atomic<bool> failureReported{false};
};

// Replaced only by the test hook; lookups otherwise see one table for the life of the process.
std::unique_ptr<KeyTable>& tableSlot() {
  static std::unique_ptr<KeyTable> slot = std::make_unique<KeyTable>();
  return slot;
}

void load(KeyTable& table) {
  const std::string path =
      platform::text::appendingPathComponent(platform::hostpaths::bundleResourcesDir(), kTableFileName);
  std::optional<platform::Value> root = platform::plist::readFile(path);
  if (!root || !root->isDictionary()) {
    table.failedPath = path;
    return;
  }
  for (const auto& [key, value] : root->asDictionary()) {
    if (value.isString()) table.entries.emplace(key, value.asString());
  }
}

const KeyTable& loadedTable() {
  KeyTable& table = *tableSlot();
  std::call_once(table.once, load, std::ref(table));
  // The trace sink may itself look keys up, so the failure is reported outside the one-time step.
  if (!table.failedPath.empty() && !table.failureReported.exchange(true)) {
    platform::trace(platform::TraceKind::Daemon,
                    platform::text::format("Could not read the key table at %@", {table.failedPath}), true);
  }
  return table;
}

}  // namespace

std::string HVLocalizedString(const std::string& key) {
  const KeyTable& table = loadedTable();
  auto it = table.entries.find(key);
  return it == table.entries.end() ? key : it->second;
}

std::string HVLocalizedString(const char* key) {
  if (key == nullptr) return std::string();
  return HVLocalizedString(std::string(key));
}

std::string HVLocalizedString(const std::optional<std::string>& key) {
  if (!key) return std::string();
  return HVLocalizedString(*key);
}

std::uint16_t HVLocalizedPort(const char* key, std::uint16_t fallback) {
  const std::string value = HVLocalizedString(key);
  char* end = nullptr;
  const unsigned long n = std::strtoul(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || n == 0 || n > 65535) return fallback;
  return static_cast<std::uint16_t>(n);
}

namespace {
std::atomic<std::uint64_t> tableGeneration{0};
}  // namespace

void HVLocalizedStringResetForTesting() {
  tableSlot() = std::make_unique<KeyTable>();
  tableGeneration.fetch_add(1);
}

std::uint64_t HVLocalizedStringGeneration() { return tableGeneration.load(std::memory_order_acquire); }

// Works on a schedule store from a process of its own, as the monitor (or another account) does:
//   schedule_store_editor <store> <prefix> <count>   adds <count> items named "<prefix>-<n>", one
//                                                    locked read-change-write each
//   schedule_store_editor hold <store> <marker>      takes the store's lock, writes <marker>, and
//                                                    keeps the lock until it is killed
//   schedule_store_editor read <store>               prints each item's password, one a line
//   schedule_store_editor plant <store> <profile> <user> [<time>]
//                                                    adds an immediate item for <user> on <profile>,
//                                                    due now or at <time> (seconds since 1970); the
//                                                    store is made when missing
//   schedule_store_editor plant-local <store> <profile> <user>
//                                                    the same for an immediate local backup
//   schedule_store_editor setting <file> <key> <text>
//                                                    sets <key> of a per-account settings file as
//                                                    the monitor changes it (locked, other keys kept)
// Exits 0 when it did what it was asked, 1 when not.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Value.h"
#include "schedule/ScheduleSettingsFile.h"
#include "schedule/SchedulesArchive.h"

namespace {

int hold(const SchedulesArchive& store, const std::string& marker) {
  const bool ok = store.edit([&](SchedulesArchive::Items&) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    for (;;) ::pause();
    return false;
  });
  return ok ? 0 : 1;
}

int plant(const SchedulesArchive& store, const std::string& profile, const std::string& user, const char* time,
          std::int32_t backupType = NuberoScheduleItem::kOnlineBackup) {
  NuberoScheduleItem item;
  item.backupType = backupType;
  item.profileName = profile;
  item.nuberoUserName = user;
  item.username = user + ": " + profile;
  item.frequency = NuberoScheduleItem::kImmediate;
  item.scheduleTime = platform::Date{time ? std::atof(time) : std::floor(platform::Date::now().secondsSince1970)};
  if (store.edit([&](SchedulesArchive::Items& items) {
        items.push_back(item);
        return true;
      })) {
    return 0;
  }
  return !store.read() && store.write({item}) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(SchedulesArchive(argv[2]), argv[3]);
  if (mode == "plant" && (argc == 5 || argc == 6)) {
    return plant(SchedulesArchive(argv[2]), argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  }
  if (mode == "plant-local" && argc == 5) {
    return plant(SchedulesArchive(argv[2]), argv[3], argv[4], nullptr, NuberoScheduleItem::kLocalBackup);
  }
  if (mode == "setting" && argc == 5) {
    const std::string key = argv[3], text = argv[4];
    return schedule::ScheduleSettingsFile::edit(argv[2], [&](platform::Value& file) {
             file.set(key, text);
             return true;
           })
               ? 0
               : 1;
  }
  if (mode == "read" && argc == 3) {
    const std::optional<SchedulesArchive::Items> items = SchedulesArchive(argv[2]).read();
    if (!items) return 1;
    for (const NuberoScheduleItem& item : *items) std::printf("%s\n", item.password.c_str());
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <store> <prefix> <count> | hold <store> <marker> | read <store> | "
                 "plant <store> <profile> <user> [<time>] | plant-local <store> <profile> <user>\n", argv[0]);
    return 2;
  }
  const SchedulesArchive store(argv[1]);
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    const bool ok = store.edit([&](SchedulesArchive::Items& items) {
      NuberoScheduleItem item;
      item.username = prefix + "-" + std::to_string(i);
      items.push_back(item);
      return true;
    });
    if (!ok) {
      std::fprintf(stderr, "edit %d failed\n", i);
      return 1;
    }
  }
  return 0;
}

// Edits a schedule store from a process of its own, as the monitor does while the daemon edits:
//   schedule_store_editor <store> <name prefix> <count>
// adds <count> items named "<prefix>-<n>", one locked read-change-write each.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "schedule/SchedulesArchive.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <store> <prefix> <count>\n", argv[0]);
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

// Test helper: holds a dashboard persistence queue the way a session does, so a test can kill it
// with signal 9 mid-drain. Appends COUNT "Settings" records to JOURNAL, prints "appended", then
// drains: the first record is taken by the sender, the second one's send never returns.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "remote/dashboard/DashboardPersistenceQueue.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  remote::DashboardPersistenceQueue queue(argv[1]);
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) queue.append("Settings", "record " + std::to_string(i));
  std::printf("appended\n");
  std::fflush(stdout);
  int calls = 0;
  queue.drain([&](const remote::DashboardRecord&) {
    if (++calls == 1) return remote::SendOutcome::Sent;
    std::printf("sending\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  return 0;
}

#include "schedule/SchedulesArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "testing/TestSupport.h"

#ifndef SCHEDULE_STORE_EDITOR
#error "SCHEDULE_STORE_EDITOR must name the store editor program"
#endif

namespace {

NuberoScheduleItem named(const std::string& name) {
  NuberoScheduleItem i;
  i.username = name;
  return i;
}

TEST(SchedulesArchive, AStoreIsWrittenWholeAndNeverOpenToOtherAccounts) {
  plomartest::TempDir dir;
  const SchedulesArchive store(dir / "schedule/schedules.plist");
  ASSERT_TRUE(store.write({named("a"), named("b")}));
  const std::optional<SchedulesArchive::Items> items = store.read();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].username, "b");
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat((store.path() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST(SchedulesArchive, AMissingOrUnreadableStoreReadsAsNothingAndAnEditWritesNothing) {
  plomartest::TempDir dir;
  const SchedulesArchive store(dir / "schedules.plist");
  EXPECT_FALSE(store.read());
  bool called = false;
  EXPECT_FALSE(store.edit([&](SchedulesArchive::Items&) {
    called = true;
    return true;
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(platform::fileio::exists(store.path()));
  ASSERT_TRUE(plomartest::writeWholeFile(store.path(), "not an archive"));
  EXPECT_FALSE(store.read());
}

TEST(SchedulesArchive, ALinkAtTheStoresNameIsNeitherReadNorWrittenThrough) {
  plomartest::TempDir dir;
  const SchedulesArchive elsewhere(dir / "elsewhere.plist");
  ASSERT_TRUE(elsewhere.write({named("secret")}));
  const std::string before = plomartest::readWholeFile(elsewhere.path());
  const SchedulesArchive store(dir / "schedules.plist");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.path().c_str()), 0);
  EXPECT_FALSE(store.read());
  ASSERT_TRUE(store.write({named("mine")}));
  EXPECT_EQ(plomartest::readWholeFile(elsewhere.path()), before);
  struct stat st {};
  ASSERT_EQ(::lstat(store.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(SchedulesArchive, EditsFromTwoProcessesAtOnceLoseNeitherEdit) {
  plomartest::TempDir dir;
  const SchedulesArchive store(dir / "schedules.plist");
  ASSERT_TRUE(store.write({}));
  constexpr int kEdits = 60;
  platform::ProcessOptions o;
  o.executable = SCHEDULE_STORE_EDITOR;
  o.arguments = {store.path(), "monitor", std::to_string(kEdits)};
  std::string error;
  std::unique_ptr<platform::Process> other = platform::Process::spawn(o, &error);
  ASSERT_TRUE(other) << error;
  for (int i = 0; i < kEdits; ++i) {
    ASSERT_TRUE(store.edit([&](SchedulesArchive::Items& items) {
      items.push_back(named("daemon-" + std::to_string(i)));
      return true;
    }));
  }
  ASSERT_TRUE(other->wait(std::chrono::milliseconds(60000)));
  EXPECT_EQ(other->exitCode(), std::optional<int>(0));
  const std::optional<SchedulesArchive::Items> items = store.read();
  ASSERT_TRUE(items);
  std::set<std::string> names;
  for (const NuberoScheduleItem& i : *items) names.insert(i.username);
  EXPECT_EQ(names.size(), 2u * kEdits);
  EXPECT_TRUE(names.count("monitor-" + std::to_string(kEdits - 1)));
  EXPECT_TRUE(names.count("daemon-" + std::to_string(kEdits - 1)));
}

}  // namespace

// The dashboard persistence queue: its journal, the drain's keep-or-send rules, the polling
// channels and payloads, and the log-folder watch.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "remote/dashboard/DashboardPersistence.h"
#include "remote/dashboard/DashboardPersistenceQueue.h"
#include "testing/TestSupport.h"

namespace {

using remote::DashboardPersistenceQueue;
using remote::DashboardRecord;
using remote::SendOutcome;
namespace fs = std::filesystem;

std::vector<std::string> typesOf(const std::vector<DashboardRecord>& records) {
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(r.type);
  return types;
}

// Gives each test its own temporary folder. The journal lies two levels below it, in folders the
// queue has to create itself. dir_ must stay declared before journal_, whose initializer uses it.
class DashboardQueue : public ::testing::Test {
 protected:
  plomartest::TempDir dir_{"dashboard-queue"};
  std::string journal_ = dir_ / "users/ann/queue.json";
};

TEST_F(DashboardQueue, UnsentRecordsStayInOrderInAnOwnerOnlyJournal) {
  {
    DashboardPersistenceQueue queue(journal_);
    // Each record carries its own type name as data, so the check after reopening can tell that
    // the data came back with the right record.
    for (const char* type : {"ArchiveCleanup", "OnlineBackupSet", "Scheduler", "Settings"}) ASSERT_TRUE(queue.append(type, type));
    std::vector<std::string> offered;
    const std::size_t sent = queue.drain([&](const DashboardRecord& r) {
      offered.push_back(r.type);
      return r.type == "Scheduler" ? SendOutcome::Failed : SendOutcome::Sent;
    });
    EXPECT_EQ(sent, 2u);
    // The failed record ends the drain: what follows it is not offered ahead of it.
    EXPECT_EQ(offered, (std::vector<std::string>{"ArchiveCleanup", "OnlineBackupSet", "Scheduler"}));
  }
  struct stat st {};
  // The mode is read from the file on disk, after the queue object is gone.
  ASSERT_EQ(::stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DashboardPersistenceQueue reopened(journal_);
  EXPECT_EQ(typesOf(reopened.records()), (std::vector<std::string>{"Scheduler", "Settings"}));
  EXPECT_EQ(reopened.records().front().data, platform::Value("Scheduler"));
  reopened.append("Log", "later");
  auto records = reopened.records();
  // The four records had ids 1 to 4 and the first two were sent. The reopened queue holds 3 and 4,
  // so "Log" must get 5; a counter restarted at 1 would break the order the drain depends on.
  EXPECT_GT(records.back().id, records[1].id);
}

// A record the server refused for what it holds leaves the queue for the side file, and the ones
// behind it go on; the side file keeps the last ones only.
TEST_F(DashboardQueue, ARefusedRecordIsSetAsideAndTheRecordsBehindItGoOn) {
  DashboardPersistenceQueue queue(journal_);
  for (const char* type : {"Scheduler", "Settings", "Log"}) ASSERT_TRUE(queue.append(type, type));
  std::vector<std::string> sent;
  // Three records are offered but the count is 2, since a refused record is removed without being
  // counted as sent.
  EXPECT_EQ(queue.drain([&](const DashboardRecord& r) {
              if (r.type == "Settings") return SendOutcome::Refused;
              sent.push_back(r.type);
              return SendOutcome::Sent;
            }),
            2u);
  EXPECT_EQ(sent, (std::vector<std::string>{"Scheduler", "Log"}));
  EXPECT_TRUE(queue.records().empty());
  // A second queue on the same path reads the file, which shows that the removals reached the disk
  // and not just memory.
  EXPECT_TRUE(DashboardPersistenceQueue(journal_).records().empty());
  const std::string aside = journal_ + ".refused";
  std::optional<platform::Value> kept = platform::json::parse(plomartest::readWholeFile(aside));
  ASSERT_TRUE(kept && kept->isArray() && kept->size() == 1u) << plomartest::readWholeFile(aside);
  EXPECT_EQ(kept->at(0)["type"].toString(), "Settings");
  EXPECT_EQ(kept->at(0)["data"], platform::Value("Settings"));
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Appends 35 records with the data 0 to 34. Together with the "Settings" record already set
  // aside, 36 refusals compete for 32 places.
  for (std::size_t i = 0; i < DashboardPersistenceQueue::kMaxRefused + 3; ++i) queue.append("Settings", static_cast<std::int64_t>(i));
  queue.drain([](const DashboardRecord&) { return SendOutcome::Refused; });
  kept = platform::json::parse(plomartest::readWholeFile(aside));
  ASSERT_TRUE(kept && kept->isArray());
  EXPECT_EQ(kept->size(), DashboardPersistenceQueue::kMaxRefused);
  // The survivors are 3 to 34, so the last one holds 34, which is kMaxRefused + 2. A side file
  // that kept the oldest entries would fail here.
  EXPECT_EQ(kept->at(kept->size() - 1)["data"].toInt(), static_cast<std::int64_t>(DashboardPersistenceQueue::kMaxRefused + 2));
}

TEST_F(DashboardQueue, ARecordWithoutAChannelInThisFlowIsPassedOverAndKept) {
  DashboardPersistenceQueue queue(journal_);
  // Queued first on purpose: "Settings" can only be sent if the drain moves on past a record it
  // keeps.
  queue.append("OnlineBackupSetSizeDetails", platform::Value::array());
  queue.append("Settings", "s");
  std::vector<std::string> sent;
  queue.drain([&](const DashboardRecord& r) {
    if (r.type == "OnlineBackupSetSizeDetails") return SendOutcome::NotThisFlow;
    sent.push_back(r.type);
    return SendOutcome::Sent;
  });
  EXPECT_EQ(sent, std::vector<std::string>{"Settings"});
  EXPECT_EQ(typesOf(queue.records()), std::vector<std::string>{"OnlineBackupSetSizeDetails"});
}

TEST_F(DashboardQueue, AFullQueueReplacesTheOldestRecordOfTheNewRecordsType) {
  DashboardPersistenceQueue queue(journal_);
  queue.append("Settings", "oldest settings");
  // The loop starts at 1 because the "Settings" record already fills one place: 1 + 255 logs make
  // exactly 256, and the next append is the first to overflow.
  for (std::size_t i = 1; i < DashboardPersistenceQueue::kMaxRecords; ++i) queue.append("Log", std::to_string(i));
  queue.append("Log", "newest log");
  auto records = queue.records();
  ASSERT_EQ(records.size(), DashboardPersistenceQueue::kMaxRecords);
  EXPECT_EQ(records.front().type, "Settings");
  // Log "1" was dropped as the oldest of its type, while the older "Settings" record stayed in
  // front. That leaves log "2" in second place.
  EXPECT_EQ(records[1].data, platform::Value("2"));
  EXPECT_EQ(records.back().data, platform::Value("newest log"));
  queue.append("Scheduler", "s");  // no record of its type: the oldest of all goes
  // "Settings" was the oldest of all and is gone now, so log "2" has moved to the front.
  EXPECT_EQ(queue.records().front().data, platform::Value("2"));
}

TEST_F(DashboardQueue, RecordsAppendedWhileADrainRunsAreEachSentOnceInAppendOrder) {
  DashboardPersistenceQueue queue(journal_);
  // Needs no lock of its own: the drainer thread alone writes to it until it is joined, and only
  // then does the main thread.
  std::vector<std::int64_t> sent;
  std::atomic<bool> writersDone{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) queue.append("Log", i);
    });
  // Drains run beside the writers and after them; a drain asked for while one runs is folded in.
  std::thread drainer([&] {
    while (!writersDone) queue.drain([&](const DashboardRecord& r) { sent.push_back(r.id); return SendOutcome::Sent; });
  });
  for (auto& t : writers) t.join();
  // Set only after both writers are joined, so the drainer keeps running for as long as records
  // can still arrive.
  writersDone = true;
  drainer.join();
  // Picks up records appended after the drainer's last round, which may have ended just before the
  // flag was set.
  queue.drain([&](const DashboardRecord& r) { sent.push_back(r.id); return SendOutcome::Sent; });
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  // Sorted with no equal neighbours means strictly rising ids, so no record went out twice. With
  // the count of 2 x 20 = 40, none is missing either.
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(DashboardQueue, AnUnreadableJournalIsSetAsideNotOverwritten) {
  ASSERT_TRUE(plomartest::writeWholeFile(journal_, "{not json"));
  DashboardPersistenceQueue queue(journal_);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(plomartest::readWholeFile(journal_ + ".unreadable"), "{not json");
  queue.append("Settings", "s");
  // The append had to start a new, readable journal at the old path; reopening it finds just that
  // one record.
  EXPECT_EQ(DashboardPersistenceQueue(journal_).size(), 1u);
}

TEST_F(DashboardQueue, AHolderKilledMidSendLosesNoRecord) {
  platform::ProcessOptions options;
  options.executable = DASHBOARD_QUEUE_HOLDER_PATH;
  options.arguments = {journal_, "5"};
  options.standardOutput = platform::ProcessOutput::file(dir_ / "holder.out");
  options.endWithParent = true;
  std::string error;
  auto holder = platform::Process::spawn(options, &error);
  ASSERT_TRUE(holder) << error;
  // The second send never returns: the holder is inside the network call when it is killed.
  for (int i = 0; i < 3000 && plomartest::readWholeFile(dir_ / "holder.out").find("sending") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(plomartest::readWholeFile(dir_ / "holder.out").find("sending"), std::string::npos);
  // Signal 9 cannot be caught, so the holder gets no chance to write anything on its way out. What
  // is read back below was on disk before the kill.
  holder->kill(9);
  // Waits for the process to be gone before the journal is opened here.
  holder->wait();

  DashboardPersistenceQueue reopened(journal_);
  std::vector<std::string> left;
  for (const auto& r : reopened.records()) left.push_back(r.data.asString());
  // Only "record 0" is missing: its send had finished and its removal was written. "record 1" was
  // being sent when the kill came and is still first in line.
  EXPECT_EQ(left, (std::vector<std::string>{"record 1", "record 2", "record 3", "record 4"}));
}

TEST(DashboardQueueChannels, EachPollingRecordTypeHasItsChannel) {
  struct Case {
    std::string type;
    std::optional<std::string> channel;
  } cases[] = {
      {"OnlineBackupSet", "annM1joDefault BackupSet_jo"},
      {"LocalBackupSet", "annM1joLocalBackupSet_jo"},
      {"BackupStatus", "annM1jo_bkpstatus"},
      {"Log", "annM1_log"},
      {"Scheduler", "annM1jo_sch"},
      {"Settings", "annM1jo_setting"},
      {"AccountStatus", "annM1jo_accstatus"},
      {"ArchiveCleanup", "annM1jo_archivecleanup"},
      {"OnlineBackupSetSizeDetails", std::nullopt},
      {"archivecleanup", std::nullopt},
  };
  // The user is passed as "Ann" and expected as "ann", while machine and profile keep their case.
  // Only the "Log" name lacks the profile "jo".
  for (const auto& c : cases) EXPECT_EQ(remote::pollingChannelForRecordType(c.type, "Ann", "M1", "jo"), c.channel) << c.type;
}

// Unpacks in a single call into a fixed 1 MiB buffer. Bad input, or text that does not fit, never
// reaches Z_STREAM_END and comes back as an empty string.
std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes really produced, read from the stream before inflateEnd()
  // releases it.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : std::string();
}

TEST(DashboardQueuePayloads, TheLogTextIsBase64OfGzipOrALineBreak) {
  const std::string items = "<item filename=\"a &amp; b\"/>\r\n<item filename=\"c\"/>\r\n";
  auto packed = urlEncode::base64DecodeString(remote::pollingLogText(items));
  ASSERT_TRUE(packed);
  EXPECT_EQ(gunzip(*packed), items);
  // No items give the bare line break, not the Base64 of an empty gzip stream.
  EXPECT_EQ(remote::pollingLogText(""), "\r\n");
}

TEST(DashboardQueueLogWatch, TheLogFolderWantsAnUploadWhenEmptyOrJustChanged) {
  plomartest::TempDir dir{"log-watch"};
  // A fixed moment instead of the clock, so the file ages below are exact however slowly the test
  // runs.
  const double now = 1'800'000'000;
  // Writes the file first and sets its times afterwards, because writing would move the
  // modification time again. A negative age puts the file ahead of now.
  auto touched = [&](const std::string& name, double secondsAgo) {
    const std::string path = dir / name;
    plomartest::writeWholeFile(path, "x");
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now - secondsAgo);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // The missing folder is answered through the iterator's error, the empty one below through
  // finding no item.
  EXPECT_TRUE(remote::logFolderWantsUpload(dir / "missing", now));
  fs::create_directories(dir / "LOGXML");
  EXPECT_TRUE(remote::logFolderWantsUpload(dir / "LOGXML", now));
  // One second outside the 10-second window. The file also sits in a subfolder, so the search has
  // to go below the top level.
  touched("LOGXML/jo/old.xml", 11);
  EXPECT_FALSE(remote::logFolderWantsUpload(dir / "LOGXML", now));
  touched("LOGXML/jo/ahead.xml", -5);
  EXPECT_FALSE(remote::logFolderWantsUpload(dir / "LOGXML", now));
  // One fresh file is enough, even beside the old one and the one dated ahead.
  touched("LOGXML/ann/recent.xml", 5);
  EXPECT_TRUE(remote::logFolderWantsUpload(dir / "LOGXML", now));
}

}  // namespace

#include "foundation/text/HVLocalizedString.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/HVLocalizedPort.h"
#include "platform/FileIO.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"

namespace {

struct TraceLine {
  platform::TraceKind kind;
  std::string message;
  bool flush;
};

class HVLocalizedStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTraceSink([this](platform::TraceKind kind, const std::string& message, bool flush) {
      std::lock_guard lock(mutex_);
      lines_.push_back({kind, message, flush});
    });
  }
  void TearDown() override { platform::setTraceSink(nullptr); }

  std::vector<TraceLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  plomartest::TempKeyTable keys_;
  std::mutex mutex_;
  std::vector<TraceLine> lines_;
};

TEST_F(HVLocalizedStringTest, NoKeyGivesEmptyAndUnknownKeyGivesItself) {
  EXPECT_EQ(HVLocalizedString(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(HVLocalizedString(std::optional<std::string>()), "");
  EXPECT_EQ(HVLocalizedString(std::string()), "");
  EXPECT_EQ(HVLocalizedString("NoSuchKeyInTheTable"), "NoSuchKeyInTheTable");
  EXPECT_EQ(HVLocalizedString(std::optional<std::string>("ApplicationName")), "Plomar");
  EXPECT_EQ(HVLocalizedString(std::string("DaemonTraceFilePath")),
            keys_.mapped("/var/log/plomar/daemon-trace.log"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(HVLocalizedStringTest, TableIsReadOnceAndKept) {
  EXPECT_EQ(HVLocalizedString("ApplicationName"), "Plomar");
  // A changed file is not seen again by this process...
  ASSERT_TRUE(platform::fileio::atomicWrite(keys_.tablePath(), "not a property list"));
  EXPECT_EQ(HVLocalizedString("ApplicationName"), "Plomar");
  // ...until the test hook drops the cache.
  HVLocalizedStringResetForTesting();
  EXPECT_EQ(HVLocalizedString("ApplicationName"), "ApplicationName");
}

TEST_F(HVLocalizedStringTest, UnreadableTableGivesKeysAsValuesAndOneTraceLine) {
  struct Case {
    const char* name;
    bool removeFile;
    const char* bytes;
  };
  for (const Case& c : {Case{"malformed", false, "<plist><dict><key>A</key>"},
                        Case{"not a dictionary", false,
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
                        Case{"missing", true, ""}}) {
    SCOPED_TRACE(c.name);
    if (c.removeFile) {
      ASSERT_TRUE(platform::fileio::removeFile(keys_.tablePath()));
    } else {
      ASSERT_TRUE(platform::fileio::atomicWrite(keys_.tablePath(), c.bytes));
    }
    HVLocalizedStringResetForTesting();
    lines_.clear();
    EXPECT_EQ(HVLocalizedString("DaemonTraceFilePath"), "DaemonTraceFilePath");
    EXPECT_EQ(HVLocalizedString("ApplicationName"), "ApplicationName");
    std::vector<TraceLine> seen = lines();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, platform::TraceKind::Daemon);
    EXPECT_NE(seen[0].message.find(keys_.tablePath()), std::string::npos) << seen[0].message;
  }
}

TEST_F(HVLocalizedStringTest, SinkThatLooksKeysUpDoesNotDeadlock) {
  // The logger's sink takes its file paths from the key table.
  std::string seenInSink;
  platform::setTraceSink([&](platform::TraceKind, const std::string&, bool) {
    seenInSink = HVLocalizedString("DaemonTraceFilePath");
  });
  ASSERT_TRUE(platform::fileio::atomicWrite(keys_.tablePath(), "garbage"));
  HVLocalizedStringResetForTesting();
  EXPECT_EQ(HVLocalizedString("X"), "X");
  EXPECT_EQ(seenInSink, "DaemonTraceFilePath");
}

TEST_F(HVLocalizedStringTest, ConcurrentFirstLookupsSeeTheWholeTable) {
  HVLocalizedStringResetForTesting();
  const std::string expected = "%@/.local/share/plomar/schedules.plist";
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&results, i] { results[i] = HVLocalizedString("SchedulerSettingsFile"); });
    }
  }
  for (const std::string& r : results) EXPECT_EQ(r, expected);
  EXPECT_TRUE(lines().empty());
}

// A port is the whole value in 1..65535; anything else, or no entry, gives the caller's fallback.
TEST_F(HVLocalizedStringTest, PortIsTheWholeDecimalValueInRangeElseTheFallback) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"65368", 65368}, Case{"1", 1}, Case{"65535", 65535}, Case{"0", 7}, Case{"65536", 7},
                        Case{"", 7}, Case{"12x", 7}, Case{"12 ", 7}, Case{"abc", 7}, Case{std::nullopt, 7}}) {
    SCOPED_TRACE(c.value.value_or("(no entry)"));
    if (c.value) keys_.set("NonSSLPort", *c.value);
    else keys_.erase("NonSSLPort");
    EXPECT_EQ(HVLocalizedPort("NonSSLPort", 7), c.port);
  }
}

TEST_F(HVLocalizedStringTest, OverriddenKeyIsSeenAfterSet) {
  keys_.set("ApplicationName", "Other");
  EXPECT_EQ(HVLocalizedString("ApplicationName"), "Other");
  keys_.erase("ApplicationName");
  EXPECT_EQ(HVLocalizedString("ApplicationName"), "ApplicationName");
}

}  // namespace

/*
 * Exercises the SQLite layer on real files: keyed opens, the serial queue, value binding, held
 * statements, attached databases and transactions. The fixture writes a settings file with a
 * passphrase before each test, and the keyed opens depend on it. The tests drive a SQLConnection
 * directly or go through a SQLConnectionQueue, and some then look at the same file through a
 * second connection to see what really reached it.
 */
#include "backupset_db/SQLConnection.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "backupset_db/SQLConnectionQueue.h"
#include "foundation/settings/DeploymentSettings.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using bsdbtest::BackupSetDBTest;

class SQLLayerTest : public BackupSetDBTest {
 protected:
  void SetUp() override {
    BackupSetDBTest::SetUp();
    dir_ = keys_->path("db");
    platform::fileio::createDirectories(dir_, 0700);
    setPassphrase("0badc0de");
  }
  // Replaces the whole settings file and reloads it, so a test can change the passphrase midway
  // and have later opens use the new one.
  void setPassphrase(const std::string& pass) {
    platform::Value settings = platform::Value::dictionary({{"DatabasePassphrase", pass}});
    const std::string file = keys_->value("DeploymentSettingsFile");
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(file), 0700);
    ASSERT_TRUE(platform::plist::writeFile(file, settings));
    DeploymentSettings::reload();
  }
  std::string dir_;
};

// A successful open proves nothing here: SQLCipher notices a missing or wrong key only when it
// first reads a page, so the query on sqlite_master is what decides.
bool readableWithoutKey(const std::string& path) {
  SQLConnection c(path);
  return c.openWithOutKey() && c.executeStatements("SELECT count(*) FROM sqlite_master;");
}

TEST_F(SQLLayerTest, KeyedQueueIsKeyedWhateverTheFlagAndStaysKeyedAfterReopen) {
  const std::string path = dir_ + "/keyed.hv";
  // The false must make no difference: this overload ignores its argument and asks for a keyed
  // connection.
  auto q = SQLConnectionQueue::databaseQueueWithPath(path, false);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->inTransaction([](SQLConnection& db, bool&) {
    // A failing ASSERT_TRUE returns from the lambda only; the queue would still commit and the
    // test would go on to the checks below.
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v text)"));
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?)", {"secret"}));
  }));
  EXPECT_FALSE(readableWithoutKey(path));

  // A connection reopened after close carries the key again and reads the file.
  q->close();
  std::string value;
  EXPECT_TRUE(q->inDatabase([&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery("SELECT v FROM t");
    if (rs.next()) value = rs.stringForColumnIndex(0);
  }));
  EXPECT_EQ(value, "secret");
}

TEST_F(SQLLayerTest, AWrongKeyFailsTheOpenWithATraceLine) {
  const std::string path = dir_ + "/other.hv";
  {
    // Makes a file under a key other than the one in the settings. The CREATE TABLE matters,
    // because it writes the first pages; an empty file would open under any key and there would be
    // no mismatch to find.
    SQLConnection c(path);
    ASSERT_TRUE(c.openWithOutKey());
    ASSERT_TRUE(c.setKey("another-key"));
    ASSERT_TRUE(c.executeUpdate("CREATE TABLE t (v text)"));
  }
  SQLConnection keyed(path);
  EXPECT_FALSE(keyed.open());
  EXPECT_FALSE(keyed.isOpen());
  EXPECT_TRUE(traced("SetKey Value: 0 Last error Message: "));
  // The factory reports the same failure as a null pointer.
  EXPECT_FALSE(SQLConnectionQueue::databaseQueueWithPath(path, true));

  // Without a passphrase in the deployment settings a keyed open fails as well.
  setPassphrase("");
  SQLConnection none(dir_ + "/new.hv");
  EXPECT_FALSE(none.open());
}

TEST_F(SQLLayerTest, StopFlagSkipsBlocksWithoutCreatingTheFile) {
  const std::string path = dir_ + "/stopped.hv";
  auto q = SQLConnectionQueue::databaseQueueWithPath(path);
  ASSERT_TRUE(q);
  q->setStopOperations(true);
  // close() works in spite of the flag. It comes before the unlink so that a later block would
  // have to reopen the connection, which would create the file again and fail the last check.
  q->close();
  ::unlink(path.c_str());
  bool ran = false;
  auto r = q->inTransaction([&](SQLConnection&, bool&) { ran = true; });
  EXPECT_FALSE(r.ran);
  EXPECT_FALSE(q->inDatabase([&](SQLConnection&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(platform::fileio::exists(path));
}

TEST_F(SQLLayerTest, WalIsRefusedInsideATransactionAndShrinkNeedsAnOpenHandle) {
  const std::string path = dir_ + "/wal.hv";
  auto q = SQLConnectionQueue::databaseQueueWithPath(path);
  ASSERT_TRUE(q);
  // Starts true, so the check below also fails when the block never ran.
  bool walInside = true;
  q->inTransaction([&](SQLConnection& db, bool&) {
    db.executeUpdate("CREATE TABLE t (v)");
    walInside = db.setWal();
  });
  EXPECT_FALSE(walInside);
  std::string mode;
  q->inDatabase([&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery("PRAGMA journal_mode");
    if (rs.next()) mode = rs.stringForColumnIndex(0);
  });
  // "delete" is SQLite's default journal mode, so the refused call changed nothing.
  EXPECT_EQ(mode, "delete");

  SQLConnection closed(path);
  EXPECT_FALSE(closed.ShrinkMemory());
  ASSERT_TRUE(closed.openWithOutKey());
  EXPECT_TRUE(closed.ShrinkMemory());
}

TEST_F(SQLLayerTest, BoundValuesRoundTripExactlyAndNeverChangeTheStatement) {
  SQLConnection c(dir_ + "/values.hv");
  ASSERT_TRUE(c.openWithOutKey());
  ASSERT_TRUE(c.executeUpdate("CREATE TABLE t (name text, size integer, data blob)"));
  // The explicit lengths matter: "nul\0in" is 3 + 1 + 2 = 6 bytes, and without the 6 the string
  // would end at "nul". The bytes \xff\xfe are not valid UTF-8 and still have to come back
  // unchanged.
  const std::vector<std::string> awkward = {"it's", "100%_done", "a\nb", std::string("\xff\xfe bad", 6),
                                            "'); DROP TABLE t; --", std::string("nul\0in", 6)};
  // 1LL << 40 is 1099511627776, too large for 32 bits, and the blob begins with a zero byte, so
  // narrowing to int or treating the data as a C string would show up in the comparisons.
  for (const auto& s : awkward) ASSERT_TRUE(c.executeUpdate("INSERT INTO t VALUES (?, ?, ?)", {s, 1LL << 40, SQLValue::Blob{0, 1, 2}}));
  SQLResultSet rs = c.executeQuery("SELECT name, size, data FROM t ORDER BY rowid");
  std::size_t i = 0;
  while (rs.next()) {
    EXPECT_EQ(rs.stringForColumnIndex(0), awkward[i++]);
    EXPECT_EQ(rs.longLongIntForColumnIndex(1), 1LL << 40);
    EXPECT_EQ(rs.dataForColumnIndex(2), (std::vector<std::uint8_t>{0, 1, 2}));
  }
  // Without this count, a loop that ended early would pass, since its checks run only for rows
  // that were returned.
  EXPECT_EQ(i, awkward.size());
  EXPECT_TRUE(c.tableExists("t"));
  // The wrong number of values is refused rather than bound partly.
  EXPECT_FALSE(c.executeUpdate("INSERT INTO t VALUES (?, ?, ?)", {"x"}));
  EXPECT_NE(c.lastErrorCode(), 0);
}

TEST_F(SQLLayerTest, AHeldStatementKeepsItsValuesBetweenRowsAndReportsEachRowsError) {
  SQLConnection c(dir_ + "/held.hv");
  ASSERT_TRUE(c.openWithOutKey());
  ASSERT_TRUE(c.executeUpdate("CREATE TABLE t (name text UNIQUE, kind text, size integer)"));
  const char* insert = "INSERT INTO t VALUES (?, ?, ?)";
  {
    SQLStatement st = c.prepareStatement(insert);
    ASSERT_TRUE(st.isValid());
    EXPECT_EQ(st.parameterCount(), 3);
    EXPECT_FALSE(st.bindAll({"only one"}));  // refused, nothing half bound
    EXPECT_NE(c.lastErrorCode(), 0);
    SQLArguments row{"", "shared kind", SQLValue()};
    ASSERT_TRUE(st.bindAll(row));
    for (int i = 0; i < 3; ++i) {
      row[0].setText("name-" + std::to_string(i));
      row[2] = SQLValue(i);
      // Only the first and third values are bound again. SQLite keeps bindings across a reset, so
      // "shared kind" from bindAll() is expected in every row. The index counts from 0 here, while
      // SQLite's own bind functions count from 1.
      ASSERT_TRUE(st.bind(0, row[0]) && st.bind(2, row[2]));
      ASSERT_TRUE(st.execute());
      EXPECT_EQ(c.lastErrorCode(), 0);
    }
    // The same text run meanwhile through the cache gets a statement of its own.
    EXPECT_TRUE(c.executeUpdate(insert, {"other", "own kind", 9}));
    // A refused row is the connection's error; the next row goes in.
    EXPECT_FALSE(st.execute());
    // 19 is SQLITE_CONSTRAINT: the statement still holds "name-2" from the last pass of the loop,
    // and the UNIQUE column already has it.
    EXPECT_EQ(c.lastErrorCode(), 19);
    // Only the name is replaced, so the size stays 2 from the last pass and the row reads
    // "name-3|shared kind|2" below.
    row[0].setText("name-3");
    ASSERT_TRUE(st.bind(0, row[0]));
    EXPECT_TRUE(st.execute());
    EXPECT_EQ(c.lastErrorCode(), 0);
  }
  std::vector<std::string> rows;
  for (SQLResultSet rs = c.executeQuery("SELECT name, kind, size FROM t ORDER BY rowid"); rs.next();)
    rows.push_back(rs.stringForColumnIndex(0) + "|" + rs.stringForColumnIndex(1) + "|" + rs.stringForColumnIndex(2));
  // Rows come back in insertion order, so "other" stands before "name-3", and the refused
  // duplicate has left no row.
  EXPECT_EQ(rows, (std::vector<std::string>{"name-0|shared kind|0", "name-1|shared kind|1", "name-2|shared kind|2",
                                            "other|own kind|9", "name-3|shared kind|2"}));

  // Ended, the statement leaves no value behind in the cached copy; one held past the
  // connection's close fails without touching it.
  EXPECT_TRUE(c.executeUpdate("INSERT INTO t (name) VALUES (?)", {"plain"}));
  SQLStatement late = c.prepareStatement(insert);
  ASSERT_TRUE(late.isValid());
  c.close();
  EXPECT_FALSE(late.isValid());
  EXPECT_FALSE(late.bind(0, SQLValue("x")));
  EXPECT_FALSE(late.execute());
  EXPECT_FALSE(c.prepareStatement(insert).isValid());
  EXPECT_NE(c.lastErrorCode(), 0);
}

TEST_F(SQLLayerTest, FunctionsAttachBackupAndReentry) {
  const std::string path = dir_ + "/main.hv";
  auto q = SQLConnectionQueue::databaseQueueWithPath(path);
  ASSERT_TRUE(q);
  q->inTransaction([&](SQLConnection& db, bool&) {
    db.executeUpdate("CREATE TABLE t (v integer)");
    for (int i = 0; i < 10; ++i) db.executeUpdate("INSERT INTO t VALUES (?)", {i});
  });
  std::int64_t doubled = 0;
  // Starts true, so only the refused call's own result can make it false.
  bool nestedRan = true;
  q->inDatabase([&](SQLConnection& db) {
    ASSERT_TRUE(db.makeFunctionNamed("twice", 1, [](const std::vector<SQLValue>& a) { return SQLValue(a[0].integer() * 2); }));
    SQLResultSet rs = db.executeQuery("SELECT sum(twice(v)) FROM t");
    if (rs.next()) doubled = rs.longLongIntForColumnIndex(0);
    rs.close();
    ASSERT_TRUE(db.backupTo(dir_ + "/copy.hv"));
    ASSERT_TRUE(db.attachDatabase(dir_ + "/copy.hv", "copy"));
    SQLResultSet attached = db.executeQuery("SELECT count(*) FROM copy.t");
    EXPECT_TRUE(attached.next());
    EXPECT_EQ(attached.intForColumnIndex(0), 10);
    // The one next() stopped on a row, so the SELECT is still active. SQLite refuses to detach a
    // database that a statement is reading, hence the close before the detach.
    attached.close();
    EXPECT_TRUE(db.detachDatabase("copy"));
    // Asking the same queue from inside one of its blocks is refused, not a deadlock.
    nestedRan = q->inDatabase([](SQLConnection&) {});
  });
  // The values 0 to 9 add up to 45, and twice() doubles each term, which gives 90.
  EXPECT_EQ(doubled, 90);
  EXPECT_FALSE(nestedRan);
  EXPECT_EQ(scalar(dir_ + "/copy.hv", "PRAGMA integrity_check"), "ok");
}

TEST_F(SQLLayerTest, TransactionsRollBackOnRequestAndReportABusyFile) {
  const std::string path = dir_ + "/tx.hv";
  auto q = SQLConnectionQueue::databaseQueueWithPath(path);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->inTransaction([](SQLConnection& db, bool&) { db.executeUpdate("CREATE TABLE t (v)"); }));
  auto r = q->inTransaction([](SQLConnection& db, bool& rollback) {
    db.executeUpdate("INSERT INTO t VALUES (1)");
    rollback = true;
  });
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), "0");

  // Another connection holds the file: the block is not run and the failure is reported.
  SQLConnection other(path);
  ASSERT_TRUE(other.openWithOutKey());
  ASSERT_TRUE(other.beginTransaction());
  // Bounds the time BEGIN spends retrying, because the other connection keeps its lock until the
  // checks are done. The setting is made in a separate block since it has to be in force before
  // inTransaction() begins.
  q->inDatabase([](SQLConnection& db) { db.setMaxBusyRetryTimeInterval(0.05); });
  bool ran = false;
  r = q->inTransaction([&](SQLConnection&, bool&) { ran = true; });
  EXPECT_FALSE(ran);
  // 5 is SQLITE_BUSY.
  EXPECT_EQ(r.errorCode, 5);
  other.rollback();
}

}  // namespace

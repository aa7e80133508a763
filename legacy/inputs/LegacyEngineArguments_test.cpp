/*
 * Checks the argument builders by comparing their results with literal lists, or by counting
 * single elements where only their presence matters. Each Qarn test starts from inputs() and
 * changes just the fields it is about, so an expectation also depends on the defaults of the
 * struct. No engine is started and no file is touched; the paths are mere text.
 */
#include "legacy/inputs/LegacyEngineArguments.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using legacy::QarnRunInputs;
using Args = std::vector<std::string>;

// One-letter values make each element of an expected list traceable to its field. The flags keep
// their defaults: own key off, encoding off, no deduplication server. The proxy is bare on
// purpose, so that the tests can tell which list keeps it and which drops it.
QarnRunInputs inputs() {
  QarnRunInputs in;
  in.executable = "E";
  in.outFile = "O";
  in.errorFile = "X";
  in.inputFile = "I";
  in.workFolder = "T";
  in.passwordFile = "P";
  in.privateKeyFile = "K";
  in.portArgument = "--port=443";
  in.bandwidthArgument = "--bw-file=B";
  in.proxyArgument = "--proxy=";
  in.cancelFile = "C";
  in.nickName = "N";
  in.deviceId = "D";
  in.destination = "jane@h::home/";
  return in;
}

// The expected list is put together from head, middle and tail, with the conditional elements
// between them, so a misplaced element fails as well as a missing one.
TEST(LegacyEngineArguments, OnlineBackupListsFollowTheAccountKindKeyAndEncryptionMarker) {
  const Args head = {"E", "--o=O", "--e=X", "--relative", "--add-progress", "--xml-output"};
  const Args middle = {"--timeout=900", "--temp=T", "--port=443", "--bw-file=B", "--proxy="};
  const Args tail = {"--password-file=P", "--chk-cancel=C", "--files-from=I", "/", "jane@h::home/"};
  struct Case {
    bool dedup, allows, defaultKey, encoded;
    Args extraAfterTail;
  } cases[] = {
      {true, true, true, false, {"--seekid", "--nick-name=N", "--device-id=D"}},
      {true, false, true, false, {"--nick-name=N", "--device-id=D"}},
      {false, true, true, false, {}},
      {false, true, false, true, {}},
  };
  for (const Case& c : cases) {
    QarnRunInputs in = inputs();
    in.dedupServer = c.dedup;
    in.dedupStatusAllows = c.allows;
    in.defaultKey = c.defaultKey;
    in.encoded = c.encoded;
    Args want = head;
    if (c.encoded) want.push_back("--encode");
    want.insert(want.end(), middle.begin(), middle.end());
    if (!c.defaultKey) want.push_back("--pvt-key=K");
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), c.extraAfterTail.begin(), c.extraAfterTail.end());
    // The flags name the failing row: the second one prints "truefalsetruefalse".
    EXPECT_EQ(legacy::qarnOnlineBackupArguments(in), want) << c.dedup << c.allows << c.defaultKey << c.encoded;
  }
}

// Counting with std::count compares whole elements, so "--proxy=" matches only the bare form. The
// portable destination is given without a final slash and expected with one.
TEST(LegacyEngineArguments, LocalBackupListsCarryTheDefaultKeyElementOnceAndNoBareProxy) {
  QarnRunInputs in = inputs();
  in.dedupServer = true;
  in.checksumsValid = true;
  in.portableDestination = "/media/disk/x";
  const Args list = legacy::qarnLocalBackupArguments(in);
  EXPECT_EQ(std::count(list.begin(), list.end(), "--def-local=1"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "--proxy="), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "--portable-dest=/media/disk/x/"), 1);
  // Only this flag changes, so the missing "--def-local=1" is due to it alone.
  in.checksumsValid = false;
  const Args without = legacy::qarnLocalBackupArguments(in);
  EXPECT_EQ(std::count(without.begin(), without.end(), "--def-local=1"), 0);
}

// The key file is named only for an account of its own key: a default-key list names none, never
// an empty "--pvt-key=".
TEST(LegacyEngineArguments, LocalAndRestoreListsNameAKeyFileOnlyForAnAccountsOwnKey) {
  for (const bool defaultKey : {true, false}) {
    SCOPED_TRACE(defaultKey ? "default key" : "own key");
    QarnRunInputs in = inputs();
    in.defaultKey = defaultKey;
    in.portableDestination = "/media/disk/x";
    for (const Args& list : {legacy::qarnLocalBackupArguments(in), legacy::qarnRestoreArguments(in)}) {
      EXPECT_EQ(std::count(list.begin(), list.end(), "--pvt-key="), 0);
      EXPECT_EQ(std::count(list.begin(), list.end(), "--pvt-key=K"), defaultKey ? 0 : 1);
      // The key comes just before the password file, as in the online list.
      const auto password = std::find(list.begin(), list.end(), "--password-file=P");
      // Has to stop the test on failure, since the next check reads the element before this
      // position.
      ASSERT_NE(password, list.end());
      if (!defaultKey) {
        EXPECT_EQ(*(password - 1), "--pvt-key=K");
      }
    }
  }
}

// Covers the three branches: marker, no line, and a real folder.
TEST(LegacyEngineArguments, TheRestoreMarkerRestoresWithoutRelativePaths) {
  EXPECT_EQ(legacy::relativeFlagAndFolder("$$$$$$$$$$$$$$###############"), (std::pair<std::string, std::string>{"--no-relative", "/"}));
  EXPECT_EQ(legacy::relativeFlagAndFolder(""), (std::pair<std::string, std::string>{"--relative", "/"}));
  EXPECT_EQ(legacy::relativeFlagAndFolder("/Docs"), (std::pair<std::string, std::string>{"--relative", "/Docs"}));
}

// The fields are set by position, in the order of the struct. "C" is the cancel file, and its
// absence from the expected list shows that a backup does not pass it.
TEST(LegacyEngineArguments, RsyncListsNameThePasswordFileAndNeverThePassword) {
  legacy::RsyncRunInputs in{"E", "I", "X", "C", "43721", "", "jane@localhost::halvern", "/job/pw"};
  EXPECT_EQ(legacy::rsyncBackupArguments(in),
            (Args{"E", "--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=32765", "--timeout=900",
                  "--port=43721", "--errlog-from=X", "--progress", "--block-size=30720", "--password-file=/job/pw",
                  "--files-from=I", "/", "jane@localhost::halvern"}));
  EXPECT_EQ(legacy::maskedCommandLine({"E", "--proxy=u:secret@h:1"}), "E --proxy=****");
}

}  // namespace

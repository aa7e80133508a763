// The operation's state record and the engine option table.

#include "operations/NuberoOperationDataModel.h"

#include <gtest/gtest.h>

#include <thread>

#include "operations/EngineOptionTable.h"

namespace {

using operations::NuberoOperationDataModel;

TEST(OperationDataModel, AFreshModelIsRunningWithNoProgressAndAnEmptyVersionModel) {
  NuberoOperationDataModel m;
  EXPECT_EQ(m.operationCurrentState(), 0);
  EXPECT_EQ(m.engineFileCreationState(), 0);
  EXPECT_EQ(m.linkEngineFileCreationState(), 0);
  EXPECT_EQ(m.enginesProcessingState(), 0);
  EXPECT_EQ(m.versionModel().versionRestoreType(), 0);
  EXPECT_EQ(m.checksumState(), 0);
}

// Writes through the record and reads through the shared engine state, then the other way round,
// so a copy on either side would fail the test.
TEST(OperationDataModel, TheEngineRunsSeeTheSameStateNotACopy) {
  NuberoOperationDataModel m;
  m.raiseEngineFileCreationState(4002);
  m.setDestinationForEngine("Mac");
  EXPECT_EQ(m.engineState()->engineFileCreationState.load(), 4002);
  EXPECT_EQ(m.engineState()->destinationForEngine.get(), "Mac");
  m.engineState()->enginesProcessingState = 2;
  EXPECT_EQ(m.enginesProcessingState(), 2);
}

TEST(OperationDataModel, FileCreationStateOnlyRisesAndLinkListsAreRequestedOnce) {
  NuberoOperationDataModel m;
  m.raiseEngineFileCreationState(4000);
  m.raiseEngineFileCreationState(4001);
  // Asks for less than the stored 4001; a plain store would drop the state to 4000 here.
  m.raiseEngineFileCreationState(4000);
  EXPECT_EQ(m.engineFileCreationState(), 4001);
  m.raiseEngineFileCreationState(4002);
  EXPECT_EQ(m.engineFileCreationState(), 4002);
  EXPECT_TRUE(m.requestLinkListGeneration());
  // Moves the state on to 5001, so the second request meets a value other than 0 and must leave it
  // alone.
  m.setLinkEngineFileCreationState(5001);
  EXPECT_FALSE(m.requestLinkListGeneration());
  EXPECT_EQ(m.linkEngineFileCreationState(), 5001);
}

TEST(OperationDataModel, CompletionKeepsACancelOrFailureAndCompletesAnythingElse) {
  struct Case {
    // Each row gives the state before, the state after and the returned status. Row {2, 2, 3} is a
    // cancelled run: it stays 2 and reports 3.
    int before, after, status;
  } cases[] = {{0, 4, 0}, {1, 4, 0}, {2, 2, 3}, {3, 3, 2}};
  for (const Case& c : cases) {
    NuberoOperationDataModel m;
    m.setOperationCurrentState(c.before);
    EXPECT_EQ(m.completeState(), c.status) << c.before;
    EXPECT_EQ(m.operationCurrentState(), c.after) << c.before;
  }
}

// Five threads each add a different key to the same dictionary; an add that read and stored
// without one lock around both could lose a key.
TEST(OperationDataModel, ExtraDataKeysAddedFromManyThreadsAreAllKept) {
  NuberoOperationDataModel m;
  std::vector<std::thread> threads;
  const char* keys[] = {"EDExcludeDuringEnumeration", "EDEjectedDriveDuringEnumeration",
                        "EDPermissionDeniedBackupsetFolders", "EDPermissionDeniedBackupsetFiles",
                        "EDMissingBackupsetContent"};
  // The key pointer is captured by value, because the loop variable moves on while the threads
  // run.
  for (const char* k : keys) threads.emplace_back([&m, k] { m.addExtraDataKey(k); });
  // All threads are joined before the keys are read, so each add has finished.
  for (auto& t : threads) t.join();
  for (const char* k : keys) EXPECT_EQ(m.operationExtraData()[k].asInt(), 1) << k;
}

TEST(EngineOptionTable, HasFortyOneRowsAndEveryOptionFindsItsKey) {
  const auto& table = operations::engineOptionTable();
  ASSERT_EQ(table.size(), 41u);
  // Looks up every row by its own option, so two rows with the same option but different keys
  // would fail.
  for (const auto& row : table) EXPECT_EQ(operations::engineKeyForOption(row.option), row.key);
  EXPECT_EQ(operations::engineKeyForOption("--bwlimit=%.0f"), "Mbwlimit");
  // The key's spelling is part of the table's contract and has to match exactly.
  EXPECT_EQ(operations::engineKeyForOption("--xml-output"), "MXmlOutputrgument");
  // An option that is not in the table yields an empty key.
  EXPECT_EQ(operations::engineKeyForOption("--nothing"), "");
}

}  // namespace

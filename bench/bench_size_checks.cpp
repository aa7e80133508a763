// The 5-second check thread's size checks while nothing is asked: both flag files are empty, so a
// pass of the online and the local check stops each idle size calculator and starts nothing. Ours
// is that pass over two real calculators (with their size-file delegates) on the shipped key table
// moved to a temporary folder; the floor is what such a pass must do at least: read both flag
// files. The ratio on the last line.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "daemon/BackupSetSizeChecks.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "watch/HVSizeCalculationDelegate.h"
#include "watch/NBSizeCalculator.h"

namespace {

namespace text = platform::text;

// A calculator of the daemon's kind behind the checks' seam.
class Calculator : public SizeCalculator {
 public:
  explicit Calculator(bool local) : calculator_(std::make_shared<NBSizeCalculator>(&delegate_)) {
    calculator_->setIsBackground(true);
    calculator_->setMIsLocalBackup(local);
  }
  bool isCalculatingSize() const override { return calculator_->isCalculatingSize(); }
  void setShouldStopSizeCalculation(bool stop) override { calculator_->setShouldStopSizeCalculation(stop); }
  int processIdentifier() const override { return calculator_->processIdentifier(); }
  bool isBackupSetSizeCalculationGoingOn() const override { return calculator_->isBackupSetSizeCalculationGoingOn(); }
  bool shouldCalculateSizeForUIDisplay() const override { return delegate_.shouldCalculateSizeForUIDisplay(); }

 private:
  HVSizeCalculationDelegate delegate_;
  std::shared_ptr<NBSizeCalculator> calculator_;
};

struct Setup {
  Setup() {
    keys.makeHome("alice");
    BackupSetSizeChecks::Environment env;
    env.consoleUserName = [] { return std::string("alice"); };
    env.trace = [](const std::string&) {};
    env.killFileManagerWithProcessID = [](int) {};
    env.typeOfUser = [](const std::string&) { return 0L; };
    checks = std::make_unique<BackupSetSizeChecks>(std::move(env));
    checks->setSizeCalculators(std::make_shared<Calculator>(false), std::make_shared<Calculator>(true));
    for (bool local : {false, true}) {
      flags[local] = checks->flagFile(local);
      platform::fileio::createDirectories(text::deletingLastPathComponent(flags[local]), 0755);
      platform::fileio::atomicWrite(flags[local], "");
    }
  }
  plomartest::TempKeyTable keys;
  std::unique_ptr<BackupSetSizeChecks> checks;
  std::string flags[2];
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_EmptyFlagsPass(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    s.checks->backupSetDidChange();
    s.checks->localBackupSetDidChange();
  }
  if (platform::fileio::readFile(s.flags[0]).value_or("?") != "" || platform::fileio::readFile(s.flags[1]).value_or("?") != "")
    state.SkipWithError("a flag file changed");
}
BENCHMARK(BM_EmptyFlagsPass)->UseRealTime();

void BM_ReadBothFlagFiles(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    for (const std::string& f : s.flags) {
      std::optional<std::string> bytes = platform::safefile::readFile(f, 4096);
      benchmark::DoNotOptimize(bytes);
      if (!bytes) state.SkipWithError("no flag file");
    }
  }
}
BENCHMARK(BM_ReadBothFlagFiles)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(argc, argv,
                                    {{"empty-flags pass", "BM_EmptyFlagsPass/real_time", "BM_ReadBothFlagFiles/real_time"}});
}

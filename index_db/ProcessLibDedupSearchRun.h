#pragma once
// The dedup search of a mirror download run by the engine runner of the transfer-engine layer
// (NuberoProcessLib): output and error text reach the downloader as the runner reads them, and
// start() returns when the run, reruns included, is over.

#include <memory>

#include "engine/NuberoProcessLib.h"
#include "index_db/NBServerDatabaseDownloader.h"

class ProcessLibDedupSearchRun : public DedupSearchRun, public NuberoProcessLibController {
 public:
  ProcessLibDedupSearchRun();
  ~ProcessLibDedupSearchRun() override;
  void start(const Command& command, Delegate& delegate) override;
  bool isRunning() const override;
  void stop() override;

  // The runner's callbacks, on its thread.
  void updateProgress(const std::string& text, NuberoProcessLib& runner) override;
  void getError(const std::string& text, NuberoProcessLib& runner) override;
  void processFinishedOfEngine(NuberoProcessLib& runner) override;

 private:

  std::unique_ptr<NuberoProcessLib> runner_;
  Delegate* delegate_ = nullptr;
};

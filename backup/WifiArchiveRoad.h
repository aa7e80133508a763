#pragma once
// The small-file road to a Wi-Fi storage device that is not the product's own: staged files go
// into numbered archives "zipFile_<n>.zip" of up to 1,000 files in the staging folder; each
// archive is copied into the device folder and unpacked there, one after another in number
// order. A file has arrived only once it came out of its archive on the device.
//
// Threads: add(), complete() and the `refused` and `queued` hooks run on the owner's one thread;
// the `arrived` and `settled` hooks run on the road's archive thread; stop() and pending() from
// any thread. The destructor waits for the archive in flight.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

class HVZipFile;
class VuroZedazaUnarchiverOperation;

class WifiArchiveRoad {
 public:
  static constexpr std::size_t kFilesPerArchive = 1000;
  struct File {
    std::string stagedPath, line;  // `line`: the engine's output line of the file
  };
  struct Hooks {
    std::function<void(const File&)> refused;         // could not go into an archive
    std::function<void(std::int32_t index)> queued;   // archive handed to the archive thread
    std::function<void(const File&)> arrived;         // came out of its archive, once per file
    // Every archive handed over settles once: the files that did not arrive, and whether the
    // road was stopped (then they count neither way).
    std::function<void(std::int32_t index, const std::vector<File>& notArrived, bool stopped)> settled;
    std::function<bool()> stopRequested;  // the owner's own stop state; any thread
  };
  struct Folders {
    std::string staging;   // "<...>/<destination folder>": entries are named below its parent
    std::string device;    // "<device>/.../<destination folder>"
    std::string output;    // where "wifiOutput_<n>" (staged path -> line) is kept while in flight
    int deviceLevels = 3;  // folders of `device` made where missing, none of them a link
  };

  WifiArchiveRoad(Folders folders, Hooks hooks);
  ~WifiArchiveRoad();
  WifiArchiveRoad(const WifiArchiveRoad&) = delete;
  WifiArchiveRoad& operator=(const WifiArchiveRoad&) = delete;

  // Adds a staged file; the archive is closed and sent when it holds kFilesPerArchive files.
  // False for a file the open archive holds already (no hook reports it again); otherwise one
  // hook reports the file: `refused`, `arrived`, or the `settled` of its archive.
  bool add(const std::string& stagedPath, const std::string& line);
  // Closes the open archive and sends it (an empty one is dropped).
  void complete();
  bool hasOpenArchive() const { return zip_ != nullptr || !files_.empty(); }
  // No archive is copied after this; an unpack under way stops before its next entry.
  void stop();
  bool stopped() const;
  // Handed over and not yet settled (an archive counts as settled when its `settled` hook starts).
  int pending() const { return pending_.load(); }
  std::int32_t archivesMade() const { return made_.load(); }  // closed and handed over

 private:
  class Report;
  std::string zipPath(std::int32_t index) const;
  bool openArchive();
  void writeOutput(const std::vector<File>& files, std::int32_t index) const;
  void send(std::int32_t index, std::vector<File> files, bool closed);
  void copyAndUnpack(std::int32_t index, const std::vector<File>& files);
  void interruptUnpack();

  Folders folders_;
  Hooks hooks_;
  std::unique_ptr<HVZipFile> zip_;  // owner thread
  std::vector<File> files_;         // owner thread
  std::set<std::string> names_;     // staged paths in the open archive; owner thread
  std::int32_t index_ = 0;          // owner thread
  std::atomic<bool> stop_{false};
  std::atomic<int> pending_{0};
  std::atomic<std::int32_t> made_{0};
  std::mutex unpackLock_;
  VuroZedazaUnarchiverOperation* runningUnpack_ = nullptr;  // under unpackLock_
  std::unique_ptr<platform::ThreadQueue> queue_;            // last: stopped first
};

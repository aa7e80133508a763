#pragma once
// The progress of the file one engine run is working on. The run's output parser writes it for
// every progress line on the run's thread while the operation's progress aggregation holds the same
// object (std::shared_ptr) and reads it, and for files found in sync writes it, on other threads.
//
// Thread-safe: every reader and setter takes the model's own lock, so a reader sees a field's old
// or new value, never a torn one; update() writes many fields as one step and snapshot() reads them
// all as one step. Never call a model's operation from inside its own update() block.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// The model's lock. A step under it copies a few short texts, once per engine output line, and
// readers come a few times a second: taken with one atomic exchange, given back with a plain
// release store (no second atomic step, no call). A waiter spins, then yields its time slice.
class ProgressModelLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spin = 0; locked_.load(std::memory_order_relaxed); ++spin) {
        if (spin < 128) pause();
        else std::this_thread::yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> locked_{false};
};

class NuberoCoreOperationProgressModel {
 public:
  // The fields, in the order the record has always had them. A text field is absent until set.
  struct Fields {
    std::optional<std::string> encFilename;           // local backups
    std::optional<std::string> mpcName;               // local backups
    std::optional<std::string> folderID;              // local backups
    std::optional<std::string> checkSum;              // local backups; dedup accounts
    std::optional<std::string> fileTransferedStatus;  // "Inprogress" or "Done"
    std::optional<std::string> filename;              // the path shown; no progress without it
    std::optional<double> filesize;                   // bytes
    std::optional<std::string> tansferMode;           // "[Full Backup]" ... "[Sync File]"
    std::optional<std::string> fileVersionNumber;
    std::optional<std::string> transferSpeed;         // the engine's text, e.g. "0.00kB/s"
    std::optional<std::string> cumulativeTransferredSize;
    std::optional<std::string> cumulativePercentage;
    std::optional<std::string> transferedFilePath;    // key of the run's file lists
    std::optional<std::string> fileSizeString;        // 1000-based size text
    std::optional<std::string> percentageStr;         // the engine's per-file percentage
    double totalBytesTransferred = 0;                 // bytes of this run so far
    double totalQuotaSize = 0;                        // quota of a finished file of a full backup
    std::optional<std::string> version;               // dedup
    std::optional<std::string> complete_seekid;       // dedup
    std::optional<std::string> soft_link;             // dedup: "1" linked, "0" transferred
    std::optional<std::string> checksum_changed;      // dedup
    std::optional<std::string> initial_checksum;      // dedup
    bool gotParseOutPut = false;                      // output arrived since last cleared
  };

  // Where a writer's last updateFrom() left a model: the model and its write count then.
  struct WriteMark {
    std::uint64_t model = 0;
    std::uint64_t writes = 0;
  };

  NuberoCoreOperationProgressModel() : id_(nextId()) {}
  // A copy has every field of the source except totalQuotaSize (0) and gotParseOutPut (NO).
  NuberoCoreOperationProgressModel(const NuberoCoreOperationProgressModel& other);
  NuberoCoreOperationProgressModel& operator=(const NuberoCoreOperationProgressModel& other);

  Fields snapshot() const {
    std::lock_guard hold(lock_);
    return fields_;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard hold(lock_);
    ++writes_;
    f(fields_);
  }
  // update() for a writer that rewrites the same fields over and over: the block is told whether
  // the fields still hold what this writer's previous updateFrom() with `mark` left there (no
  // other write came in between), so it may skip the values it would write unchanged.
  template <class F>
  void updateFrom(WriteMark& mark, F&& f) {
    std::lock_guard hold(lock_);
    f(fields_, mark.model == id_ && mark.writes == writes_);
    mark = {id_, ++writes_};
  }

#define PROGRESS_MODEL_FIELD(type, field, setter)  \
  type field() const {                             \
    std::lock_guard hold(lock_);                  \
    return fields_.field;                          \
  }                                                \
  void setter(type v) {                            \
    std::lock_guard hold(lock_);                  \
    ++writes_;                                     \
    fields_.field = std::move(v);                  \
  }
  using Text = std::optional<std::string>;
  PROGRESS_MODEL_FIELD(Text, encFilename, setEncFilename)
  PROGRESS_MODEL_FIELD(Text, mpcName, setMpcName)
  PROGRESS_MODEL_FIELD(Text, folderID, setFolderID)
  PROGRESS_MODEL_FIELD(Text, checkSum, setCheckSum)
  PROGRESS_MODEL_FIELD(Text, fileTransferedStatus, setFileTransferedStatus)
  PROGRESS_MODEL_FIELD(Text, filename, setFilename)
  PROGRESS_MODEL_FIELD(std::optional<double>, filesize, setFilesize)
  PROGRESS_MODEL_FIELD(Text, tansferMode, setTansferMode)
  PROGRESS_MODEL_FIELD(Text, fileVersionNumber, setFileVersionNumber)
  PROGRESS_MODEL_FIELD(Text, transferSpeed, setTransferSpeed)
  PROGRESS_MODEL_FIELD(Text, cumulativeTransferredSize, setCumulativeTransferredSize)
  PROGRESS_MODEL_FIELD(Text, cumulativePercentage, setCumulativePercentage)
  PROGRESS_MODEL_FIELD(Text, transferedFilePath, setTransferedFilePath)
  PROGRESS_MODEL_FIELD(Text, fileSizeString, setFileSizeString)
  PROGRESS_MODEL_FIELD(Text, percentageStr, setPercentageStr)
  PROGRESS_MODEL_FIELD(double, totalBytesTransferred, setTotalBytesTransferred)
  PROGRESS_MODEL_FIELD(double, totalQuotaSize, setTotalQuotaSize)
  PROGRESS_MODEL_FIELD(Text, version, setVersion)
  PROGRESS_MODEL_FIELD(Text, complete_seekid, setComplete_seekid)
  PROGRESS_MODEL_FIELD(Text, soft_link, setSoft_link)
  PROGRESS_MODEL_FIELD(Text, checksum_changed, setChecksum_changed)
  PROGRESS_MODEL_FIELD(Text, initial_checksum, setInitial_checksum)
  PROGRESS_MODEL_FIELD(bool, gotParseOutPut, setGotParseOutPut)
#undef PROGRESS_MODEL_FIELD

 private:
  static std::uint64_t nextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  mutable ProgressModelLock lock_;
  Fields fields_;
  const std::uint64_t id_;    // never 0, never shared by two models
  std::uint64_t writes_ = 0;  // every write, under lock_
};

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
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/ShortCopy.h"

// One text field of the model: absent until set, then a text of its own length. Set again, it
// writes into the memory it has (kept when a text is shorter), so a field rewritten on every
// output line allocates only for a text longer than any before, and a short one needs no memory
// of its own at all. Reads like std::optional<std::string> and converts to it.
class ProgressText {
 public:
  static constexpr std::size_t kInline = 23;

  ProgressText() = default;
  ProgressText(std::nullopt_t) {}
  ProgressText(std::string_view v) { assign(v); }
  ProgressText(const char* v) { assign(std::string_view(v)); }
  ProgressText(const std::string& v) { assign(std::string_view(v)); }
  ProgressText(const std::optional<std::string>& v) {
    if (v) assign(std::string_view(*v));
  }
  ProgressText(const ProgressText& other) {
    if (other.present_) assign(other.view());
  }
  ProgressText(ProgressText&& other) noexcept { take(other); }
  ProgressText& operator=(const ProgressText& other) {
    if (this == &other) return *this;
    if (other.present_) assign(other.view());
    else reset();
    return *this;
  }
  ProgressText& operator=(ProgressText&& other) noexcept {
    if (this == &other) return *this;
    release();
    take(other);
    return *this;
  }
  ~ProgressText() { release(); }

  ProgressText& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  ProgressText& operator=(std::string_view v) {
    assign(v);
    return *this;
  }
  ProgressText& operator=(const char* v) { return *this = std::string_view(v); }
  ProgressText& operator=(const std::string& v) { return *this = std::string_view(v); }
  ProgressText& operator=(const std::optional<std::string>& v) {
    if (v) assign(std::string_view(*v));
    else reset();
    return *this;
  }

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  // The text; "" when absent.
  std::string_view view() const { return {data_, size_}; }
  std::string value() const { return std::string(view()); }
  std::string operator*() const { return value(); }
  std::string value_or(std::string_view fallback) const { return std::string(present_ ? view() : fallback); }
  operator std::optional<std::string>() const {
    return present_ ? std::optional<std::string>(std::in_place, data_, size_) : std::nullopt;
  }
  void reset() {
    present_ = false;
    size_ = 0;
  }
  void emplace(std::string_view v) { assign(v); }

  // The value, written into the memory held when it fits (the usual case: no call).
  void assign(std::string_view v) {
    if (v.size() > capacity_) [[unlikely]] grow(v.size());
    copySmall(data_, v.data(), v.size());
    size_ = static_cast<std::uint32_t>(v.size());
    present_ = true;
  }
  // prefix + name, the same way.
  void assignJoined(std::string_view prefix, std::string_view name) {
    const std::size_t n = prefix.size() + name.size();
    if (n > capacity_) [[unlikely]] grow(n);
    if (prefix.size() == 1) data_[0] = prefix[0];
    else if (!prefix.empty()) std::memcpy(data_, prefix.data(), prefix.size());
    copySmall(data_ + prefix.size(), name.data(), name.size());
    size_ = static_cast<std::uint32_t>(n);
    present_ = true;
  }
  // Whether the text is present and is prefix + name.
  bool holdsJoined(std::string_view prefix, std::string_view name) const {
    if (!present_ || size_ != prefix.size() + name.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)  // "/" or nothing
      if (data_[i] != prefix[i]) return false;
    return std::memcmp(data_ + prefix.size(), name.data(), name.size()) == 0;
  }

  friend bool operator==(const ProgressText& a, std::string_view b) { return a.present_ && a.view() == b; }
  friend bool operator==(const ProgressText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const ProgressText& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const ProgressText& a, std::nullopt_t) { return !a.present_; }
  friend bool operator==(const ProgressText& a, const std::optional<std::string>& b) {
    return b ? a == std::string_view(*b) : !a.present_;
  }
  friend bool operator==(const ProgressText& a, const ProgressText& b) {
    return a.present_ == b.present_ && a.view() == b.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const ProgressText& t) {
    if (!t.present_) return out << "(absent)";
    return out << '"' << t.view() << '"';
  }

  // n bytes without a library call for the short values of an output line; longer ones may overlap.
  static void copySmall(char* to, const char* from, std::size_t n) { engine_text::copyShort(to, from, n); }

 private:
  // Room for n bytes; the text held is not kept (it is about to be overwritten).
  [[gnu::noinline]] void grow(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("progress text too long");
    std::size_t capacity = static_cast<std::size_t>(capacity_) * 2;
    if (capacity < n || capacity > UINT32_MAX) capacity = n;
    char* memory = new char[capacity];
    release();
    data_ = memory;
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  void release() {
    if (data_ != inline_) delete[] data_;
    data_ = inline_;
    capacity_ = kInline;
  }
  // other's text and memory; other is left absent with its inline room.
  void take(ProgressText& other) {
    present_ = other.present_;
    size_ = other.size_;
    if (other.data_ == other.inline_) {
      std::memcpy(inline_, other.inline_, kInline);
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = kInline;
    }
    other.present_ = false;
    other.size_ = 0;
  }

  char* data_ = inline_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  bool present_ = false;
  char inline_[kInline];
};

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
  using Text = ProgressText;
  struct Fields {
    Text encFilename;           // local backups
    Text mpcName;               // local backups
    Text folderID;              // local backups
    Text checkSum;              // local backups; dedup accounts
    Text fileTransferedStatus;  // "Inprogress" or "Done"
    Text filename;              // the path shown; no progress without it
    std::optional<double> filesize;                   // bytes
    Text tansferMode;           // "[Full Backup]" ... "[Sync File]"
    Text fileVersionNumber;
    Text transferSpeed;         // the engine's text, e.g. "0.00kB/s"
    Text cumulativeTransferredSize;
    Text cumulativePercentage;
    Text transferedFilePath;    // key of the run's file lists
    Text fileSizeString;        // 1000-based size text
    Text percentageStr;         // the engine's per-file percentage
    double totalBytesTransferred = 0;                 // bytes of this run so far
    double totalQuotaSize = 0;                        // quota of a finished file of a full backup
    Text version;               // dedup
    Text complete_seekid;       // dedup
    Text soft_link;             // dedup: "1" linked, "0" transferred
    Text checksum_changed;      // dedup
    Text initial_checksum;      // dedup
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
  [[gnu::always_inline]] void updateFrom(WriteMark& mark, F&& f) {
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
  using OptionalText = std::optional<std::string>;
  PROGRESS_MODEL_FIELD(OptionalText, encFilename, setEncFilename)
  PROGRESS_MODEL_FIELD(OptionalText, mpcName, setMpcName)
  PROGRESS_MODEL_FIELD(OptionalText, folderID, setFolderID)
  PROGRESS_MODEL_FIELD(OptionalText, checkSum, setCheckSum)
  PROGRESS_MODEL_FIELD(OptionalText, fileTransferedStatus, setFileTransferedStatus)
  PROGRESS_MODEL_FIELD(OptionalText, filename, setFilename)
  PROGRESS_MODEL_FIELD(std::optional<double>, filesize, setFilesize)
  PROGRESS_MODEL_FIELD(OptionalText, tansferMode, setTansferMode)
  PROGRESS_MODEL_FIELD(OptionalText, fileVersionNumber, setFileVersionNumber)
  PROGRESS_MODEL_FIELD(OptionalText, transferSpeed, setTransferSpeed)
  PROGRESS_MODEL_FIELD(OptionalText, cumulativeTransferredSize, setCumulativeTransferredSize)
  PROGRESS_MODEL_FIELD(OptionalText, cumulativePercentage, setCumulativePercentage)
  PROGRESS_MODEL_FIELD(OptionalText, transferedFilePath, setTransferedFilePath)
  PROGRESS_MODEL_FIELD(OptionalText, fileSizeString, setFileSizeString)
  PROGRESS_MODEL_FIELD(OptionalText, percentageStr, setPercentageStr)
  PROGRESS_MODEL_FIELD(double, totalBytesTransferred, setTotalBytesTransferred)
  PROGRESS_MODEL_FIELD(double, totalQuotaSize, setTotalQuotaSize)
  PROGRESS_MODEL_FIELD(OptionalText, version, setVersion)
  PROGRESS_MODEL_FIELD(OptionalText, complete_seekid, setComplete_seekid)
  PROGRESS_MODEL_FIELD(OptionalText, soft_link, setSoft_link)
  PROGRESS_MODEL_FIELD(OptionalText, checksum_changed, setChecksum_changed)
  PROGRESS_MODEL_FIELD(OptionalText, initial_checksum, setInitial_checksum)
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

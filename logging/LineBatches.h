#pragma once
// The pending lines of one trace kind, added by many threads at once without a lock.
//
// A line is placed in two steps: a compare-and-swap on one word (the batch's number, whether it
// is closed, its UTF-16 units and its bytes so far) reserves its place, then the line is copied
// into that place with no lock held. Taking a lock for every line moved the lock, the buffer's
// bookkeeping and the buffer's end between the caller's processor caches on every line; now only
// the one word moves. The order of the reservations is the order of the lines, and the batch
// rules are those of LogBuffer::addTrace, applied to each reservation in turn: the line that takes
// the batch past LogBuffer::kWriteThreshold units, or a flushing one, closes the batch, and its
// caller writes the batch once every line reserved before it has been copied in. Batches are
// written one at a time, in their order (awaitTurn / finished).
//
// Batches live in a few slots used in turn; a slot is reused once its batch has been written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/LogBuffer.h"

class LineBatches {
 public:
  // A batch closed by this call: its text, valid until finished().
  struct Closed {
    std::uint64_t number = 0;
    std::string_view text;
    std::string joined;  // the text when the closing line did not fit the slot
  };

  LineBatches();
  ~LineBatches();
  LineBatches(const LineBatches&) = delete;
  LineBatches& operator=(const LineBatches&) = delete;

  // LogBuffer::addTrace's rule: an absent entry does nothing; a non-empty line is added; a given
  // entry closes the batch when flush is set or the batch is then over the threshold. `units` is
  // the entry's length (LogBuffer::unitsOf). The closed batch when this call closed it: the
  // caller then calls awaitTurn, writes it, and calls finished.
  std::optional<Closed> addTrace(const LogBuffer::Entry& entry, bool flush, std::size_t units);
  // Waits until every batch closed before `closed` is finished, so writes keep their order.
  void awaitTurn(const Closed& closed);
  // The batch is written: its slot may be reused and the next batch may be written.
  void finished(const Closed& closed);

 private:
  static constexpr std::size_t kSlots = 3;
  // Lines that leave a batch at most kWriteThreshold units take at most 3 bytes a unit.
  static constexpr std::size_t kSlotBytes = 3 * LogBuffer::kWriteThreshold;

  // Bytes copied in by the lines reserved in a slot, counted in a few parts on lines of their own
  // (each thread adds to one part), so that threads finishing their copies do not take turns
  // with one counter.
  static constexpr std::size_t kFilledParts = 8;
  struct alignas(64) FilledPart {
    std::atomic<std::uint64_t> bytes{0};
  };
  struct Slot {
    FilledPart filled[kFilledParts];
    std::unique_ptr<char[]> data;
    std::uint64_t filledBytes() const;
  };

  // Threads sleeping until something happens, and the word they sleep on. Every line that
  // finishes its copy looks at the sleepers of its kind of event, so that count stays on a line
  // that rarely changes.
  struct alignas(64) Sleepers {
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> wakes{0};
  };
  // Waits, spinning briefly and then sleeping among `sleepers`, until `done()` holds;
  // wake(sleepers) ends such sleeps.
  template <class Done>
  static void waitUntil(Sleepers& sleepers, Done done);
  static void wake(Sleepers& sleepers);
  void copyIn(Slot& slot, std::uint64_t offset, std::string_view line);
  Slot& slotOf(std::uint64_t number) { return slots_[number % kSlots]; }

  // The open batch: number, closed flag, units, bytes (see LineBatches.cpp). Alone on its line,
  // since every caller's reservation takes it.
  alignas(64) std::atomic<std::uint64_t> state_{0};
  // Batches written so far; batch n may be written once this is n.
  alignas(64) std::atomic<std::uint64_t> written_{0};
  // Writers waiting for the lines of their batch to be copied in; and everyone else: threads
  // waiting for the next batch to open, for a slot, or for their turn to write.
  Sleepers fillSleepers_, otherSleepers_;
  Slot slots_[kSlots];
};

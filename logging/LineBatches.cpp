#include "logging/LineBatches.h"

#include <cstring>

namespace {

// The state word: units (bits 0-17), bytes (18-36), closed (37), the batch's number (38-63, the
// low bits of the full number: the open batch is never more than a few ahead of those written).
constexpr std::uint64_t kUnitsBits = 18, kBytesBits = 19, kNumberBits = 26;
constexpr std::uint64_t kBytesShift = kUnitsBits, kClosedBit = std::uint64_t{1} << (kUnitsBits + kBytesBits),
                        kNumberShift = kUnitsBits + kBytesBits + 1;
constexpr std::uint64_t kUnitsMask = (std::uint64_t{1} << kUnitsBits) - 1,
                        kBytesMask = (std::uint64_t{1} << kBytesBits) - 1,
                        kNumberMask = (std::uint64_t{1} << kNumberBits) - 1;

std::uint64_t unitsOf(std::uint64_t s) { return s & kUnitsMask; }
std::uint64_t bytesOf(std::uint64_t s) { return (s >> kBytesShift) & kBytesMask; }
bool isClosed(std::uint64_t s) { return (s & kClosedBit) != 0; }
std::uint64_t numberOf(std::uint64_t s) { return s >> kNumberShift; }
std::uint64_t openState(std::uint64_t number) { return (number & kNumberMask) << kNumberShift; }

static_assert(LogBuffer::kWriteThreshold <= kUnitsMask);

constexpr int kSpins = 2000;  // as long as KindLock spins

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The part of a slot's filled count that this thread adds to.
std::size_t filledPartOfThisThread(std::size_t parts) {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t part = threads.fetch_add(1, std::memory_order_relaxed) % parts;
  return part;
}

}  // namespace

std::uint64_t LineBatches::Slot::filledBytes() const {
  std::uint64_t sum = 0;
  for (const FilledPart& part : filled) sum += part.bytes.load();
  return sum;
}

LineBatches::LineBatches() {
  // Memory only: pages that no batch reaches are never touched.
  for (Slot& slot : slots_) slot.data = std::make_unique_for_overwrite<char[]>(kSlotBytes);
}
LineBatches::~LineBatches() = default;

static_assert(3 * LogBuffer::kWriteThreshold <= kBytesMask);

template <class Done>
void LineBatches::waitUntil(Sleepers& sleepers, Done done) {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (done()) return;
    spinPause();
  }
  while (!done()) {
    // Counted as a sleeper before the last look, so whoever makes done() true after it wakes us.
    sleepers.count.fetch_add(1);
    const std::uint32_t seen = sleepers.wakes.load();
    if (!done()) sleepers.wakes.wait(seen);
    sleepers.count.fetch_sub(1);
  }
}

void LineBatches::wake(Sleepers& sleepers) {
  if (sleepers.count.load() == 0) return;
  sleepers.wakes.fetch_add(1);
  sleepers.wakes.notify_all();
}

void LineBatches::copyIn(Slot& slot, std::uint64_t offset, std::string_view line) {
  std::memcpy(slot.data.get() + offset, line.data(), line.size());
}

std::optional<LineBatches::Closed> LineBatches::addTrace(const LogBuffer::Entry& entry, bool flush,
                                                        std::size_t units) {
  if (!entry) return std::nullopt;
  const std::string_view line = *entry;
  // An empty line without flush adds nothing and cannot make the batch due.
  if (line.empty() && !flush) return std::nullopt;

  std::uint64_t s = state_.load();
  bool closes = false;
  for (;;) {
    if (isClosed(s)) {
      waitUntil(otherSleepers_, [&] { return !isClosed(s = state_.load()); });
      continue;
    }
    const std::uint64_t newUnits = unitsOf(s) + units;
    const std::uint64_t newBytes = bytesOf(s) + line.size();
    // A line measured short (only ill-formed text the converter refused) still never overruns
    // the slot: it closes the batch.
    closes = flush || newUnits > LogBuffer::kWriteThreshold || newBytes > kSlotBytes;
    const std::uint64_t next =
        closes ? (s | kClosedBit) : (s & ~((kBytesMask << kBytesShift) | kUnitsMask)) | newUnits |
                                        (newBytes << kBytesShift);
    if (state_.compare_exchange_weak(s, next)) break;
  }

  // The full number: the open batch is at most kSlots ahead of the batches written.
  const std::uint64_t done = written_.load();
  const std::uint64_t number = done + ((numberOf(s) - done) & kNumberMask);
  Slot& slot = slotOf(number);
  const std::uint64_t offset = bytesOf(s);

  if (closes) {
    // This call closed the batch. The next one opens at once in the next slot, once the batch
    // that used that slot before is written.
    const std::uint64_t nextNumber = number + 1;
    Slot& nextSlot = slotOf(nextNumber);
    if (nextNumber >= kSlots)
      waitUntil(otherSleepers_, [&] { return written_.load() >= nextNumber - kSlots + 1; });
    for (FilledPart& part : nextSlot.filled) part.bytes.store(0, std::memory_order_relaxed);
    state_.store(openState(nextNumber));
    wake(otherSleepers_);

    Closed closed;
    closed.number = number;
    // Every line reserved before this one is copied in before the batch is handed over.
    waitUntil(fillSleepers_, [&] { return slot.filledBytes() == offset; });
    if (offset + line.size() <= kSlotBytes) {
      copyIn(slot, offset, line);
      closed.text = std::string_view(slot.data.get(), offset + line.size());
    } else {
      closed.joined.reserve(offset + line.size());
      closed.joined.append(slot.data.get(), offset);
      closed.joined.append(line);
      closed.text = closed.joined;
    }
    return closed;
  }

  copyIn(slot, offset, line);
  slot.filled[filledPartOfThisThread(kFilledParts)].bytes.fetch_add(line.size());
  wake(fillSleepers_);
  return std::nullopt;
}

void LineBatches::awaitTurn(const Closed& closed) {
  waitUntil(otherSleepers_, [&] { return written_.load() == closed.number; });
}

void LineBatches::finished(const Closed& closed) {
  written_.store(closed.number + 1);
  wake(otherSleepers_);
}

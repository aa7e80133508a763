#pragma once
// A small state per file path of a run, looked up once per engine output line. The paths are kept
// one after another in large blocks and the table holds their places, so a run of a million files
// costs no allocation per file.
//
// The table itself is eight bytes a path (the top half of the path's hash and the path's number):
// the part read at random stays small, and the paths' places and states are only read when the
// hash half matches. A path's place in the table is taken from the top bits of its hash, so a
// table twice the size keeps the same order and is filled in one sweep. One object is used by one
// thread at a time.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

class QarnPathStates {
 public:
  // A path as its first byte and the rest, never joined for the table: an online backup's "/"
  // and the engine's name as it stands in its output line.
  struct Split {
    char first;
    std::string_view rest;
    std::size_t size() const { return rest.size() + 1; }
  };

  // The state of `path`, made 0 when the path is new.
  std::uint8_t& tryEmplace(std::string_view path) { return tryEmplace(path, hashOf(path)); }
  // The same with the path's hashOf, worked out before.
  std::uint8_t& tryEmplace(std::string_view path, std::uint64_t h) { return tryEmplace(keyOf(path), h); }
  std::uint8_t& tryEmplace(const Split& path, std::uint64_t h) { return tryEmplace(Key{path.size(), path.first, path.rest}, h); }

  // The state of `path`, or null when the run has not named it.
  const std::uint8_t* find(std::string_view path) const {
    if (!slots_) return nullptr;
    const Key k = keyOf(path);
    const std::uint32_t tag = static_cast<std::uint32_t>(hashOf(k) >> 32);
    for (std::size_t i = tag >> shift_; slots_[i].number != 0; i = (i + 1) & mask_) {
      if (slots_[i].tag != tag) continue;
      const Entry& e = entry(slots_[i].number - 1);
      if (e.is(k)) return &e.state;
    }
    return nullptr;
  }

  // Asks the processor for the table's memory where a path of hash `h` goes: a caller that knows
  // its next path ahead of time reads it while doing other work. Only a hint, never a change.
  void prefetch(std::uint64_t h) const {
    if (slots_) __builtin_prefetch(slots_ + (static_cast<std::uint32_t>(h >> 32) >> shift_));
  }

  // Room for `n` paths without growing the table.
  void reserve(std::size_t n) {
    std::size_t want = kFirstSize;
    while (want * 3 < n * 4 && want < kLargestSize) want *= 2;
    if (want > capacity()) grow(want);
  }

  void clear() {
    slotMemory_.reset();
    slots_ = nullptr;
    mask_ = 0;
    shift_ = 32;
    chunks_.clear();
    blocks_.clear();
    used_ = blockSize_ = count_ = 0;
  }

  std::size_t size() const { return count_; }

  // The hash the table files a path under: the same for a path whole and split. Its first byte
  // and length seed the two lanes; the rest is read sixteen bytes a step, one multiply a lane; the
  // last step takes the rest's last sixteen bytes (overlapping the step before) and a final mix
  // spreads every bit into the top bits the table uses.
  static std::uint64_t hashOf(std::string_view s) { return hashOf(keyOf(s)); }
  static std::uint64_t hashOf(const Split& s) { return hashOf(Key{s.size(), s.first, s.rest}); }

 private:
  // A path looked up: its length, its first byte (none for the empty path) and the rest.
  struct Key {
    std::size_t size;
    char first;
    std::string_view rest;
  };
  static Key keyOf(std::string_view path) {
    return path.empty() ? Key{0, '\0', {}} : Key{path.size(), path[0], path.substr(1)};
  }

  static std::uint64_t hashOf(const Key& k) {
    const char* p = k.rest.data();
    const std::size_t n = k.rest.size();
    auto step = [](std::uint64_t h, std::uint64_t w) {
      h ^= w * 0x9FB21C651E98DF25ULL;
      return ((h << 29) | (h >> 35)) * 0xC2B2AE3D27D4EB4FULL;
    };
    std::uint64_t a = 0x9E3779B97F4A7C15ULL ^ k.size;
    std::uint64_t b = 0xD6E8FEB86659FD93ULL ^ static_cast<unsigned char>(k.first);
    std::uint64_t w = 0, v = 0;
    if (n >= 16) {
      std::size_t i = 0;
      for (; i + 16 < n; i += 16) {
        std::memcpy(&w, p + i, 8);
        std::memcpy(&v, p + i + 8, 8);
        a = step(a, w);
        b = step(b, v);
      }
      std::memcpy(&w, p + n - 16, 8);
      std::memcpy(&v, p + n - 8, 8);
    } else if (n >= 8) {
      std::memcpy(&w, p, 8);
      std::memcpy(&v, p + n - 8, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    std::uint64_t h = step(a, w) ^ ((step(b, v) << 31) | (step(b, v) >> 33));
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
  }

  std::uint8_t& tryEmplace(const Key& k, std::uint64_t h) {
    if ((count_ + 1) * 4 > capacity() * 3) grow(slots_ ? capacity() * 2 : kFirstSize);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t i = tag >> shift_;
    for (; slots_[i].number != 0; i = (i + 1) & mask_) {
      if (slots_[i].tag != tag) continue;
      Entry& e = entry(slots_[i].number - 1);
      if (e.is(k)) return e.state;
    }
    if (count_ >= kMostPaths) throw std::length_error("QarnPathStates: too many paths");
    Entry& e = newEntry();
    e = {keep(k), static_cast<std::uint32_t>(k.size), 0};
    slots_[i] = {tag, static_cast<std::uint32_t>(++count_)};
    return e.state;
  }

  struct Slot {
    std::uint32_t tag;     // the top half of the path's hash
    std::uint32_t number;  // the path's number from 1; 0: a free slot
  };
  struct Entry {
    const char* text;
    std::uint32_t length;
    std::uint8_t state;
    bool is(const Key& k) const {
      return length == k.size &&
             (length == 0 || (text[0] == k.first && (k.rest.empty() || std::memcmp(text + 1, k.rest.data(), k.rest.size()) == 0)));
    }
  };

  // Zeroed memory for one part of the table. A part of 2 MiB or more is whole huge pages where the
  // system offers them (asked for, never required): a run of a million paths then takes a few
  // dozen page faults rather than tens of thousands, and few address-translation misses.
  class Memory {
   public:
    explicit Memory(std::size_t bytes) {
      if (bytes < kHuge) {
        small_ = std::calloc(bytes ? bytes : 1, 1);
        if (!small_) throw std::bad_alloc();
        data_ = small_;
        return;
      }
      size_ = (bytes + kHuge - 1) & ~(kHuge - 1);
      void* raw = ::mmap(nullptr, size_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw == MAP_FAILED) throw std::bad_alloc();
      // Only the aligned part is kept.
      const auto start = reinterpret_cast<std::uintptr_t>(raw);
      const std::uintptr_t aligned = (start + kHuge - 1) & ~static_cast<std::uintptr_t>(kHuge - 1);
      if (aligned > start) ::munmap(raw, aligned - start);
      const std::uintptr_t end = start + size_ + kHuge;
      if (end > aligned + size_) ::munmap(reinterpret_cast<void*>(aligned + size_), end - (aligned + size_));
      data_ = reinterpret_cast<void*>(aligned);
      ::madvise(data_, size_, MADV_HUGEPAGE);
    }
    Memory(Memory&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), small_(std::exchange(o.small_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Memory& operator=(Memory&& o) noexcept {
      if (this != &o) {
        release();
        data_ = std::exchange(o.data_, nullptr);
        small_ = std::exchange(o.small_, nullptr);
        size_ = std::exchange(o.size_, 0);
      }
      return *this;
    }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    ~Memory() { release(); }
    template <class T>
    T* as() const {
      return static_cast<T*>(data_);
    }

   private:
    static constexpr std::size_t kHuge = std::size_t{2} << 20;
    void release() {
      if (small_) std::free(small_);
      else if (data_) ::munmap(data_, size_);
      data_ = small_ = nullptr;
      size_ = 0;
    }
    void* data_ = nullptr;
    void* small_ = nullptr;  // the calloc'd memory of a small part
    std::size_t size_ = 0;   // the mapped bytes of a large part
  };

  static constexpr std::size_t kFirstSize = 1024;
  static constexpr std::size_t kLargestSize = std::size_t{1} << 32;  // places taken from 32 bits
  static constexpr std::size_t kMostPaths = kLargestSize / 4 * 3;
  // Entries are kept in chunks of 8192, 8192, 16384, 32768, ... (each as large as all before it).
  static constexpr int kFirstChunkBits = 13;
  static constexpr std::size_t kFirstChunk = std::size_t{1} << kFirstChunkBits;
  static constexpr std::size_t kFirstBlock = 64 << 10, kLargestBlock = 4 << 20;  // path text blocks

  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  Entry& entry(std::size_t k) const {
    const std::size_t biased = k + kFirstChunk;
    const int c = std::bit_width(biased) - 1 - kFirstChunkBits;
    return chunks_[c].as<Entry>()[biased - (kFirstChunk << c)];
  }
  Entry& newEntry() {
    if (((count_ + kFirstChunk) & (count_ + kFirstChunk - 1)) == 0)  // a power of two
      chunks_.emplace_back((count_ + kFirstChunk) * sizeof(Entry));
    return entry(count_);
  }

  const char* keep(const Key& k) {
    if (k.size == 0) return "";
    if (used_ + k.size > blockSize_) {
      // Blocks grow with the run: a small run keeps a small block.
      blockSize_ = std::max(std::min(kLargestBlock, std::max(kFirstBlock, 2 * blockSize_)), k.size);
      blocks_.emplace_back(blockSize_);
      used_ = 0;
    }
    char* at = blocks_.back().as<char>() + used_;
    at[0] = k.first;
    if (!k.rest.empty()) std::memcpy(at + 1, k.rest.data(), k.rest.size());
    used_ += k.size;
    return at;
  }

  void grow(std::size_t size) {
    if (size > kLargestSize) throw std::length_error("QarnPathStates: table too large");
    Memory table(size * sizeof(Slot));
    const std::size_t oldSize = capacity();
    std::optional<Memory> old = std::move(slotMemory_);
    slotMemory_ = std::move(table);
    const Slot* from = slots_;
    slots_ = slotMemory_->as<Slot>();
    mask_ = size - 1;
    shift_ = 32 - std::countr_zero(size);
    for (std::size_t k = 0; k < oldSize; ++k) {
      const Slot s = from[k];
      if (s.number == 0) continue;
      std::size_t i = s.tag >> shift_;
      while (slots_[i].number != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::optional<Memory> slotMemory_;
  Slot* slots_ = nullptr;  // a power of two, at most three quarters used
  std::size_t mask_ = 0;   // their number less one
  int shift_ = 32;         // a tag's place is its top bits: tag >> shift_
  std::vector<Memory> chunks_;
  std::vector<Memory> blocks_;
  std::size_t used_ = 0, blockSize_ = 0, count_ = 0;
};

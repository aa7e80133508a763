#pragma once
// A small state per file path of a run, looked up once per engine output line. The paths are kept
// one after another in large blocks and the table holds their places, so a run of a million files
// costs no allocation per file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

class QarnPathStates {
 public:
  // The state of `path`, made 0 when the path is new.
  std::uint8_t& tryEmplace(std::string_view path) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 1024 : slots_.size() * 2);
    const std::uint64_t h = hashOf(path);
    std::size_t i = h & (slots_.size() - 1);
    while (slots_[i].text) {
      if (slots_[i].hash == h && view(slots_[i]) == path) return slots_[i].state;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {h, keep(path), static_cast<std::uint32_t>(path.size()), 0};
    ++count_;
    return slots_[i].state;
  }

  // The state of `path`, or null when the run has not named it.
  const std::uint8_t* find(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hashOf(path);
    for (std::size_t i = h & (slots_.size() - 1); slots_[i].text; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].hash == h && view(slots_[i]) == path) return &slots_[i].state;
    return nullptr;
  }

  // Room for `n` paths without growing the table.
  void reserve(std::size_t n) {
    std::size_t want = 1024;
    while (want * 3 < n * 4) want *= 2;
    if (want > slots_.size()) grow(want);
  }

  void clear() {
    slots_.clear();
    blocks_.clear();
    used_ = blockSize_ = count_ = 0;
  }

  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* text = nullptr;  // null: a free slot
    std::uint32_t length = 0;
    std::uint8_t state = 0;
  };

  // Eight bytes a step, one multiply each; the last step takes the last eight bytes (overlapping
  // the step before) and a final mix spreads every bit into the low bits the table uses.
  static std::uint64_t hashOf(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    auto step = [](std::uint64_t h, std::uint64_t w) {
      h ^= w * 0x9FB21C651E98DF25ULL;
      return ((h << 29) | (h >> 35)) * 0xC2B2AE3D27D4EB4FULL;
    };
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    std::uint64_t w = 0;
    if (n >= 8) {
      std::size_t i = 0;
      for (; i + 8 < n; i += 8) {
        std::memcpy(&w, p + i, 8);
        h = step(h, w);
      }
      std::memcpy(&w, p + n - 8, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    h = step(h, w);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
  }
  static std::string_view view(const Slot& s) { return {s.text, s.length}; }

  const char* keep(std::string_view path) {
    // An empty path still needs a place of its own: a null text marks a free slot.
    const std::size_t n = path.size() + 1;
    if (used_ + n > blockSize_) {
      blockSize_ = std::max<std::size_t>(kBlock, n);
      blocks_.push_back(std::make_unique<char[]>(blockSize_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    path.copy(at, path.size());
    at[path.size()] = '\0';
    used_ += n;
    return at;
  }

  void grow(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.text) continue;
      std::size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].text) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<Slot> slots_;  // a power of two, at most three quarters used
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0, blockSize_ = 0, count_ = 0;
};

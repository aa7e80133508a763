#pragma once
// A text field that may be written by one thread while others read it: every read returns a
// whole value, old or new, never a torn one.

#include <mutex>
#include <string>
#include <utility>

class AtomicText {
 public:
  AtomicText() = default;
  explicit AtomicText(std::string value) : value_(std::move(value)) {}
  AtomicText(const AtomicText& other) : value_(other.get()) {}
  AtomicText& operator=(const AtomicText& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// Watch<T>: one value of the server link's with a version counter, free of any executor; a change
// calls the listeners on the changing thread, under the watch's lock, so they must only post
// (never block or re-enter). A reader remembers the version it saw and compares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kestrovan::hub {

template <class T>
class Watch {
 public:
  using Listener = std::function<void()>;

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  // Replaces the value, bumps the version and wakes the listeners.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    for (auto& [id, listener] : listeners_)
      listener();
  }
  // Sets only when `value` differs from the current one; returns whether it changed.
  bool set_if_changed(T value) {
    std::lock_guard lock(mutex_);
    if (value_ == value)
      return false;
    value_ = std::move(value);
    ++version_;
    for (auto& [id, listener] : listeners_)
      listener();
    return true;
  }
  std::pair<T, uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  uint64_t subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  T value_;                                 // guarded by mutex_
  uint64_t version_ = 0;                    // guarded by mutex_
  uint64_t next_id_ = 1;                    // guarded by mutex_
  std::map<uint64_t, Listener> listeners_;  // guarded by mutex_
};

}  // namespace kestrovan::hub

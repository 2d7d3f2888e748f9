// The named locks of the security guard. A thread that leaves one of them by an exception marks it
// spoiled: the tables behind it may be half changed, so the next thread that takes it ends the
// process with the lock's name instead of working on them.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "platform/panic.h"

namespace kestrovan::access {

// A mutex over a value of T, taken through Held.
template <class T>
class NamedMutex {
 public:
  class Held {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    ~Held() {
      if (!lock_.owns_lock())
        return;
      if (std::uncaught_exceptions() > exceptions_)
        owner_->spoiled_.store(true);
    }
    Held(Held&& other) = default;
    void unlock() { lock_.unlock(); }

   private:
    friend class NamedMutex;
    Held(NamedMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    NamedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit NamedMutex(std::string_view name, T value = T())
      : name_(name), value_(std::move(value)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  Held lock() {
    std::unique_lock lock(mutex_);
    check();
    return Held(this, std::move(lock));
  }
  // None when another thread holds the lock.
  std::optional<Held> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
      return std::nullopt;
    check();
    return Held(this, std::move(lock));
  }

 private:
  void check() const {
    if (spoiled_.load()) [[unlikely]]
      platform::fatal(name_);
  }

  const std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> spoiled_{false};
  T value_;  // guarded by mutex_
};

// A reader-writer lock over a value of T; readers see it read-only.
template <class T>
class NamedSharedMutex {
 public:
  template <class Lock, class Ref>
  class Held {
   public:
    Ref& operator*() const { return owner_->value_; }
    Ref* operator->() const { return &owner_->value_; }
    ~Held() {
      if (std::uncaught_exceptions() > exceptions_)
        owner_->spoiled_.store(true);
    }

   private:
    friend class NamedSharedMutex;
    Held(NamedSharedMutex* owner, Lock lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Held(const Held&) = delete;

    NamedSharedMutex* owner_;
    Lock lock_;
    int exceptions_;
  };
  using Reading = Held<std::shared_lock<std::shared_mutex>, const T>;
  using Writing = Held<std::unique_lock<std::shared_mutex>, T>;

  explicit NamedSharedMutex(std::string_view name) : name_(name) {}
  NamedSharedMutex(const NamedSharedMutex&) = delete;
  NamedSharedMutex& operator=(const NamedSharedMutex&) = delete;

  Reading read() {
    std::shared_lock lock(mutex_);
    check();
    return Reading(this, std::move(lock));
  }
  Writing write() {
    std::unique_lock lock(mutex_);
    check();
    return Writing(this, std::move(lock));
  }

 private:
  void check() const {
    if (spoiled_.load()) [[unlikely]]
      platform::fatal(name_);
  }

  const std::string_view name_;
  std::shared_mutex mutex_;
  std::atomic<bool> spoiled_{false};
  T value_;  // guarded by mutex_
};

}  // namespace kestrovan::access

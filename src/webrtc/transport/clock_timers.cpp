#include "webrtc/transport/clock_timers.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestrovan::webrtc {
namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;
using platform::SteadyTime;

namespace {

// The longest single wait on the clock; a later deadline is reached in several.
constexpr std::chrono::hours kLongestWait{1};

struct Entry {
  asio::any_io_executor executor;
  Handler handler;
  bool linked = true;
};

void complete(const asio::any_io_executor& ex, Handler h, ErrorCode ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

struct ClockTimers::Impl {
  explicit Impl(platform::Clock& c) : clock(c) {}

  platform::Clock& clock;
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<SteadyTime, std::shared_ptr<Entry>> entries;  // guarded by mutex
  std::stop_source* sleeping = nullptr;                       // guarded by mutex
  SteadyTime sleeping_until;                                  // guarded by mutex
  bool stopping = false;                                      // guarded by mutex
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (entries.empty()) {
        changed.wait(lock, [&] { return stopping || !entries.empty(); });
        continue;
      }
      SteadyTime next = entries.begin()->first;
      SteadyTime now = clock.steady_now();
      if (next > now) {
        if (next - now > kLongestWait)
          next = now + kLongestWait;
        std::stop_source stop;
        sleeping = &stop;
        sleeping_until = next;
        lock.unlock();
        clock.sleep_until(next, stop.get_token());
        lock.lock();
        sleeping = nullptr;
        continue;
      }
      std::vector<std::shared_ptr<Entry>> due;
      while (!entries.empty() && entries.begin()->first <= now) {
        auto e = std::move(entries.begin()->second);
        entries.erase(entries.begin());
        e->linked = false;
        due.push_back(std::move(e));
      }
      lock.unlock();
      for (auto& e : due)
        complete(e->executor, std::move(e->handler), {});
      lock.lock();
    }
  }
};

namespace {

struct TimerInitiation {
  std::shared_ptr<ClockTimers::Impl> impl;
  SteadyTime deadline;

  template <class H>
  void operator()(H&& raw) const {
    auto slot = asio::get_associated_cancellation_slot(raw);
    asio::any_io_executor ex = asio::get_associated_executor(raw);
    // Constructed in place: Asio 1.81's any_completion_handler move-assignment recurses.
    auto entry = std::make_shared<Entry>(Entry{ex, Handler(std::forward<H>(raw))});
    std::lock_guard lock(impl->mutex);
    auto it = impl->entries.emplace(deadline, entry);
    if (impl->sleeping && deadline < impl->sleeping_until)
      impl->sleeping->request_stop();
    impl->changed.notify_one();
    if (slot.is_connected()) {
      std::weak_ptr<ClockTimers::Impl> weak = impl;
      slot.assign([weak, entry, it](asio::cancellation_type) {
        auto in = weak.lock();
        if (!in)
          return;
        std::unique_lock l(in->mutex);
        if (!entry->linked)
          return;
        in->entries.erase(it);
        entry->linked = false;
        Handler h = std::move(entry->handler);
        l.unlock();
        asio::post(entry->executor,
                   [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
      });
    }
  }
};

Future<void> wait_on(std::shared_ptr<ClockTimers::Impl> impl, SteadyTime deadline) {
  // Throws operation_aborted when cancelled.
  // A named initiation: GCC 12 may destroy an aggregate temporary of a co_await twice.
  TimerInitiation init{impl, deadline};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      init, asio::use_awaitable);
}

}  // namespace

ClockTimers::ClockTimers(platform::Clock& clock) : impl_(std::make_shared<Impl>(clock)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ClockTimers::~ClockTimers() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    if (impl_->sleeping)
      impl_->sleeping->request_stop();
    impl_->changed.notify_one();
  }
  impl_->thread.join();
}

platform::Clock& ClockTimers::clock() const {
  return impl_->clock;
}

Future<void> ClockTimers::wait_until(SteadyTime deadline) {
  return wait_on(impl_, deadline);
}

size_t ClockTimers::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

}  // namespace kestrovan::webrtc

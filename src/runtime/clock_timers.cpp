#include "runtime/clock_timers.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrovan::runtime {
namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;
using platform::SteadyTime;

namespace {

// The longest single wait on the clock; a later deadline is reached in several.
constexpr std::chrono::hours kLongestWait{1};

// One pending wait. Once unlinked it holds nothing: the executor and the handler leave with the
// completion, so no entry keeps a task runtime's executor after that runtime is gone.
struct Entry {
  asio::any_io_executor executor;
  asio::execution_context* context = nullptr;  // the executor's, for its shutdown
  Handler handler;
  bool linked = true;
};

// Posts the completion; the executor copy dies before this returns.
void complete(asio::any_io_executor ex, Handler h, ErrorCode ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

struct ClockTimers::Impl {
  explicit Impl(platform::Clock& c) : clock(c) {}

  platform::Clock& clock;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable completed;  // a batch of completions has been posted
  std::multimap<SteadyTime, std::shared_ptr<Entry>> entries;  // guarded by mutex
  std::stop_source* sleeping = nullptr;                       // guarded by mutex
  SteadyTime sleeping_until;                                  // guarded by mutex
  bool stopping = false;                                      // guarded by mutex
  int posting = 0;  // batches taken out of `entries` and not yet posted; guarded by mutex
  // Aborts posted by shutdown() and not yet run or dropped, by context; guarded by mutex.
  std::map<asio::execution_context*, int> undelivered;
  std::thread thread;

  // Posts the completions of `batch`, taken out of `entries` under `lock`, which is released
  // meanwhile. A context that shuts down waits for this, so no post races its destruction.
  void post_batch(std::unique_lock<std::mutex>& lock,
                  std::vector<std::shared_ptr<Entry>>& batch,
                  ErrorCode ec,
                  std::shared_ptr<Impl> counted = nullptr) {
    if (batch.empty())
      return;
    ++posting;
    if (counted) {
      for (auto& e : batch)
        ++undelivered[e->context];
    }
    lock.unlock();
    for (auto& e : batch) {
      if (counted) {
        // Counted down when the completion has run or is dropped unrun.
        std::shared_ptr<void> delivered(nullptr, [impl = counted, c = e->context](void*) {
          std::lock_guard l(impl->mutex);
          if (--impl->undelivered[c] == 0)
            impl->undelivered.erase(c);
          impl->completed.notify_all();
        });
        asio::post(std::exchange(e->executor, {}),
                   [h = std::move(e->handler), ec, delivered = std::move(delivered)]() mutable {
                     std::move(h)(ec);
                   });
      } else {
        complete(std::exchange(e->executor, {}), std::move(e->handler), ec);
      }
    }
    batch.clear();
    lock.lock();
    --posting;
    completed.notify_all();
  }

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
      post_batch(lock, due, {});
    }
  }

  // The waits whose executor belongs to `context`, taken out once no completion is being posted:
  // the context is shutting down and nothing may post to it or hold its executors afterwards.
  std::vector<std::shared_ptr<Entry>> take_context(asio::execution_context* context) {
    std::unique_lock lock(mutex);
    std::vector<std::shared_ptr<Entry>> out;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second->context == context) {
        it->second->linked = false;
        out.push_back(std::move(it->second));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    completed.wait(lock, [&] { return posting == 0; });
    return out;
  }
};

namespace {

// Known to every context a wait was started on: when the context is destroyed (its threads are
// gone, its services still exist) the timer sets give up their waits on it, whose handlers are
// then destroyed like the context's other unfinished work.
class TimerShutdownService final : public asio::execution_context::service {
 public:
  using key_type = TimerShutdownService;
  static asio::execution_context::id id;

  explicit TimerShutdownService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void watch(const std::shared_ptr<ClockTimers::Impl>& impl) {
    std::lock_guard lock(mutex_);
    std::erase_if(users_, [](const auto& w) { return w.expired(); });
    for (const auto& w : users_)
      if (w.lock() == impl)
        return;
    users_.push_back(impl);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ClockTimers::Impl>> users;
    {
      std::lock_guard lock(mutex_);
      users.swap(users_);
    }
    for (const auto& w : users) {
      if (auto impl = w.lock()) {
        auto dropped = impl->take_context(&context());
        impl.reset();
        dropped.clear();  // destroys the handlers, and the tasks they hold, here
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ClockTimers::Impl>> users_;  // guarded by mutex_
};

asio::execution_context::id TimerShutdownService::id;

struct TimerInitiation {
  std::shared_ptr<ClockTimers::Impl> impl;
  SteadyTime deadline;

  template <class H>
  void operator()(H&& raw) const {
    auto slot = asio::get_associated_cancellation_slot(raw);
    asio::any_io_executor ex = asio::get_associated_executor(raw);
    asio::execution_context* context = &asio::query(ex, asio::execution::context);
    asio::use_service<TimerShutdownService>(*context).watch(impl);
    // Constructed in place: Asio 1.81's any_completion_handler move-assignment recurses.
    auto entry = std::make_shared<Entry>(Entry{ex, context, Handler(std::forward<H>(raw))});
    std::unique_lock lock(impl->mutex);
    if (impl->stopping) {
      // The timer set is gone: the wait ends at once, aborted.
      lock.unlock();
      entry->linked = false;
      complete(std::exchange(entry->executor, {}), std::move(entry->handler),
               asio::error::operation_aborted);
      return;
    }
    auto it = impl->entries.emplace(deadline, entry);
    if (impl->sleeping && deadline < impl->sleeping_until)
      impl->sleeping->request_stop();
    impl->changed.notify_one();
    if (slot.is_connected()) {
      std::weak_ptr<ClockTimers::Impl> weak = impl;
      std::weak_ptr<Entry> weak_entry = entry;
      slot.assign([weak, weak_entry, it](asio::cancellation_type) {
        auto in = weak.lock();
        auto e = weak_entry.lock();
        if (!in || !e)
          return;
        std::unique_lock l(in->mutex);
        if (!e->linked)
          return;
        in->entries.erase(it);
        e->linked = false;
        Handler h = std::move(e->handler);
        asio::any_io_executor ex = std::exchange(e->executor, {});
        l.unlock();
        // Cancellation runs on the waiter's own executor, whose context is alive.
        complete(std::move(ex), std::move(h), asio::error::operation_aborted);
      });
    }
  }
};

Future<void> wait_on(std::shared_ptr<ClockTimers::Impl> impl, SteadyTime deadline) {
  // Throws operation_aborted when cancelled, or when the timer set has shut down.
  // A named initiation: GCC 12 may destroy an aggregate temporary of a co_await twice.
  TimerInitiation init{impl, deadline};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      init, asio::use_awaitable);
}

}  // namespace

ClockTimers::ClockTimers(platform::Clock& clock) : impl_(std::make_shared<Impl>(clock)) {
  // The thread shares the timer set: it may outlive the owner by a turn (see the destructor).
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

ClockTimers::~ClockTimers() {
  shutdown();
}

void ClockTimers::shutdown() {
  std::unique_lock lock(impl_->mutex);
  // No new waits from here on; the thread stops at its next turn.
  impl_->stopping = true;
  if (impl_->sleeping)
    impl_->sleeping->request_stop();
  impl_->changed.notify_one();
  // The first caller joins (or detaches) the thread; a later one finds it gone.
  std::thread thread = std::move(impl_->thread);
  lock.unlock();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // the last owner went with a task the thread completed
    else
      thread.join();
  }
  lock.lock();
  // Every wait still pending ends aborted, on its own executor: a context that was destroyed
  // has already taken its waits out, so each one left belongs to a live context.
  std::vector<std::shared_ptr<Entry>> pending;
  for (auto& [deadline, e] : impl_->entries) {
    e->linked = false;
    pending.push_back(std::move(e));
  }
  impl_->entries.clear();
  impl_->post_batch(lock, pending, asio::error::operation_aborted, impl_);
}

void ClockTimers::wait_delivered(asio::execution_context& context) const {
  std::unique_lock lock(impl_->mutex);
  impl_->completed.wait(lock, [&] {
    return impl_->posting == 0 && !impl_->undelivered.contains(&context);
  });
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

}  // namespace kestrovan::runtime

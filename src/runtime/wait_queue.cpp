#include "runtime/wait_queue.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include "runtime/async_mutex.h"

namespace kestrovan::runtime::detail {
namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;

namespace {

// A parked coroutine: its completion handler and the executor it resumes on.
struct Waiter {
  asio::any_io_executor executor;
  Handler handler;
};

struct Node {
  Waiter waiter;
  bool linked = true;  // guarded by Inner::mutex
};

}  // namespace

struct WaitQueue::Inner {
  std::mutex mutex;
  std::list<std::shared_ptr<Node>> nodes;  // guarded by mutex
  std::atomic<size_t> count{0};            // parked or about to park
};

namespace {

void wake_front(const std::shared_ptr<WaitQueue::Inner>& inner);

// A wake-up on its way to a waiter; if the waiter's coroutine is destroyed before it runs, the
// wake-up goes to the next waiter.
class WakeToken {
 public:
  explicit WakeToken(std::weak_ptr<WaitQueue::Inner> inner) : inner_(std::move(inner)) {}
  WakeToken(WakeToken&& o) noexcept : inner_(std::move(o.inner_)), used_(o.used_) {
    o.used_ = true;
  }
  WakeToken& operator=(WakeToken&&) = delete;
  ~WakeToken() {
    if (!used_)
      if (auto inner = inner_.lock())
        wake_front(inner);
  }
  void use() { used_ = true; }

 private:
  std::weak_ptr<WaitQueue::Inner> inner_;
  bool used_ = false;
};

// Completes the waiter on its own executor. Our slot handler stays until the waiter's next
// operation replaces it; it finds the waiter unlinked and does nothing.
void complete(Waiter w, ErrorCode ec, std::optional<WakeToken> token) {
  auto ex = w.executor;
  asio::post(ex, [h = std::move(w.handler), ec, t = std::move(token)]() mutable {
    if (t)
      t->use();
    std::move(h)(ec);
  });
}

void wake_front(const std::shared_ptr<WaitQueue::Inner>& inner) {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(inner->mutex);
    if (inner->nodes.empty())
      return;
    auto node = std::move(inner->nodes.front());
    inner->nodes.pop_front();
    inner->count.fetch_sub(1);
    node->linked = false;
    w.emplace(std::move(node->waiter));
  }
  complete(std::move(*w), {}, WakeToken(inner));
}

struct ParkInitiation {
  std::shared_ptr<WaitQueue::Inner> inner;
  const std::function<bool()>* ready;

  template <class H>
  void operator()(H&& raw) const {
    asio::any_io_executor ex = asio::get_associated_executor(raw);
    auto slot = asio::get_associated_cancellation_slot(raw);
    Waiter w{ex, Handler(std::forward<H>(raw))};
    std::unique_lock lock(inner->mutex);
    // Counted before the check, so that a waker that changes the state after the check sees us.
    inner->count.fetch_add(1);
    if (ready && *ready && (*ready)()) {
      inner->count.fetch_sub(1);
      lock.unlock();
      complete(std::move(w), {}, std::nullopt);
      return;
    }
    // Asio 1.81's any_completion_handler move-assignment recurses; handlers are only ever
    // move-constructed here.
    auto node = std::make_shared<Node>(Node{std::move(w)});
    inner->nodes.push_back(node);
    auto it = std::prev(inner->nodes.end());
    if (slot.is_connected()) {
      std::weak_ptr<WaitQueue::Inner> weak = inner;
      slot.assign([weak, node, it](asio::cancellation_type) {
        auto in = weak.lock();
        if (!in)
          return;
        std::unique_lock l(in->mutex);
        if (!node->linked)
          return;
        in->nodes.erase(it);
        in->count.fetch_sub(1);
        node->linked = false;
        Waiter cancelled = std::move(node->waiter);
        l.unlock();
        // The slot is being emitted on the waiter's executor: post without touching it.
        asio::post(cancelled.executor, [h = std::move(cancelled.handler)]() mutable {
          std::move(h)(asio::error::operation_aborted);
        });
      });
    }
  }
};

// False when cancelled while parked, or when woken too late to use the wake-up; nothing is thrown,
// so a select's losing branch ends without unwinding.
Future<bool> park(std::shared_ptr<WaitQueue::Inner> inner, const std::function<bool()>* ready) {
  // A named initiation: GCC 12 may destroy an aggregate temporary of a co_await twice.
  ParkInitiation init{inner, ready};
  auto [ec] =
      co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                    void(ErrorCode)>(init, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return false;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    // Woken, but too late to use it: the next waiter gets the wake-up.
    wake_front(inner);
    co_return false;
  }
  co_return true;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "wait");
}

}  // namespace

WaitQueue::WaitQueue() : inner_(std::make_shared<Inner>()) {}

Future<void> WaitQueue::wait(std::function<bool()> ready) const {
  auto inner = inner_;
  if (!co_await park(inner, &ready))
    throw_aborted();
}

Future<bool> WaitQueue::wait_or_abort(std::function<bool()> ready) const {
  auto inner = inner_;
  co_return co_await park(inner, &ready);
}

Future<void> WaitQueue::wait_forever() const {
  auto inner = inner_;
  if (!co_await park(inner, nullptr))
    throw_aborted();
}

Future<bool> WaitQueue::wait_forever_or_abort() const {
  auto inner = inner_;
  co_return co_await park(inner, nullptr);
}

void WaitQueue::wake_one() const {
  if (inner_->count.load() == 0)
    return;
  wake_front(inner_);
}

void WaitQueue::wake_all() const {
  std::list<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard lock(inner_->mutex);
    nodes.swap(inner_->nodes);
    inner_->count.fetch_sub(nodes.size());
    for (auto& n : nodes)
      n->linked = false;
  }
  for (auto& n : nodes)
    complete(std::move(n->waiter), {}, std::nullopt);
}

bool WaitQueue::has_waiters() const {
  return inner_->count.load() > 0;
}

Future<void> AsyncLockCore::lock() {
  for (;;) {
    if (try_lock())
      co_return;
    co_await waiters_.wait([this] { return !locked_.load(); });
  }
}

}  // namespace kestrovan::runtime::detail

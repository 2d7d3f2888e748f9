#include "session/session_command.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "runtime/clock_wait.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;

namespace detail {

struct CommandQueue {
  std::mutex mutex;
  std::deque<SessionCommand> items;                // guarded by mutex
  bool senders_gone = false;                       // guarded by mutex
  bool receiver_closed = false;                    // guarded by mutex
  std::shared_ptr<asio::steady_timer> waiter;      // guarded by mutex; the parked receive

  // Wakes a parked receive; called with the lock held. The timer belongs to the receiver's
  // executor, so it is cancelled there.
  void wake_locked() {
    if (!waiter)
      return;
    auto timer = waiter;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
};

// Shared by every copy of a sender; its end is the end of the last sender.
struct CommandSenders {
  std::shared_ptr<CommandQueue> queue;
  ~CommandSenders() {
    std::lock_guard lock(queue->mutex);
    queue->senders_gone = true;
    queue->wake_locked();
  }
};

}  // namespace detail

bool SessionCommandSender::send(SessionCommand command) const {
  if (!senders_)
    return false;
  auto& q = *senders_->queue;
  std::lock_guard lock(q.mutex);
  if (q.receiver_closed)
    return false;
  q.items.push_back(std::move(command));
  q.wake_locked();
  return true;
}

SessionCommandReceiver::~SessionCommandReceiver() { close(); }

void SessionCommandReceiver::close() {
  if (!queue_)
    return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_closed = true;
  queue_->items.clear();
}

std::optional<SessionCommand> SessionCommandReceiver::try_recv() {
  if (!queue_)
    return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty())
    return std::nullopt;
  auto out = std::move(queue_->items.front());
  queue_->items.pop_front();
  return out;
}

asio::awaitable<std::optional<SessionCommand>> SessionCommandReceiver::recv() {
  if (!queue_)
    co_return std::nullopt;
  auto queue = queue_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(queue->mutex);
      queue->waiter.reset();
      if (!queue->items.empty()) {
        auto out = std::move(queue->items.front());
        queue->items.pop_front();
        co_return out;
      }
      if (queue->senders_gone || queue->receiver_closed)
        co_return std::nullopt;
      queue->waiter = timer;
    }
    timer->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(queue->mutex);
      queue->waiter.reset();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

CommandChannel session_command_channel() {
  auto queue = std::make_shared<detail::CommandQueue>();
  CommandChannel out;
  out.sender.senders_ = std::make_shared<detail::CommandSenders>();
  out.sender.senders_->queue = queue;
  out.receiver.queue_ = queue;
  return out;
}

asio::awaitable<bool> wait_for_end(SessionCommandReceiver& commands,
                                   const protocol::Uuid& session_id) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command)
      co_return true;
    if (auto* end = std::get_if<SessionEnd>(&*command))
      co_return end->may_return;
    KLOG_DEBUG(kSessionLogTarget, "ignoring signalling before the offer",
               {"id", session_id.to_string()});
  }
}

SessionJoin::SessionJoin() : state_(std::make_shared<State>()) {}

bool SessionJoin::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void SessionJoin::mark_finished() {
  std::lock_guard lock(state_->mutex);
  state_->done = true;
}

asio::awaitable<bool> SessionJoin::wait(platform::Clock& clock,
                                        std::chrono::nanoseconds limit) const {
  auto state = state_;
  std::function<bool()> done = [state] {
    std::lock_guard lock(state->mutex);
    return state->done;
  };
  // Named, then moved: g++ 12 destroys temporaries of a co_await expression wrongly.
  std::function<bool()> stop = done;
  co_await runtime::sleep_for(clock, limit, std::move(stop));
  co_return done();
}

}  // namespace kestrovan::session

#include "session/session_wake.h"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan::session {

namespace asio = boost::asio;

void SessionWake::nudge() {
  std::lock_guard lock(mutex_);
  pending_ = true;
  if (cancel_)
    cancel_();
}

asio::awaitable<void> SessionWake::wait(std::chrono::nanoseconds step) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return;
    }
    // The timer belongs to the loop's executor, so a nudge from another thread cancels it there.
    cancel_ = [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  }
  timer->expires_after(step);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  cancel_ = nullptr;
  pending_ = false;
}

}  // namespace kestrovan::session

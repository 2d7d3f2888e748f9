#include "runtime/clock_wait.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan::runtime {
namespace {

// A real clock's time passes by itself, so long steps only bound how late `stop_early` is seen;
// a manual clock moves when a test advances it, which a short step notices at once.
constexpr std::chrono::milliseconds kRealStep{250};
constexpr std::chrono::milliseconds kManualStep{5};

}  // namespace

boost::asio::awaitable<bool> sleep_until(platform::Clock& clock,
                                         platform::SteadyTime until,
                                         std::function<bool()> stop_early) {
  const bool real = dynamic_cast<platform::RealClock*>(&clock) != nullptr;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (stop_early && stop_early())
      co_return false;
    const auto now = clock.steady_now();
    if (now >= until)
      co_return true;
    std::chrono::nanoseconds step =
        real ? std::chrono::nanoseconds(kRealStep) : std::chrono::nanoseconds(kManualStep);
    if (real)
      step = std::min<std::chrono::nanoseconds>(step, until - now);
    timer.expires_after(step);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec)
      throw boost::system::system_error(ec);
  }
}

}  // namespace kestrovan::runtime

// Blocking work of the server link (file writes, process and window lists) runs on a small pool
// of its own threads and is awaited, so the runtime's threads never block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan::hub {

boost::asio::thread_pool& blocking_pool();

template <class R, class F>
boost::asio::awaitable<R> run_on_pool(F f) {
  // `f` is a parameter, so it lives in this coroutine's frame.
  co_return f();
}

// Runs `f` on the pool and resumes on the caller's executor with its result (or its exception).
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  co_return co_await boost::asio::co_spawn(blocking_pool(), run_on_pool<R>(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace kestrovan::hub

// Blocking work of a session (snapshots, the launch, lookups, clean-ups) on a thread of its own,
// awaited by the session task. The job keeps its own state: a task that stops awaiting it (a
// select that another branch won) leaves it to finish into nothing, and may await it again.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/blocking.h"

namespace kestrovan::session {

template <class R>
struct SessionJob {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::mutex mutex;
  bool done = false;           // guarded by mutex
  std::optional<Value> value;  // guarded by mutex
  std::exception_ptr error;    // guarded by mutex
};

template <class F>
auto start_session_job(F f) -> std::shared_ptr<SessionJob<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<SessionJob<R>>();
  start_blocking_thread([job, f = std::move(f)]() mutable {
    typename SessionJob<R>::Value value{};
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value = true;
      } else {
        value = f();
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(job->mutex);
    if (!error)
      job->value = std::move(value);
    job->error = error;
    job->done = true;
  });
  return job;
}

template <class R>
bool session_job_done(const std::shared_ptr<SessionJob<R>>& job) {
  std::lock_guard lock(job->mutex);
  return job->done;
}

// The job's result (or its exception). Looks every 2 ms; cancellable.
template <class R>
boost::asio::awaitable<R> session_job_result(std::shared_ptr<SessionJob<R>> job) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!session_job_done(job)) {
    timer.expires_after(std::chrono::milliseconds(2));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec)
      throw boost::system::system_error(ec);
  }
  std::lock_guard lock(job->mutex);
  if (job->error)
    std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*job->value);
}

template <class F>
auto run_session_job(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  return session_job_result(start_session_job(std::move(f)));
}

}  // namespace kestrovan::session

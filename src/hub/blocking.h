// Blocking work of the server link (file writes, process and window lists) runs on a small pool
// of its own threads and is awaited, so the runtime's threads never block.
//
// The pool never posts back into the caller's io_context: the caller looks for the result every
// few milliseconds. So a runtime torn down while a job runs leaves nothing that reaches into it;
// the job finishes into state it shares with nobody else.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan::hub {

boost::asio::thread_pool& blocking_pool();

// How many jobs of run_blocking have not yet finished (queued or running). A job may still run
// after the coroutine that started it is gone; tests wait for 0 before their platform goes.
size_t blocking_jobs_running();

namespace detail {
void blocking_job_count(int change);
}  // namespace detail

// Runs `f` on the pool; resumes on the caller's executor with its result (or its exception).
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  struct Job {
    std::mutex mutex;
    bool done = false;           // guarded by mutex
    std::optional<Value> value;  // guarded by mutex
    std::exception_ptr error;    // guarded by mutex
  };
  auto job = std::make_shared<Job>();
  detail::blocking_job_count(+1);
  boost::asio::post(blocking_pool(), [job, f = std::optional<F>(std::move(f))]() mutable {
    std::optional<Value> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
        value = true;
      } else {
        value.emplace((*f)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(job->mutex);
      job->value = std::move(value);
      job->error = error;
      job->done = true;
    }
    f.reset();  // what the job holds goes before it counts itself done
    detail::blocking_job_count(-1);
  });
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(job->mutex);
      if (job->done)
        break;
    }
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

}  // namespace kestrovan::hub

// Blocking work (file writes, process and window lists, snapshots of the machine, name resolution,
// STUN exchanges on blocking sockets, the launcher probe) runs on the runtime's blocking pool and
// is awaited, so no thread of a task runtime ever blocks.
//
// The pool gives each job a thread of its own: a job may wait seconds on the network and must not
// hold up the others. It counts its jobs, and the process drains them before it ends
// (drain_blocking_jobs), since a process that exits under a running job would leave that thread's
// state behind. A job never posts back into the caller's io_context: the caller looks for the
// result every 2 ms. So a runtime torn down while a job runs leaves nothing that reaches into it;
// the job finishes into state it shares with nobody else, and a task that stops awaiting it (a
// select that another branch won) may await it again later.
//
// Beside the pool are the process's threads (start_process_thread): work that lasts (a watch) or
// that nobody awaits (a note, a vote, a thread its owner could not wait for). They are not counted
// with the jobs; the process's stop asks them to end, and the process's end joins them.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_queue.h"

namespace kestrovan::runtime {

// Starts `job` on a thread of the pool. The thread frees its OpenSSL state before it counts itself
// done, so nothing of it outlives the count. Throws std::system_error when no thread can be
// started (the job is then not counted).
void start_blocking(std::function<void()> job);

// How many jobs have not yet finished (queued or running). Tests wait for 0 before their platform
// goes.
size_t blocking_jobs_running();

// Waits, in real time, until no job runs or `limit` has passed, and joins the threads of the jobs
// done; true when none runs.
bool drain_blocking_jobs(std::chrono::nanoseconds limit);

// The process's stop, requested once as the process ends (request_process_stop): jobs that last
// (a watch between its rounds, a wait before a step) wait on its token, so that the drain finds
// them gone.
std::stop_token process_stop_token();
void request_process_stop();
bool process_stop_requested();

namespace detail {
void start_process_thread_of(std::function<void(std::stop_token)> body);
}  // namespace detail

// A thread of its own that the process's end joins (join_process_threads), outside the pool's
// count: a watch that lasts until the process's stop, or work a session leaves to end by itself
// (a first picture's wait, a vote, a note). `f` is called with the process's stop token when it
// takes one, and should return soon after the stop is requested. `f` may be move-only. Throws
// std::system_error when no thread can be started.
template <class F>
void start_process_thread(F f) {
  detail::start_process_thread_of(
      [owned = std::make_shared<F>(std::move(f))](std::stop_token stop) {
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
          (*owned)(std::move(stop));
        else
          (*owned)();
      });
}

// Requests the process's stop and waits, in real time, up to `limit` for the threads of
// start_process_thread to end, joining those that did; true when all did.
bool join_process_threads(std::chrono::nanoseconds limit);

// A thread its owner asked to stop but could not wait for (a call into the platform that has not
// returned yet): a thread of start_process_thread joins it, so the process's end waits for it too.
void join_at_process_end(std::thread thread);

// One job's result, shared between its thread and whoever awaits or polls it.
template <class R>
struct BlockingJob {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::mutex mutex;
  bool done = false;           // guarded by mutex
  std::optional<Value> value;  // guarded by mutex
  std::exception_ptr error;    // guarded by mutex
};

// Starts `f` on the pool; the job is polled with blocking_job_done and awaited with
// blocking_job_result.
template <class F>
auto start_blocking_job(F f) -> std::shared_ptr<BlockingJob<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<BlockingJob<R>>();
  start_blocking([job, f = std::optional<F>(std::move(f))]() mutable {
    std::optional<typename BlockingJob<R>::Value> value;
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
    f.reset();  // what the job holds goes before it counts itself done
    std::lock_guard lock(job->mutex);
    job->value = std::move(value);
    job->error = error;
    job->done = true;
  });
  return job;
}

template <class R>
bool blocking_job_done(const std::shared_ptr<BlockingJob<R>>& job) {
  std::lock_guard lock(job->mutex);
  return job->done;
}

// Resumes once the job is done. Looks every 2 ms; cancellable.
template <class R>
Future<void> blocking_job_finished(std::shared_ptr<BlockingJob<R>> job) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!blocking_job_done(job)) {
    timer.expires_after(std::chrono::milliseconds(2));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec)
      throw boost::system::system_error(ec);
  }
}

// The job's result (or its exception), once it is done; cancellable.
template <class R>
Future<R> blocking_job_result(std::shared_ptr<BlockingJob<R>> job) {
  co_await blocking_job_finished(job);
  std::lock_guard lock(job->mutex);
  if (job->error)
    std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*job->value);
}

// Runs `f` on the pool; resumes on the caller's executor with its result (or its exception).
template <class F>
Future<std::invoke_result_t<F>> run_blocking(F f) {
  return blocking_job_result(start_blocking_job(std::move(f)));
}

// As run_blocking, but a job that throws gives none.
template <class F>
Future<std::optional<std::invoke_result_t<F>>> run_blocking_or_none(F f) {
  auto job = start_blocking_job(std::move(f));
  co_await blocking_job_finished(job);
  std::lock_guard lock(job->mutex);
  if (job->error)
    co_return std::nullopt;
  co_return std::move(*job->value);
}

}  // namespace kestrovan::runtime

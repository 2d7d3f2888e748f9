#include "runtime/blocking.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kestrovan::runtime {
namespace {

std::atomic<size_t> g_blocking_jobs{0};

// The pool's threads, joined once their job is done: by the next start, and by a drain that
// finds no job running. Never destroyed, so a process that ends without a drain (a test) does
// not end under a joinable thread; its exit settles them (settle_at_exit).
struct PoolThreads {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::vector<Entry> threads;  // guarded by mutex

  // Takes the threads whose job is done out of the list, to be joined outside the lock.
  std::vector<std::thread> take_finished() {
    std::vector<std::thread> out;
    std::lock_guard lock(mutex);
    auto kept = threads.begin();
    for (auto& e : threads) {
      if (e.done->load(std::memory_order_acquire)) {
        out.push_back(std::move(e.thread));
      } else {
        if (&*kept != &e)
          *kept = std::move(e);
        ++kept;
      }
    }
    threads.erase(kept, threads.end());
    return out;
  }
};

// At the process's exit: the threads whose job is done are joined, the others are let go to end
// with the process (a test that ends without a drain), so no thread is left neither joined nor
// detached.
void settle_at_exit(PoolThreads& pool) {
  std::lock_guard lock(pool.mutex);
  for (auto& e : pool.threads) {
    if (!e.thread.joinable())
      continue;
    if (e.done->load(std::memory_order_acquire))
      e.thread.join();
    else
      e.thread.detach();
  }
  pool.threads.clear();
}

PoolThreads& pool_threads() {
  static auto* const threads = [] {
    auto* made = new PoolThreads;
    std::atexit([] { settle_at_exit(pool_threads()); });
    return made;
  }();
  return *threads;
}

// The threads of start_process_thread, kept the same way, and reaped by the next start.
PoolThreads& process_threads() {
  static auto* const threads = [] {
    auto* made = new PoolThreads;
    std::atexit([] { settle_at_exit(process_threads()); });
    return made;
  }();
  return *threads;
}

std::stop_source& process_stop() {
  static auto* const stop = new std::stop_source;
  return *stop;
}

void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads)
    if (t.joinable())
      t.join();
}

}  // namespace

void start_blocking(std::function<void()> job) {
  join_all(pool_threads().take_finished());
  g_blocking_jobs.fetch_add(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([job = std::move(job), done]() mutable {
      job();
      job = nullptr;  // the job's captures go before the thread counts itself done
      OPENSSL_thread_stop();
      done->store(true, std::memory_order_release);
      g_blocking_jobs.fetch_sub(1);
    });
    std::lock_guard lock(pool_threads().mutex);
    pool_threads().threads.push_back({std::move(thread), std::move(done)});
  } catch (...) {
    g_blocking_jobs.fetch_sub(1);
    throw;
  }
}

size_t blocking_jobs_running() {
  return g_blocking_jobs.load();
}

bool drain_blocking_jobs(std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (g_blocking_jobs.load() != 0) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every job has counted itself done: what is left of its thread is its return.
  join_all(pool_threads().take_finished());
  return true;
}

std::stop_token process_stop_token() {
  return process_stop().get_token();
}

void request_process_stop() {
  process_stop().request_stop();
}

bool process_stop_requested() {
  return process_stop().stop_requested();
}

void detail::start_process_thread_of(std::function<void(std::stop_token)> body) {
  join_all(process_threads().take_finished());
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done, stop = process_stop_token()]() mutable {
    body(stop);
    body = nullptr;
    OPENSSL_thread_stop();
    done->store(true, std::memory_order_release);
  });
  std::lock_guard lock(process_threads().mutex);
  process_threads().threads.push_back({std::move(thread), std::move(done)});
}

bool join_process_threads(std::chrono::nanoseconds limit) {
  request_process_stop();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    join_all(process_threads().take_finished());
    {
      std::lock_guard lock(process_threads().mutex);
      if (process_threads().threads.empty())
        return true;
    }
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void join_at_process_end(std::thread thread) {
  if (!thread.joinable())
    return;
  auto owned = std::make_shared<std::thread>(std::move(thread));
  try {
    start_process_thread([owned] { owned->join(); });
  } catch (const std::system_error&) {
    owned->detach();  // no thread to wait with: it ends with the process
  }
}

}  // namespace kestrovan::runtime

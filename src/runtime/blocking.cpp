#include "runtime/blocking.h"

#include <openssl/crypto.h>

#include <atomic>
#include <thread>

namespace kestrovan::runtime {
namespace {

std::atomic<size_t> g_blocking_jobs{0};

}  // namespace

void start_blocking(std::function<void()> job) {
  g_blocking_jobs.fetch_add(1);
  try {
    std::thread([job = std::move(job)]() mutable {
      job();
      job = nullptr;  // the job's captures go before the thread counts itself done
      OPENSSL_thread_stop();
      g_blocking_jobs.fetch_sub(1);
    }).detach();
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
  return true;
}

}  // namespace kestrovan::runtime

#include "session/blocking.h"

#include <openssl/crypto.h>

#include <atomic>
#include <thread>

namespace kestrovan::session {
namespace {

std::atomic<size_t> running{0};

}  // namespace

void start_blocking_thread(std::function<void()> job) {
  running.fetch_add(1);
  try {
    std::thread([job = std::move(job)]() mutable {
      job();
      job = nullptr;  // the job's captures go before the thread counts itself done
      OPENSSL_thread_stop();
      running.fetch_sub(1);
    }).detach();
  } catch (...) {
    running.fetch_sub(1);
    throw;
  }
}

size_t blocking_threads_running() {
  return running.load();
}

}  // namespace kestrovan::session

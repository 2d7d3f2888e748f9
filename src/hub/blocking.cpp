#include "hub/blocking.h"

#include <atomic>

#include "runtime/process_runtime.h"

namespace kestrovan::hub {
namespace {
std::atomic<size_t> g_jobs_running{0};
}  // namespace

size_t blocking_jobs_running() {
  return g_jobs_running.load();
}

void detail::blocking_job_count(int change) {
  if (change > 0)
    g_jobs_running.fetch_add(1);
  else
    g_jobs_running.fetch_sub(1);
}

boost::asio::thread_pool& blocking_pool() {
  return runtime::process_blocking_pool();
}

}  // namespace kestrovan::hub

#include "runtime/process_runtime.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/services.h"
#include "runtime/asio_runtime.h"
#include "runtime/clock_timers.h"

namespace kestrovan::runtime {

struct ProcessRuntime::Impl {
  // Declared first, destroyed last: nothing below may outlive the context's own shutdown.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::shared_ptr<ClockTimers> timers;
  std::vector<std::thread> threads;

  // Stops and joins the workers; the context's unfinished work is dropped with it afterwards.
  void join_workers() {
    guard.reset();
    context.stop();
    for (auto& t : threads)
      t.join();
    threads.clear();
  }
};

namespace {

// The installed runtime; set by the first one built, cleared by it when it goes.
std::mutex g_installed_mutex;
ProcessRuntime* g_installed = nullptr;                   // guarded by g_installed_mutex
std::atomic<asio::io_context*> g_installed_context{nullptr};

platform::Clock& runtime_clock() {
  static platform::RealClock real;
  return platform::installed() ? platform::clock() : real;
}

}  // namespace

namespace detail {

asio::io_context* calling_context() {
  if (asio::io_context* own = ambient_context())
    return own;
  return g_installed_context.load(std::memory_order_acquire);
}

std::shared_ptr<ClockTimers> installed_timers() {
  std::lock_guard lock(g_installed_mutex);
  if (!g_installed)
    return nullptr;
  return g_installed->timers();
}

}  // namespace detail

ProcessRuntime::ProcessRuntime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0)
    workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->timers = std::make_shared<ClockTimers>(runtime_clock());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      impl_->threads.emplace_back([io = &impl_->context] {
        detail::AmbientScope scope(io);
        io->run();
      });
    }
  } catch (...) {
    impl_->timers.reset();
    impl_->join_workers();
    throw;
  }
  std::lock_guard lock(g_installed_mutex);
  if (!g_installed) {
    g_installed = this;
    g_installed_context.store(&impl_->context, std::memory_order_release);
  }
}

ProcessRuntime::~ProcessRuntime() {
  {
    std::lock_guard lock(g_installed_mutex);
    if (g_installed == this) {
      g_installed = nullptr;
      g_installed_context.store(nullptr, std::memory_order_release);
    }
  }
  // Pending sleeps and ticks end aborted while the workers still run to deliver that (waits
  // started later end aborted at once). An abort posted to a task's strand while the strand was
  // busy reaches the context only once that handler ends, so a marker posted after the aborts
  // is not enough: the workers stop once each abort on this context has run.
  impl_->timers->shutdown();
  impl_->timers->wait_delivered(impl_->context);
  impl_->join_workers();
}

asio::io_context& ProcessRuntime::context() {
  return impl_->context;
}

unsigned ProcessRuntime::workers() const {
  return static_cast<unsigned>(impl_->threads.size());
}

const std::shared_ptr<ClockTimers>& ProcessRuntime::timers() const {
  return impl_->timers;
}

}  // namespace kestrovan::runtime

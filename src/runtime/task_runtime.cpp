#include "runtime/task_runtime.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <thread>

#include "base/check.h"
#include "base/log.h"
#include "platform/services.h"
#include "runtime/asio_runtime.h"
#include "runtime/clock_timers.h"

namespace kestrovan::runtime {
namespace detail {
namespace {
thread_local asio::io_context* t_ambient = nullptr;
}  // namespace

asio::io_context* ambient_context() {
  return t_ambient;
}

AmbientScope::AmbientScope(asio::io_context* io) : previous_(t_ambient) {
  t_ambient = io;
}
AmbientScope::~AmbientScope() {
  t_ambient = previous_;
}

namespace {
// Marks the task finished when its completion handler goes, called or not: a runtime that shuts
// down drops its unfinished tasks, and their handles must then see them finished.
struct FinishMark {
  std::shared_ptr<TaskState> state;
  explicit FinishMark(std::shared_ptr<TaskState> s) : state(std::move(s)) {}
  FinishMark(FinishMark&& o) noexcept = default;
  ~FinishMark() {
    if (!state)
      return;
    std::lock_guard lock(state->mutex);
    state->finished.store(true);
    // co_spawn leaves its cancellation handler (which holds the strand) in our slot.
    state->signal.slot().clear();
    state->executor = {};
  }
};
}  // namespace

TaskHandle spawn_on(const asio::any_io_executor& ex, Task task) {
  auto state = std::make_shared<TaskState>();
  asio::any_io_executor strand = asio::make_strand(ex);
  state->executor = strand;
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(
          state->signal.slot(), [mark = FinishMark(state)](std::exception_ptr e) {
            mark.state->finished.store(true);
            if (!e)
              return;
            try {
              std::rethrow_exception(e);
            } catch (const boost::system::system_error& err) {
              if (err.code() != asio::error::operation_aborted)
                KLOG_ERROR(kRuntimeLog, fmt::format("task ended with an error: {}", err.what()));
            } catch (const std::exception& err) {
              KLOG_ERROR(kRuntimeLog, fmt::format("task ended with an error: {}", err.what()));
            }
          }));
  return TaskHandle(std::move(state));
}

TaskHandle spawn_ambient(Task task) {
  asio::io_context* io = calling_context();
  CHECK(io != nullptr && "spawning needs a task runtime on the calling thread or a process runtime");
  return spawn_on(io->get_executor(), std::move(task));
}

void set_thread_name(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::error_code last_os_error() {
  return {errno, std::system_category()};
}

std::error_code to_std(const boost::system::error_code& ec) {
  return static_cast<std::error_code>(ec);
}

}  // namespace detail

SocketFd& SocketFd::operator=(SocketFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SocketFd::~SocketFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

void TaskHandle::abort() const {
  std::lock_guard lock(state_->mutex);
  if (state_->finished.load())
    return;
  asio::post(state_->executor, [st = state_] {
    if (!st->finished.load())
      st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  return state_->finished.load();
}

namespace {

// The registry's clock, or the real clock when the process has installed no services (tools and
// tests that need no manual time).
platform::Clock& platform_clock() {
  static platform::RealClock real;
  return platform::installed() ? platform::clock() : real;
}

// Without a process runtime (tools, tests): one timer thread per clock for every default runtime
// of the process; a test that installs other services gets timers on its clock.
std::shared_ptr<ClockTimers> shared_platform_timers() {
  static std::mutex mutex;
  static platform::Clock* clock = nullptr;
  static std::shared_ptr<ClockTimers> timers;
  std::lock_guard lock(mutex);
  platform::Clock& now = platform_clock();
  if (clock != &now || !timers) {
    clock = &now;
    timers = std::make_shared<ClockTimers>(now);
  }
  return timers;
}

SteadyTime saturating_add(SteadyTime t, Duration d) {
  auto room = SteadyTime::max() - t;
  if (d >= std::chrono::duration_cast<Duration>(room))
    return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(d);
}

class ClockInterval final : public RuntimeInterval {
 public:
  ClockInterval(std::shared_ptr<ClockTimers> timers, SteadyTime start, Duration period)
      : timers_(std::move(timers)), next_(start), period_(period) {}

  Future<SteadyTime> tick() override {
    SteadyTime at = next_;
    co_await timers_->wait_until(at);
    next_ = saturating_add(at, period_);
    co_return at;
  }

 private:
  std::shared_ptr<ClockTimers> timers_;
  SteadyTime next_;
  Duration period_;
};

Future<IoResult<std::vector<SocketAddress>>> resolve_with_system(std::string host,
                                                                 std::string port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  // Asio runs getaddrinfo on its own resolver thread, off the task runtime's threads.
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return Err{detail::to_std(ec)};
  std::vector<SocketAddress> out;
  for (const auto& entry : results) {
    auto endpoint = entry.endpoint();
    if (auto a = SocketAddress::from_sockaddr(endpoint.data()))
      out.push_back(*a);
  }
  co_return out;
}

}  // namespace

std::optional<SocketAddress> resolve_literal(std::string_view host_port) {
  return SocketAddress::parse(host_port);
}

TaskRuntime::TaskRuntime() : timers_(detail::installed_timers()) {
  if (!timers_)
    timers_ = shared_platform_timers();
}
TaskRuntime::TaskRuntime(platform::Clock& clock) : timers_(std::make_shared<ClockTimers>(clock)) {}
TaskRuntime::~TaskRuntime() = default;

std::string TaskRuntime::debug_text() const {
  return "TaskRuntime";
}

TaskHandle TaskRuntime::runtime_spawn(Task task) {
  return detail::spawn_ambient(std::move(task));
}

Future<IoResult<std::vector<SocketAddress>>> TaskRuntime::runtime_resolve_host(
    std::string_view host_port) {
  if (auto literal = resolve_literal(host_port))
    co_return std::vector<SocketAddress>{*literal};
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos)
    co_return Err{std::make_error_code(std::errc::invalid_argument)};
  std::string host(host_port.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  co_return co_await resolve_with_system(std::move(host), std::string(host_port.substr(colon + 1)));
}

SteadyTime TaskRuntime::runtime_now() const {
  return timers_->clock().steady_now();
}

Future<void> TaskRuntime::runtime_sleep(Duration duration) {
  return timers_->wait_until(saturating_add(runtime_now(), duration));
}

std::unique_ptr<RuntimeInterval> TaskRuntime::runtime_interval(Duration period) {
  CHECK(period > Duration::zero() && "an interval needs a period");
  return std::make_unique<ClockInterval>(timers_, runtime_now(), period);
}

void TaskRuntime::runtime_block_on(Task task) {
  CHECK(detail::ambient_context() == nullptr && "block_on inside a task runtime");
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& e) {
    KLOG_ERROR(kRuntimeLog, fmt::format("the task runtime failed to build: {}", e.what()));
    std::abort();
  }
  auto work = asio::make_work_guard(*io);
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(*io), std::move(task), [&](std::exception_ptr e) {
    failure = e;
    io->stop();
  });
  // A second worker makes it a multi-thread runtime, as tasks spawned inside expect.
  std::thread helper([&] {
    detail::AmbientScope scope(&*io);
    detail::set_thread_name("webrtc-block-on");
    io->run();
  });
  {
    detail::AmbientScope scope(&*io);
    io->run();
  }
  io->stop();
  helper.join();
  if (failure)
    std::rethrow_exception(failure);
}

Future<void> TaskRuntime::runtime_yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::string_view TaskRuntime::runtime_name() const {
  return "asio";
}

size_t TaskRuntime::pending_timers() const {
  return timers_->pending();
}

std::optional<std::shared_ptr<AsyncRuntime>> default_webrtc_runtime() {
  return std::make_shared<TaskRuntime>();
}

struct TaskScheduler::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

TaskScheduler::TaskScheduler(size_t threads, std::string thread_name)
    : impl_(std::make_unique<Impl>()) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    impl_->threads.emplace_back([io = &impl_->io, thread_name] {
      detail::AmbientScope scope(io);
      detail::set_thread_name(thread_name);
      io->run();
    });
  }
}

TaskScheduler::~TaskScheduler() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads)
    t.join();
}

TaskHandle TaskScheduler::spawn(Task task) {
  return detail::spawn_on(impl_->io.get_executor(), std::move(task));
}

}  // namespace kestrovan::runtime

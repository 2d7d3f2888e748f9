// TaskRuntime: the runtime's own AsyncRuntime over the Asio task runtime. Its timers read a platform
// Clock (the registry's by default), so tests drive sleeps and intervals with a ManualClock.
// Tasks are spawned, and sockets adopted and registered with its reactor, on the task runtime of
// the calling thread, or on the process runtime (process_runtime.h) from a thread that runs none.
//
// TaskScheduler is a multi-thread task runtime (an io_context and its worker threads) that tests
// make for themselves; the program runs everything on its one process runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "runtime/runtime.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kestrovan::runtime {

class ClockTimers;

class TaskRuntime final : public AsyncRuntime {
 public:
  // With the process runtime's timers when one is installed; otherwise on the platform registry's
  // clock (the real clock when no services are installed), with timers shared by every such
  // runtime of the process. The registry's clock outlives pending sleeps.
  TaskRuntime();
  // On `clock`, with timers of its own; the clock outlives the runtime and its sleeps.
  explicit TaskRuntime(platform::Clock& clock);
  ~TaskRuntime() override;

  std::string debug_text() const override;
  TaskHandle runtime_spawn(Task task) override;
  TaskHandle runtime_spawn_pinned(uint64_t reactor_threads, Task task) override;
  IoResult<std::shared_ptr<AsyncUdpSocket>> runtime_bind_udp(SocketFd socket) override;
  IoResult<std::shared_ptr<AsyncTcpListener>> runtime_bind_tcp(SocketFd socket) override;
  Future<IoResult<std::shared_ptr<AsyncTcpStream>>> runtime_connect_tcp(
      SocketAddress address) override;
  Future<IoResult<std::vector<SocketAddress>>> runtime_resolve_host(
      std::string_view host_port) override;
  SteadyTime runtime_now() const override;
  Future<void> runtime_sleep(Duration duration) override;
  std::unique_ptr<RuntimeInterval> runtime_interval(Duration period) override;
  void runtime_block_on(Task task) override;
  Future<void> runtime_yield_now() override;
  std::string_view runtime_name() const override;

  // Sleeps and interval ticks not yet completed, for tests that wait for a sleeper to arrive.
  size_t pending_timers() const;

 private:
  std::shared_ptr<ClockTimers> timers_;
};

// The runtime the WebRTC layer uses when none was given: a new TaskRuntime (cheap; the reactor pool
// behind all of them is one per process). Never empty in this system.
std::optional<std::shared_ptr<AsyncRuntime>> default_webrtc_runtime();

class TaskScheduler {
 public:
  // `threads` worker threads (at least 1) named `thread_name` (at most 15 bytes kept).
  explicit TaskScheduler(size_t threads, std::string thread_name = "webrtc-task");
  // Stops the runtime (unfinished tasks are dropped) and joins its threads.
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  TaskHandle spawn(Task task);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolution without the system resolver: a socket address text resolves to itself.
std::optional<SocketAddress> resolve_literal(std::string_view host_port);

}  // namespace kestrovan::runtime

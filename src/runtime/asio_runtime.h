// Inside the task runtime: the Asio pieces the runtime's sources share. Heavy includes; only the
// runtime's own .cpp files include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/runtime.h"

namespace kestrovan::runtime {
namespace asio = boost::asio;

class ClockTimers;

inline constexpr std::string_view kRuntimeLog = "kestrovan_webrtc::runtime::task_runtime";

namespace detail {

struct TaskState {
  std::mutex mutex;
  // The task's strand; released once the task is finished, so that a handle may outlive its
  // runtime. Guarded by mutex.
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> finished{false};
};

// The I/O context of the task runtime that runs on the calling thread, or null.
asio::io_context* ambient_context();
// The io_context that tasks spawned and sockets adopted on the calling thread go to: the thread's
// own task runtime, else the installed process runtime's; null when there is neither. The
// installed runtime's context stays valid for as long as that runtime lives.
asio::io_context* calling_context();
// The installed process runtime's timer service, or null.
std::shared_ptr<ClockTimers> installed_timers();
// Marks the calling thread as running `io` for the life of the scope.
class AmbientScope {
 public:
  explicit AmbientScope(asio::io_context* io);
  ~AmbientScope();
  AmbientScope(const AmbientScope&) = delete;
  AmbientScope& operator=(const AmbientScope&) = delete;

 private:
  asio::io_context* previous_;
};

// Starts `task` on a new strand of `ex`.
TaskHandle spawn_on(const asio::any_io_executor& ex, Task task);
// Starts `task` on calling_context(); fatal when there is none.
TaskHandle spawn_ambient(Task task);

// A single-thread task runtime that runs on a reactor thread for the life of the process.
struct ReactorRuntime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

// Sets the calling thread's name (at most 15 bytes are kept).
void set_thread_name(const std::string& name);

std::error_code last_os_error();
std::error_code to_std(const boost::system::error_code& ec);

}  // namespace detail
}  // namespace kestrovan::runtime

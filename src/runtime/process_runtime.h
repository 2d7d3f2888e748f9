// ProcessRuntime: the process's one asynchronous runtime. One io_context (sockets, Asio timers)
// run by a pool of worker threads, one per processor; the timer service on the platform clock
// that TaskRuntime's sleeps and intervals use. Blocking work goes to the blocking pool beside it
// (runtime/blocking.h).
// The process entry builds it and hands it to the modes; the server link, the transports and a
// TaskRuntime made without arguments all run on it. Tests make their own runtimes on a
// ManualClock instead.
//
// The first ProcessRuntime built (and not yet destroyed) is the installed one, which
// TaskRuntime() uses for spawning and socket adoption from threads that run no task runtime of
// their own, and whose timers it shares.
//
// Destruction is ordered: the runtime stops being the installed one; the timer service stops
// taking waits and ends every pending sleep and interval tick with operation_aborted while the
// workers still run; the workers finish and are joined; only then is the io_context destroyed
// (its unfinished tasks are dropped). A TaskHandle or a sleep that outlives the runtime stays
// safe and reports the runtime gone. The blocking pool is the process's for its whole life: a job
// handed to it never reaches into a runtime that is gone, and the process drains it at its end.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kestrovan::runtime {

class ClockTimers;

class ProcessRuntime {
 public:
  // `workers` 0 gives one worker per processor. Throws std::system_error when a thread cannot be
  // started.
  explicit ProcessRuntime(unsigned workers = 0);
  ~ProcessRuntime();
  ProcessRuntime(const ProcessRuntime&) = delete;
  ProcessRuntime& operator=(const ProcessRuntime&) = delete;

  boost::asio::io_context& context();
  unsigned workers() const;
  // The timer service on the platform clock (the registry's when services are installed).
  const std::shared_ptr<ClockTimers>& timers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovan::runtime

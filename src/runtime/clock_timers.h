// Timers on the platform clock: waits complete when the clock reaches their deadline, so a test's
// ManualClock drives them by advancing, without real time. One thread per timer set sleeps on the
// clock until the earliest deadline and completes the due waits on their own executors.
//
// Shutdown is defined both ways. Destroying the timer set stops it taking waits (a later wait
// ends aborted at once), joins its thread, then ends every pending wait with operation_aborted
// on the wait's own executor. Destroying a task runtime's I/O context first takes that context's
// waits out of every timer set (after any completion being posted to it), so no wait holds an
// executor, handler or task of a context that is gone.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/clock.h"
#include "runtime/wait_queue.h"

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace kestrovan::runtime {

class ClockTimers {
 public:
  explicit ClockTimers(platform::Clock& clock);
  // Shuts down (below).
  ~ClockTimers();
  ClockTimers(const ClockTimers&) = delete;
  ClockTimers& operator=(const ClockTimers&) = delete;

  platform::Clock& clock() const;
  // Completes at the first turn of the timer thread at or after `deadline`; cancellable. Throws
  // operation_aborted when cancelled or when the timer set shuts down first.
  Future<void> wait_until(platform::SteadyTime deadline);
  // Stops taking waits (a later one ends aborted at once), joins the timer thread, then ends every
  // pending wait with operation_aborted on its own executor. The owner of a shared timer set
  // calls it while the executors' contexts still run, so the aborts are delivered. Idempotent.
  void shutdown();
  // Returns once every wait that shutdown() ended on an executor of `context` has had its
  // completion run (or dropped with the context). A completion posted to a strand that was busy
  // reaches the context only when the strand's current handler ends, so the owner of the context
  // calls this, with its threads still running, before it stops them.
  void wait_delivered(boost::asio::execution_context& context) const;
  // Waits not yet completed (tests wait for their sleepers to arrive).
  size_t pending() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrovan::runtime

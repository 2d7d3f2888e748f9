// Blocking work of the network checks (name resolution, STUN exchanges on blocking sockets, the
// launcher probe) runs on a thread of its own and is awaited, so no thread of the task runtime
// blocks. The result comes back through a channel: a task cancelled meanwhile leaves the job to
// finish into nothing, and the job shares no state with anyone else.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/channel.h"

namespace kestrovan::session {

// Starts `job` on a detached thread of its own. The thread frees its OpenSSL state before it
// counts itself done, so nothing of it outlives the count.
void start_blocking_thread(std::function<void()> job);

// How many blocking threads have not yet finished; tests wait for 0 before they end, since a
// process that exits under a running job would leave its thread's state behind.
size_t blocking_threads_running();

// The job's result; none when it threw (the job "ended abnormally").
template <class F>
runtime::Future<std::optional<std::invoke_result_t<F>>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = runtime::channel<std::optional<R>>(1);
  start_blocking_thread([tx = std::move(tx), f = std::move(f)]() mutable {
    std::optional<R> out;
    try {
      out.emplace(f());
    } catch (...) {
    }
    (void)tx.try_send(std::move(out));
  });
  auto got = co_await rx.recv();
  if (!got)
    co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace kestrovan::session

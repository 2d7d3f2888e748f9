// The reactor pool: a fixed number of slots, each of which may hold one reactor thread (named
// "webrtc-rx" and the slot's number) running a single-thread task runtime for the life of the
// process. Tasks are dealt to the slots round robin; a slot's thread starts the first time a task
// is dealt to it, and a slot whose thread cannot start runs its tasks on the caller's runtime.
//
// Thread-safe. The process has one pool, made by the first runtime_spawn_pinned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.h"

namespace kestrovan::runtime {

namespace detail {
struct ReactorRuntime;
}
// A handle of a reactor thread's runtime: tasks spawned through it run on that thread.
using ReactorHandle = std::shared_ptr<detail::ReactorRuntime>;

// Most slots of a pool.
inline constexpr size_t kMaxReactorThreads = 1024;

class ReactorPool {
 public:
  // Starts slot i's thread: its runtime's handle, or nothing when there is no thread.
  using ThreadStarter = std::function<std::optional<ReactorHandle>(size_t slot)>;

  // count 0 gives 1 slot; counts above 1024 give 1024.
  explicit ReactorPool(uint64_t count, ThreadStarter starter);

  size_t size() const { return slots_.size(); }
  // Deals the next slot, starting its thread on first use (concurrent callers of that slot wait
  // for the one start). `index` receives the slot's number.
  std::optional<ReactorHandle> deal(size_t* index = nullptr);
  // Starts `task` on the next slot, or on the calling thread's runtime when it has no thread.
  TaskHandle spawn(Task task);

 private:
  struct Slot {
    std::once_flag once;
    std::optional<ReactorHandle> handle;  // set once, under `once`
  };
  ThreadStarter starter_;
  std::vector<Slot> slots_;
  std::atomic<uint64_t> next_{0};
};

// Starts one reactor thread for slot i and waits until it has built its runtime.
std::optional<ReactorHandle> spawn_reactor_thread(size_t slot);

// The process's pool, made with `count` by the first call; later counts are ignored.
ReactorPool& process_reactor_pool(uint64_t count);

}  // namespace kestrovan::runtime

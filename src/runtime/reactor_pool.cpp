#include "runtime/reactor_pool.h"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "base/log.h"
#include "runtime/asio_runtime.h"
#include "runtime/task_runtime.h"

namespace kestrovan::runtime {
namespace {

size_t slot_count(uint64_t count) {
  if (count == 0)
    return 1;
  return static_cast<size_t>(std::min<uint64_t>(count, kMaxReactorThreads));
}

void reactor_thread_main(std::promise<std::optional<ReactorHandle>> sender) {
  ReactorHandle runtime;
  try {
    runtime = std::make_shared<detail::ReactorRuntime>();
  } catch (const std::exception& e) {
    KLOG_ERROR(kRuntimeLog, fmt::format("failed to build reactor pool runtime: {}", e.what()));
    sender.set_value(std::nullopt);
    return;
  }
  sender.set_value(runtime);
  detail::AmbientScope scope(&runtime->io);
  // The work guard keeps run() going for the life of the process.
  runtime->io.run();
}

}  // namespace

ReactorPool::ReactorPool(uint64_t count, ThreadStarter starter)
    : starter_(std::move(starter)), slots_(slot_count(count)) {}

std::optional<ReactorHandle> ReactorPool::deal(size_t* index) {
  size_t i = static_cast<size_t>(next_.fetch_add(1) % slots_.size());
  if (index)
    *index = i;
  Slot& slot = slots_[i];
  std::call_once(slot.once, [&] { slot.handle = starter_(i); });
  return slot.handle;
}

TaskHandle ReactorPool::spawn(Task task) {
  auto handle = deal();
  if (!handle || !*handle)
    return detail::spawn_ambient(std::move(task));
  return detail::spawn_on((*handle)->io.get_executor(), std::move(task));
}

std::optional<ReactorHandle> spawn_reactor_thread(size_t slot) {
  std::promise<std::optional<ReactorHandle>> rendezvous;
  auto answer = rendezvous.get_future();
  try {
    std::thread thread([sender = std::move(rendezvous), slot]() mutable {
      detail::set_thread_name(fmt::format("webrtc-rx{}", slot));
      reactor_thread_main(std::move(sender));
    });
    // Reactor threads are never joined.
    thread.detach();
  } catch (const std::system_error& e) {
    KLOG_ERROR(kRuntimeLog, fmt::format("failed to spawn reactor pool thread: {}", e.what()));
    return std::nullopt;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the thread dropped its end without sending
  }
}

ReactorPool& process_reactor_pool(uint64_t count) {
  // Never destroyed: reactor threads run for the life of the process.
  static ReactorPool* pool = new ReactorPool(count, spawn_reactor_thread);
  return *pool;
}

TaskHandle TaskRuntime::runtime_spawn_pinned(uint64_t reactor_threads, Task task) {
  return process_reactor_pool(reactor_threads).spawn(std::move(task));
}

}  // namespace kestrovan::runtime

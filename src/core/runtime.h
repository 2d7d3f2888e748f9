// Runtime: the process's multi-threaded asynchronous runtime, one io_context (sockets, timers)
// run by a pool of worker threads, one per processor. Built by the process entry and handed to
// the modes, which spawn their tasks onto it; stopped and joined when it is destroyed.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrovan::core {

class Runtime {
 public:
  // What every worker thread runs: by default `run` alone. A layer that keeps per-thread state
  // for the runtime it runs on (the WebRTC stack's task runtime) installs a wrapper that sets
  // that state up around `run`; installed before the process entry builds the runtime.
  using WorkerWrapper =
      std::function<void(boost::asio::io_context& context, const std::function<void()>& run)>;
  static void set_worker_wrapper(WorkerWrapper wrapper);

  // Throws std::system_error when a worker thread cannot be started.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrovan::core

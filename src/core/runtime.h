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
  // Runs the io_context on one worker thread; a wrapper may set up per-thread state around `run`
  // (the WebRTC layer's view of the runtime, for tasks that spawn more tasks).
  using WorkerWrapper = std::function<void(boost::asio::io_context&, const std::function<void()>& run)>;

  // Throws std::system_error when a worker thread cannot be started.
  explicit Runtime(unsigned workers = 0, WorkerWrapper wrapper = {});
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

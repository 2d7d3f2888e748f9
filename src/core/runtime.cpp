#include "core/runtime.h"

#include <algorithm>

namespace kestrovan::core {

namespace {
Runtime::WorkerWrapper& worker_wrapper() {
  static Runtime::WorkerWrapper wrapper;
  return wrapper;
}
}  // namespace

void Runtime::set_worker_wrapper(WorkerWrapper wrapper) { worker_wrapper() = std::move(wrapper); }

Runtime::Runtime(unsigned workers) : guard_(boost::asio::make_work_guard(context_)) {
  if (workers == 0)
    workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < workers; ++i)
      threads_.emplace_back([this, wrapper = worker_wrapper()] {
        if (wrapper)
          wrapper(context_, [this] { context_.run(); });
        else
          context_.run();
      });
  } catch (...) {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_)
      t.join();
    throw;
  }
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_)
    t.join();
}

}  // namespace kestrovan::core

#include "core/runtime.h"

#include <algorithm>

namespace kestrovan::core {

Runtime::Runtime(unsigned workers, WorkerWrapper wrapper)
    : guard_(boost::asio::make_work_guard(context_)) {
  if (workers == 0)
    workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      threads_.emplace_back([this, wrapper] {
        const std::function<void()> run = [this] { context_.run(); };
        if (wrapper)
          wrapper(context_, run);
        else
          run();
      });
    }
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

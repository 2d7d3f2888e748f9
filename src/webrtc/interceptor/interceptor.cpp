#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::webrtc {

// Out of line on purpose: inlined into every interceptor, g++ 12 takes the move out of the
// variant inside the optional for a read of uninitialised memory (-Wmaybe-uninitialized).
std::optional<ChainMessage> pop_message(std::deque<ChainMessage>& queue) {
  if (queue.empty())
    return std::nullopt;
  std::optional<ChainMessage> m(std::move(queue.front()));
  queue.pop_front();
  return m;
}

void QueueingInterceptor::handle_read(ChainMessage message) {
  queue_read(std::move(message));
}

std::optional<ChainMessage> QueueingInterceptor::poll_read() {
  return pop_message(reads_);
}

void QueueingInterceptor::handle_write(ChainMessage message) {
  queue_write(std::move(message));
}

std::optional<ChainMessage> QueueingInterceptor::poll_write() {
  return pop_message(writes_);
}

void QueueingInterceptor::close() {
  reads_.clear();
  writes_.clear();
}

}  // namespace kestrovan::webrtc

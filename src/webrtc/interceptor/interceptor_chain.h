// The chain of a peer connection's interceptors, and the registry it is built from.
//
// Interceptors sit at positions (ascending numbers). On the read side a message from the network
// enters the lowest position and climbs to the highest before it is given out to the tracks; on
// the write side a message from a track enters the highest position and descends to the lowest
// before it is given out to the network. A message an interceptor makes itself enters at its own
// position and passes only the interceptors beyond it in its direction. An empty chain passes
// every message unchanged.
//
// The chain is driven by one sequence (the driver task of its connection); not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::webrtc {

class InterceptorChain {
 public:
  InterceptorChain() = default;
  // `interceptors` in ascending position order.
  explicit InterceptorChain(std::vector<std::unique_ptr<Interceptor>> interceptors);
  InterceptorChain(InterceptorChain&&) noexcept = default;
  InterceptorChain& operator=(InterceptorChain&&) noexcept = default;

  bool empty() const { return interceptors_.empty(); }
  size_t size() const { return interceptors_.size(); }
  // The interceptor names in position order, for logs and tests.
  std::vector<std::string> names() const;

  // Network towards the tracks.
  void handle_read(ChainMessage message);
  std::optional<ChainMessage> poll_read();
  // Tracks towards the network.
  void handle_write(ChainMessage message);
  std::optional<ChainMessage> poll_write();

  // The earliest deadline of any interceptor.
  std::optional<SteadyTime> poll_timeout() const;
  // Ticks every interceptor whose deadline is due at `now` (all of them: each checks its own).
  void handle_timeout(SteadyTime now);

  void bind_local_stream(const StreamInfo& info);
  void unbind_local_stream(uint32_t ssrc);
  void bind_remote_stream(const StreamInfo& info);
  void unbind_remote_stream(uint32_t ssrc);

  void close();

 private:
  // Moves every message an interceptor gives out on to the next one, until nothing moves.
  void pump();

  std::vector<std::unique_ptr<Interceptor>> interceptors_;
  std::deque<ChainMessage> read_out_;
  std::deque<ChainMessage> write_out_;
};

// Makes one interceptor for one connection.
using InterceptorFactory = std::function<std::unique_ptr<Interceptor>()>;

// Interceptor factories by position. Registering again at a position replaces the earlier entry.
// A plain value: a session fills one, and every chain built from it has fresh interceptors.
class InterceptorRegistry {
 public:
  void add(int32_t position, InterceptorFactory factory);
  bool contains(int32_t position) const;
  std::vector<int32_t> positions() const;  // ascending
  bool empty() const { return entries_.empty(); }

  InterceptorChain build() const;

 private:
  struct Entry {
    int32_t position;
    InterceptorFactory factory;
  };
  std::vector<Entry> entries_;  // ascending by position
};

}  // namespace kestrovan::webrtc

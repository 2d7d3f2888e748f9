// ReadyReceive: what a UDP socket may offer besides AsyncUdpSocket, for draining a burst in one
// wake-up: a receive that takes what the socket holds now and never waits (a poll of poll_recv
// whose waker does nothing). A socket without it is read through poll_recv alone.
#pragma once

#include <span>

#include "runtime/runtime.h"

namespace kestrovan::runtime {

class ReadyReceive {
 public:
  virtual ~ReadyReceive() = default;
  // As poll_recv, but never waits: would-block when nothing is ready.
  virtual IoResult<size_t> recv_ready(std::span<const MutableByteSpan> buffers,
                                      std::span<ReceiveInfo> records) = 0;
};

// The socket's ready receive; would-block for a socket that has none.
IoResult<size_t> udp_recv_ready(AsyncUdpSocket& socket,
                                std::span<const MutableByteSpan> buffers,
                                std::span<ReceiveInfo> records);

}  // namespace kestrovan::runtime

// AsyncRuntime: everything the WebRTC layer and the session's paths need of tasks, sockets and
// the clock, behind one interface, so they never touch the task runtime directly. Futures are
// Asio awaitables: owned by the caller, lazy until awaited, and dropping one (or cancelling it
// through its cancellation slot, as a select does with its losing branches) cancels what it was
// doing.
//
// Implementations are shared (std::shared_ptr) and usable from any thread at the same time. The
// order of the operations below is part of the interface; every implementation keeps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/socket_address.h"
#include "platform/clock.h"
#include "runtime/io_types.h"
#include "runtime/wait_queue.h"

namespace kestrovan::runtime {

using platform::SteadyTime;

// A boxed asynchronous computation with no result; it may be started on any thread.
using Task = Future<void>;
// Durations are nanoseconds; nanoseconds::max() is the "never, in practice" sleep.
using Duration = std::chrono::nanoseconds;

// An owned socket descriptor; closed when dropped unless released.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketFd& operator=(SocketFd&& o) noexcept;
  ~SocketFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

namespace detail {
struct TaskState;
}

// One spawned task. Dropping the handle detaches the task, which runs on.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  // Requests cancellation: a finished task is left alone; any other is dropped at its next
  // suspension point (at once when it is idle).
  void abort() const;
  // True once the task has completed, normally or by cancellation (or was dropped with its
  // runtime).
  bool is_finished() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// A periodic timer: tick k completes at creation + k x period (tick 0 at once).
class RuntimeInterval {
 public:
  virtual ~RuntimeInterval() = default;
  // The instant at which the tick was scheduled.
  virtual Future<SteadyTime> tick() = 0;
};

struct OutgoingDatagram {
  SocketAddress destination;
  std::optional<EcnCodepoint> ecn;
  ByteSpan contents;  // borrowed for the send
  // When set, the contents are a run of datagrams of this size (the last possibly shorter) that go
  // in one call.
  std::optional<size_t> segment_size;
  std::optional<IpAddress> source;  // the address to send from
};

struct ReceiveInfo {
  SocketAddress source;
  size_t length = 0;  // bytes written into the buffer
  size_t stride = 0;  // size of each datagram of a coalesced buffer; never 0 once returned
  std::optional<EcnCodepoint> ecn;
  std::optional<IpAddress> destination;  // the address the datagram was sent to
};

using MutableByteSpan = std::span<std::byte>;

class AsyncUdpSocket {
 public:
  virtual ~AsyncUdpSocket() = default;
  virtual std::string debug_text() const = 0;              // 0
  virtual IoResult<SocketAddress> local_addr() const = 0;  // 1
  // Sends once the socket is writable; the datagram's buffers are borrowed until completion.
  virtual Future<IoResult<void>> poll_send(const OutgoingDatagram& datagram) = 0;  // 2
  // Receives once the socket is readable into `buffers`, one record per filled buffer; the result
  // is the number of records filled (at least 1).
  virtual Future<IoResult<size_t>> poll_recv(std::span<const MutableByteSpan> buffers,
                                             std::span<ReceiveInfo> records) = 0;  // 3
  virtual size_t max_gso_segments() const = 0;                                     // 4
  virtual size_t gro_segments() const = 0;                                         // 5

  // Provided for every implementor: the whole buffer as one datagram, no ECN mark, no segment
  // size, no source address.
  Future<IoResult<void>> send_to(ByteSpan buffer, SocketAddress destination);  // 6
  // One buffer, one fresh record: (length, source). A buffer over 4,294,967,295 bytes is a
  // programming error.
  Future<IoResult<std::pair<size_t, SocketAddress>>> recv_from(MutableByteSpan buffer);  // 7
};

class AsyncTcpStream {
 public:
  virtual ~AsyncTcpStream() = default;
  virtual std::string debug_text() const = 0;
  // The byte count, 0 meaning the end of the stream.
  virtual Future<IoResult<size_t>> read(MutableByteSpan buffer) = 0;
  virtual Future<IoResult<void>> write_all(ByteSpan buffer) = 0;
  virtual IoResult<SocketAddress> local_addr() const = 0;
  virtual IoResult<SocketAddress> peer_addr() const = 0;
};

class AsyncTcpListener {
 public:
  virtual ~AsyncTcpListener() = default;
  virtual std::string debug_text() const = 0;
  virtual Future<IoResult<std::pair<std::shared_ptr<AsyncTcpStream>, SocketAddress>>> accept() = 0;
  virtual IoResult<SocketAddress> local_addr() const = 0;
};

class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  virtual std::string debug_text() const = 0;  // 0
  // Starts the task on the calling thread's task runtime (fatal on a thread that runs none).
  virtual TaskHandle runtime_spawn(Task task) = 0;  // 1
  // Starts the task on a thread of the reactor pool.
  virtual TaskHandle runtime_spawn_pinned(uint64_t reactor_threads, Task task) = 0;  // 2
  // Adopts an already bound UDP socket; on failure the socket is closed.
  virtual IoResult<std::shared_ptr<AsyncUdpSocket>> runtime_bind_udp(SocketFd socket) = 0;  // 3
  // Adopts an already bound, listening TCP socket; on failure the socket is closed.
  virtual IoResult<std::shared_ptr<AsyncTcpListener>> runtime_bind_tcp(SocketFd socket) = 0;  // 4
  // No time limit of its own; callers that want one wrap the future.
  virtual Future<IoResult<std::shared_ptr<AsyncTcpStream>>> runtime_connect_tcp(
      SocketAddress address) = 0;  // 5
  // "host:port" (borrowed for the life of the future): every address, in the resolver's order.
  virtual Future<IoResult<std::vector<SocketAddress>>> runtime_resolve_host(
      std::string_view host_port) = 0;                                             // 6
  virtual SteadyTime runtime_now() const = 0;                                      // 7
  virtual Future<void> runtime_sleep(Duration duration) = 0;                       // 8
  virtual std::unique_ptr<RuntimeInterval> runtime_interval(Duration period) = 0;  // 9
  // For ordinary code that must wait for a task; never from a thread that runs tasks.
  virtual void runtime_block_on(Task task) = 0;       // 10
  virtual Future<void> runtime_yield_now() = 0;       // 11
  virtual std::string_view runtime_name() const = 0;  // 12
};

}  // namespace kestrovan::runtime

// The pipes family: named pipes (one server instance at a time, byte mode) and anonymous data
// pipes, with the peer's process id as the system knows it and handles carried along with the
// bytes of a message. Handles are owned: a handle that is not taken is closed.
//
// Names are the Windows ones, "\\.\pipe\<name>"; <name> is one path component (no slash, not "."
// or ".."), else 123 (invalid name). Answers: open_client 2 when no server serves the name, 231
// while the one instance serves another client, 5 when the pipe's access does not admit the
// caller; a connection's reads answer 109 once the peer has closed; waits that run out, 1460.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/outcome.h"
#include "platform/processes.h"

namespace kestrovan::platform {

namespace win {
inline constexpr int32_t kInvalidName = 123;
}  // namespace win

// An owned handle (a descriptor here); closed by the destructor.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(int fd) : fd_(fd) {}
  ~OwnedHandle();
  OwnedHandle(OwnedHandle&& other) noexcept : fd_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // The handle's value as a message carries it.
  uint64_t value() const { return static_cast<uint64_t>(fd_); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The bytes of one message and the handles that came with them, in the order sent.
struct ReceivedHandles {
  std::vector<uint8_t> bytes;
  std::vector<OwnedHandle> handles;
};

// One connected end of a named pipe. Used by one thread at a time.
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // The bytes waiting, without reading them; 109 when none wait and the peer has closed.
  virtual Outcome<size_t> available() = 0;
  // Waits up to `timeout` for a byte to wait or for the peer to close.
  virtual void wait_readable(std::chrono::milliseconds timeout) = 0;
  // Reads what waits, at most out.size() bytes, without blocking; 0 when the peer has closed.
  virtual Outcome<size_t> read(std::span<uint8_t> out) = 0;
  // One write; the count the pipe took. 109 when the peer has closed.
  virtual Outcome<size_t> write(std::span<const uint8_t> bytes) = 0;
  // The peer's process id (GetNamedPipeClientProcessId / ...ServerProcessId).
  virtual Outcome<uint32_t> peer_pid() = 0;
  // One message with handles carried along (the peer receives its own copies).
  virtual Outcome<void> send_handles(std::span<const uint8_t> bytes,
                                     std::span<const int> handles) = 0;
  // Exactly `n` bytes before the deadline (on the platform clock) with every handle that came
  // with them: 1460 when the deadline passes, 109 when the peer closes first.
  virtual Outcome<ReceivedHandles> receive_handles(size_t n, SteadyTime deadline) = 0;
};

// The server of one name. Serves one client at a time: while a connection it accepted lives,
// clients find the name busy.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // The next client before the deadline; 1460 when none came.
  virtual Outcome<std::unique_ptr<PipeConn>> accept(SteadyTime deadline) = 0;
};

struct DataPipe {
  OwnedHandle read;
  OwnedHandle write;
};

class Pipes {
 public:
  virtual ~Pipes() = default;
  // CreateNamedPipe (one instance, `access` deciding who may open it). A name is held only while
  // its server lives: once that server has gone the name can be served again. With
  // `first_instance`, 5 while another live server holds the name.
  virtual Outcome<std::unique_ptr<PipeServer>> create_server(std::string_view name,
                                                             AccessKind access,
                                                             bool first_instance) = 0;
  // CreateFileW on the pipe: 2, 231 or 5 as above.
  virtual Outcome<std::unique_ptr<PipeConn>> open_client(std::string_view name) = 0;
  // CreatePipe: blocking ends, not inheritable, with a large buffer.
  virtual Outcome<DataPipe> anonymous_pair() = 0;
  // ReadFile on a data pipe end: blocks until some bytes came (how many, at most out.size()),
  // or 0 when the writer's end closed; a read interrupted before any byte came is made again.
  virtual Outcome<size_t> read_handle(int handle, std::span<uint8_t> out) = 0;
  // PeekNamedPipe on a data pipe's read end: the bytes waiting, without reading them; 109 when
  // none wait and the writer's end has closed.
  virtual Outcome<size_t> handle_available(int handle) = 0;
  // WriteFile on a data pipe end: blocks until some bytes went (how many); 109 when the
  // reader's end closed; a write interrupted before any byte went is made again.
  virtual Outcome<size_t> write_handle(int handle, std::span<const uint8_t> bytes) = 0;
  // DuplicateHandle from this process into `target` with exactly `access` (no more rights than
  // asked), not inheritable, `handle` left open: the copy, whose value() is the handle's value
  // in the target. Where handles cross processes as descriptors carried by a message (this
  // build), the copy is a new descriptor of this process (F_DUPFD_CLOEXEC) that goes with the
  // message carrying its value, and the receiver's descriptor takes that value's place; `target`
  // and `access` decide nothing there.
  virtual Outcome<OwnedHandle> duplicate_into(int handle, Child& target, uint32_t access) = 0;
};

// The Linux counterpart: stream sockets under `folder` (the machine's run/pipes/), each named by
// what follows "\\.\pipe\"; the server holds "<name>.lock" (flock) for its life, so a socket left
// by a dead server does not hold the name. Peer ids come from SO_PEERCRED, handles ride as
// SCM_RIGHTS, data pipes are pipe2 grown to 1 MiB.
std::unique_ptr<Pipes> make_linux_pipes(std::filesystem::path folder);

}  // namespace kestrovan::platform

// The named pipes of the lock handshake and the handles message on them: the service's one
// server instance, the client's open with its short retry for a missing or busy pipe, reads that
// poll against a deadline (they never block, so the service's side stays responsive), and the
// handles message that carries the two data pipe ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lock/lock_error.h"
#include "lock/lock_protocol.h"
#include "platform/clock.h"
#include "platform/pipes.h"

namespace kestrovan::lock {

using LockPipe = std::unique_ptr<platform::PipeConn>;

// How long each side opens its pipe for.
inline constexpr std::chrono::milliseconds kAgentOpenWait{300};
inline constexpr std::chrono::milliseconds kHelperOpenWait{2000};
inline constexpr std::chrono::seconds kLockHandlesWait{5};
inline constexpr std::chrono::milliseconds kLockPollStep{20};

// The server of one lock pipe; `helper` chooses the helper pipe's narrower access. A name another
// live server holds gives "invalid Windows handle" (with the system's code).
LockResult<std::unique_ptr<platform::PipeServer>> create_lock_pipe(std::string_view name,
                                                                   bool helper);
// Opens the client side, trying again every 20 ms while the pipe is missing (2) or busy (231)
// until `wait` has passed; at least one attempt. Other errors at once, as the system's.
LockResult<LockPipe> open_lock_pipe(std::string_view name, std::chrono::milliseconds wait);
// Exactly out.size() bytes before the deadline: "lock pipe timed out", "lock pipe closed", or the
// system's error (a closed peer gives its broken-pipe error at once).
LockResult<void> read_lock_pipe_exact(platform::PipeConn& pipe,
                                      std::span<uint8_t> out,
                                      platform::SteadyTime deadline);
// One write that must take every byte ("short lock pipe write").
LockResult<void> write_lock_pipe(platform::PipeConn& pipe, std::span<const uint8_t> bytes);
// The bytes waiting, without reading.
LockResult<size_t> pipe_bytes_available(platform::PipeConn& pipe);

// The two data pipe ends a handles message brought.
struct LockPipeEnds {
  platform::OwnedHandle frame;
  platform::OwnedHandle input;
};
// Sends a handles message carrying `frame` and `input` (the peer receives its own copies).
LockResult<void> send_lock_handles(platform::PipeConn& pipe, int frame, int input);
// Reads and checks one handles message within 5 s: the bytes as the protocol says, then exactly
// two handles with them ("invalid lock handles" otherwise). A refused message closes every
// handle it brought.
LockResult<LockPipeEnds> read_lock_handles(platform::PipeConn& pipe);

}  // namespace kestrovan::lock

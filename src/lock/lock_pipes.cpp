#include "lock/lock_pipes.h"

#include <algorithm>

#include "platform/services.h"

namespace kestrovan::lock {
namespace {

std::chrono::milliseconds lock_poll_step(platform::SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::clock().steady_now());
  return std::clamp(left, std::chrono::milliseconds(0), kLockPollStep);
}

}  // namespace

LockResult<std::unique_ptr<platform::PipeServer>> create_lock_pipe(std::string_view name,
                                                                   bool helper) {
  // Both pipes admit only the machine's administrators here; the helper's is the service's own
  // (the same owner), which is as narrow as this system draws it.
  (void)helper;
  auto server = platform::pipes().create_server(name, platform::AccessKind::AdminsOnly,
                                                /*first_instance=*/true);
  if (!server) {
    auto e = LockError::system(server.error());
    return Err{LockError(Error(std::string(kInvalidWindowsHandle)), e.code_kind(), e.code())};
  }
  return std::move(*server);
}

LockResult<LockPipe> open_lock_pipe(std::string_view name, std::chrono::milliseconds wait) {
  auto& clock = platform::clock();
  const auto deadline = clock.steady_now() + wait;
  while (true) {
    auto pipe = platform::pipes().open_client(name);
    if (pipe)
      return std::move(*pipe);
    const int32_t code = pipe.error().code;
    if (clock.steady_now() >= deadline ||
        (code != platform::win::kFileNotFound && code != platform::win::kPipeBusy))
      return lock_fail(pipe.error());
    clock.sleep_until(std::min(deadline, clock.steady_now() + kLockPollStep));
  }
}

LockResult<void> read_lock_pipe_exact(platform::PipeConn& pipe,
                                      std::span<uint8_t> out,
                                      platform::SteadyTime deadline) {
  size_t have = 0;
  while (have < out.size()) {
    if (platform::clock().steady_now() >= deadline)
      return lock_fail(kLockPipeTimedOut);
    auto waiting = pipe.available();
    if (!waiting)
      return lock_fail(waiting.error());
    if (*waiting == 0) {
      pipe.wait_readable(lock_poll_step(deadline));
      continue;
    }
    const size_t want = std::min(out.size() - have, *waiting);
    auto got = pipe.read(out.subspan(have, want));
    if (!got)
      return lock_fail(got.error());
    if (*got == 0)
      return lock_fail(kLockPipeClosed);
    have += *got;
  }
  return {};
}

LockResult<void> write_lock_pipe(platform::PipeConn& pipe, std::span<const uint8_t> bytes) {
  auto wrote = pipe.write(bytes);
  if (!wrote)
    return lock_fail(wrote.error());
  if (*wrote != bytes.size())
    return lock_fail(kShortLockPipeWrite);
  return {};
}

LockResult<size_t> pipe_bytes_available(platform::PipeConn& pipe) {
  auto waiting = pipe.available();
  if (!waiting)
    return lock_fail(waiting.error());
  return *waiting;
}

LockResult<void> send_lock_handles(platform::PipeConn& pipe, int frame, int input) {
  const auto bytes =
      lock_handles_bytes({static_cast<uint64_t>(frame), static_cast<uint64_t>(input)});
  const int handles[] = {frame, input};
  if (auto sent = pipe.send_handles(bytes, handles); !sent)
    return lock_fail(sent.error());
  return {};
}

LockResult<LockPipeEnds> read_lock_handles(platform::PipeConn& pipe) {
  const auto deadline = platform::clock().steady_now() + kLockHandlesWait;
  auto got = pipe.receive_handles(kLockHandlesBytes, deadline);
  if (!got) {
    if (got.error().code == platform::win::kTimeout)
      return lock_fail(kLockPipeTimedOut);
    return lock_fail(got.error());
  }
  const auto check = check_lock_handles(
      std::span<const uint8_t, kLockHandlesBytes>(got->bytes.data(), kLockHandlesBytes));
  if (!check.values)
    return Err{check.values.error()};
  // The values name the sender's handles; the ones that count are those that came along.
  if (got->handles.size() != 2)
    return lock_fail(kInvalidLockHandles);
  return LockPipeEnds{std::move(got->handles[0]), std::move(got->handles[1])};
}

}  // namespace kestrovan::lock

#include "session/paths/udp_matrix.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <mutex>

#include "base/log.h"
#include "platform/services.h"
#include "session/paths/udp_check.h"
#include "session/paths/udp_runtime.h"

namespace kestrovan::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using runtime::Future;

struct RememberedState {
  std::mutex mutex;
  // All guarded by mutex.
  std::optional<SocketMode> remembered_mode;
  std::optional<std::pair<SteadyTime, SocketMode>> unanswered_note;
  std::optional<SteadyTime> answered_at;
};

RememberedState& remembered() {
  static RememberedState state;
  return state;
}

SteadyTime steady_now() {
  return platform::installed() ? platform::clock().steady_now() : std::chrono::steady_clock::now();
}

uint64_t ms_between(SteadyTime from, SteadyTime to) {
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// One finished probe: which one, and its result; none when its task failed.
struct ProbeDone {
  size_t index = 0;
  std::optional<MatrixProbeResult> result;
};

std::string_view outcome_text(ProbeOutcome o) {
  switch (o) {
    case ProbeOutcome::Unanswered:
      return "unanswered";
    case ProbeOutcome::Answered:
      return "answered";
    case ProbeOutcome::NotAsked:
      return "not asked";
  }
  return "?";
}

}  // namespace

Future<MatrixProbeResult> udp_matrix_bind(SocketAddress server,
                                          std::optional<IpAddress> outward,
                                          SocketMode mode) {
  auto runtime = icmp_proof_runtime(mode);
  const SteadyTime start = runtime->runtime_now();
  const MatrixProbeResult not_asked{0, ProbeOutcome::NotAsked, mode};
  // 1. Where it binds.
  SocketAddress at;
  if (mode.wildcard)
    at = SocketAddress{server.ip.is_v4() ? IpAddress() : IpAddress::v6({}), 0};
  else if (outward)
    at = SocketAddress{*outward, 0};
  else
    co_return not_asked;
  // 2. The socket.
  runtime::SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  const unsigned len = at.to_sockaddr(ss);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    KLOG_DEBUG(kSessionPathsLogTarget,
               fmt::format("the socket matrix could not bind {} ({})", socket_mode_text(mode),
                           std::error_code(errno, std::system_category()).message()));
    co_return not_asked;
  }
  // 3. Made exactly as a peer connection's would be.
  auto socket = runtime->runtime_bind_udp(std::move(fd));
  if (!socket) {
    KLOG_DEBUG(kSessionPathsLogTarget,
               fmt::format("the socket matrix could not make {} ({})", socket_mode_text(mode),
                           socket.error().message()));
    co_return not_asked;
  }
  // 4. The request.
  auto id = new_transaction_id();
  if (!id)
    co_return not_asked;
  const Bytes request = stun_binding_request(*id);
  // 5, 6. Ask until the deadline.
  const SteadyTime deadline = start + kProbeDeadline;
  std::vector<std::byte> buf(kProbeReceiveBuffer);
  for (;;) {
    SteadyTime now = runtime->runtime_now();
    if (now >= deadline)
      co_return MatrixProbeResult{ms_between(start, now), ProbeOutcome::Unanswered, mode};
    (void)co_await (*socket)->send_to(request, server);
    const SteadyTime step_end = std::min(now + kProbeResend, deadline);
    while ((now = runtime->runtime_now()) < step_end) {
      auto got = co_await ((*socket)->recv_from(buf) || runtime->runtime_sleep(step_end - now));
      if (got.index() == 1)
        break;
      auto& received = std::get<0>(got);
      if (!received) {
        // Passed over; a short pause so that a socket failing at once does not spin.
        co_await runtime->runtime_sleep(milliseconds(1));
        continue;
      }
      if (received->second == server &&
          is_stun_binding_answer(ByteSpan(buf.data(), received->first), *id))
        co_return MatrixProbeResult{ms_between(start, runtime->runtime_now()),
                                    ProbeOutcome::Answered, mode};
    }
  }
}

runtime::Task udp_matrix_check(SocketAddress server,
                              std::string session_id,
                              std::optional<IpAddress> outward,
                              runtime::ChannelSender<SocketMode> verdict) {
  auto runtime = icmp_proof_runtime(SocketMode{});
  const SteadyTime start = runtime->runtime_now();
  std::optional<runtime::ChannelSender<SocketMode>> sender(std::move(verdict));
  auto send_verdict = [&](std::optional<SocketMode> mode) {
    if (mode && sender) {
      (void)sender->try_send(*mode);
      sender.reset();
    }
  };
  // 1. The five probes, in the order of the modes.
  auto [done_tx, done_rx] = runtime::channel<ProbeDone>(kMatrixModes.size());
  for (size_t i = 0; i < kMatrixModes.size(); ++i) {
    runtime->runtime_spawn([](size_t index, SocketAddress server,
                              std::optional<IpAddress> outward, SocketMode mode,
                              runtime::ChannelSender<ProbeDone> done) -> runtime::Task {
      ProbeDone finished{index, std::nullopt};
      try {
        finished.result = co_await udp_matrix_bind(server, outward, mode);
      } catch (...) {
        // The probe ended abnormally: it has no result.
      }
      (void)done.try_send(std::move(finished));
    }(i, server, outward, kMatrixModes[i], done_tx));
  }
  { auto drop = std::move(done_tx); }  // the probes hold the only senders now
  // 2. Results as they come, and the native probe's extra second.
  std::vector<MatrixProbeResult> results;
  std::optional<SteadyTime> wait_deadline;
  size_t running = kMatrixModes.size();
  while (running > 0) {
    std::optional<ProbeDone> finished;
    if (wait_deadline) {
      const auto now = runtime->runtime_now();
      auto got = co_await (done_rx.recv() ||
                           runtime->runtime_sleep(*wait_deadline > now ? *wait_deadline - now
                                                                       : runtime::Duration(0)));
      if (got.index() == 1) {
        send_verdict(socket_mode_verdict(results, true, false));
        wait_deadline.reset();
        continue;
      }
      finished = std::move(std::get<0>(got));
    } else {
      finished = co_await done_rx.recv();
    }
    if (!finished)
      break;  // every probe task is gone
    --running;
    if (!finished->result)
      continue;
    results.push_back(*finished->result);
    const auto& r = results.back();
    if (r.outcome == ProbeOutcome::Answered && !r.mode.is_native() && !wait_deadline && sender)
      wait_deadline = runtime->runtime_now() + kNativeGrace;
    send_verdict(socket_mode_verdict(results, false, running == 0));
  }
  // 3 to 6. The final verdict, logged and remembered; a session still waiting takes native.
  const SocketMode final_mode = *socket_mode_verdict(results, false, true);
  KLOG_INFO(kSessionPathsLogTarget,
            fmt::format("the UDP check, socket by socket: {}; the sockets for this PC: {}",
                        matrix_results_text(results), socket_mode_text(final_mode)),
            {"session_id", session_id},
            {"local", outward ? address_class_name(*outward) : std::string_view("none")},
            {"server", address_class_name(server.ip)},
            {"ms", ms_between(start, runtime->runtime_now())});
  remember_socket_mode(final_mode);
  sender.reset();
}

std::optional<SocketMode> socket_mode_verdict(std::span<const MatrixProbeResult> results,
                                              bool wait_ran_out,
                                              bool final) {
  auto answered = [&](SocketMode mode) {
    return std::any_of(results.begin(), results.end(), [&](const auto& r) {
      return r.mode == mode && r.outcome == ProbeOutcome::Answered;
    });
  };
  // 1. Native answered.
  if (answered(SocketMode{}))
    return SocketMode{};
  // 2. The first answered fallback; a mode with ICMP reports on is never chosen.
  std::optional<SocketMode> candidate;
  for (const SocketMode mode : kMatrixModes) {
    if (!mode.icmp_reports && answered(mode)) {
      candidate = mode;
      break;
    }
  }
  // 3. Final.
  if (final)
    return candidate.value_or(SocketMode{});
  // 4. Early: once native has ended, or its extra second has.
  const bool native_done =
      std::any_of(results.begin(), results.end(), [](const auto& r) { return r.mode.is_native(); });
  if (native_done || wait_ran_out)
    return candidate;
  return std::nullopt;
}

std::string matrix_results_text(std::span<const MatrixProbeResult> results) {
  std::string text;
  for (const SocketMode mode : kMatrixModes) {
    if (!text.empty())
      text += ", ";
    text += socket_mode_text(mode) + ": ";
    auto it =
        std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.mode == mode; });
    if (it == results.end())
      text += "?";
    else if (it->outcome == ProbeOutcome::Answered)
      text += fmt::format("answered in {} ms", it->elapsed_ms);
    else
      text += outcome_text(it->outcome);
  }
  return text;
}

SocketMode remembered_socket_mode() {
  return remembered_socket_mode_raw().value_or(SocketMode{});
}

std::optional<SocketMode> remembered_socket_mode_raw() {
  auto& s = remembered();
  std::lock_guard lock(s.mutex);
  return s.remembered_mode;
}

void remember_socket_mode(SocketMode mode) {
  auto& s = remembered();
  std::lock_guard lock(s.mutex);
  if (mode.is_native())
    s.remembered_mode.reset();
  else
    s.remembered_mode = mode;
}

bool recently_unanswered(SocketMode mode) {
  const SteadyTime now = steady_now();
  auto& s = remembered();
  std::lock_guard lock(s.mutex);
  return s.unanswered_note && s.unanswered_note->second == mode &&
         now - s.unanswered_note->first <= kUnansweredLately;
}

void note_udp_unanswered(SocketMode mode, SteadyTime at) {
  auto& s = remembered();
  std::lock_guard lock(s.mutex);
  if (s.answered_at && *s.answered_at > at)
    return;
  s.unanswered_note = std::make_pair(at, mode);
}

void note_udp_answered() {
  const SteadyTime now = steady_now();
  auto& s = remembered();
  std::lock_guard lock(s.mutex);
  s.answered_at = now;
  s.unanswered_note.reset();
}

void forget_udp_state_for_testing() {
  auto& s = remembered();
  std::lock_guard lock(s.mutex);
  s.remembered_mode.reset();
  s.unanswered_note.reset();
  s.answered_at.reset();
}

}  // namespace kestrovan::session

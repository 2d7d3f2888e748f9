// The driver's event loop: one pass of sends, candidates and received messages, then a select
// over the delivery room, the timer, the commands and the sockets' reads and accepts.
#include "webrtc/driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <variant>

#include "base/log.h"
#include "ice/candidate.h"
#include "runtime/ready_receive.h"
#include "runtime/task_runtime.h"
#include "webrtc/driver_helpers.h"
#include "webrtc/event_handler.h"
#include "webrtc/media/remote_track.h"
#include "webrtc/media/rtp_transceiver.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

namespace asio = boost::asio;

namespace {

constexpr auto kNothingDue = std::chrono::seconds(86'400);
constexpr auto kImmediateGap = std::chrono::milliseconds(1);

// One finished read of the read set.
struct UdpRead {
  Bytes buffer;
  SocketAddress local;
  size_t slot = 0;
  std::optional<ReceiveInfo> record;
  std::error_code error;
};

Future<UdpRead> driver_udp_read(std::shared_ptr<AsyncUdpSocket> socket,
                                Bytes buffer,
                                SocketAddress local,
                                size_t slot) {
  UdpRead r{std::move(buffer), local, slot, std::nullopt, {}};
  MutableByteSpan bufs[1] = {MutableByteSpan(r.buffer)};
  ReceiveInfo records[1];
  auto got = co_await socket->poll_recv(bufs, records);
  if (got.ok())
    r.record = records[0];
  else
    r.error = got.error();
  co_return r;
}

struct SocketEntry {
  SocketAddress local;
  std::shared_ptr<AsyncUdpSocket> socket;
};

struct RoomBranch {};
struct TimerBranch {};
struct CommandBranch {
  std::optional<PeerConnectionDriverCommand> command;  // none: the channel closed
};
using SelectOutput = std::variant<std::monostate,
                                  RoomBranch,
                                  TimerBranch,
                                  CommandBranch,
                                  UdpRead,
                                  TcpAcceptResult,
                                  TcpReadResult>;

// The loop's own state.
struct LoopState {
  std::vector<SocketEntry> sockets;
  PendingSet<UdpRead> reads;
  // Shared by the drains of all sockets; sized at the start of the loop, kept over rebinding.
  Bytes drain_buffer;
  size_t live_reads = 0;
  std::optional<SteadyTime> last_immediate;
  // Answers of branches that finished in the same select as the one handled, handled next.
  std::deque<SelectOutput> held;
};

std::vector<SocketEntry> socket_list(const PeerConnectionDriver& d) {
  std::vector<SocketEntry> out;
  for (const auto& [addr, s] : d.udp_sockets)
    out.push_back({addr, s});
  return out;
}

void arm_read(LoopState& loop, size_t slot, Bytes buffer) {
  const auto& e = loop.sockets[slot];
  loop.reads.push(driver_udp_read(e.socket, std::move(buffer), e.local, slot));
}

void driver_arm_udp_reads(LoopState& loop) {
  loop.reads = PendingSet<UdpRead>();
  for (size_t i = 0; i < loop.sockets.size(); ++i)
    arm_read(loop, i, Bytes(gro_recv_buffer_len(loop.sockets[i].socket->gro_segments())));
  loop.live_reads = loop.sockets.size();
}

// The drain buffer's size: the largest per-socket buffer, 2,000 bytes without a socket.
size_t driver_max_recv_buffer_len(const std::vector<SocketEntry>& sockets) {
  size_t len = 2'000;
  for (const auto& e : sockets)
    len = std::max(len, gro_recv_buffer_len(e.socket->gro_segments()));
  return len;
}

// The random source of the select's order: one per thread.
std::minstd_rand& select_random() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

// The branches of the select end without throwing when another branch wins: a cancelled
// branch answers std::monostate and takes nothing from its source.
Future<SelectOutput> wait_delivery_room(const Notify* room, std::optional<uint64_t> epoch) {
  // Each wait named first: g++ 12 may destroy a temporary of a co_await expression twice.
  if (!epoch) {
    runtime::detail::WaitQueue never;
    auto wait = never.wait_forever_or_abort();
    (void)co_await std::move(wait);
    co_return std::monostate{};
  }
  auto wait = room->notified_after_or_abort(*epoch);
  const bool notified = co_await std::move(wait);
  if (notified)
    co_return RoomBranch{};
  co_return std::monostate{};
}

// Branch results that must not be lost when another branch answered first: a finished read is
// the only read armed on its socket, and a command or a TCP result is taken from its source.
bool must_keep(const SelectOutput& o) {
  return std::holds_alternative<CommandBranch>(o) || std::holds_alternative<UdpRead>(o) ||
         std::holds_alternative<TcpAcceptResult>(o) || std::holds_alternative<TcpReadResult>(o);
}

// Polls the branches in a fresh random order and answers the first one ready; the others are
// cancelled. A branch that finished before its cancellation reached it already took its result
// from its source, so its answer comes back too, after the first (in the order they finished).
Future<std::vector<SelectOutput>> driver_select(std::vector<Future<SelectOutput>> branches) {
  auto& rng = select_random();
  for (size_t i = branches.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(branches[i], branches[pick(rng)]);
  }
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(branches[0]), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& b : branches)
    ops.push_back(asio::co_spawn(ex, std::move(b), asio::deferred));
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const size_t first = order.at(0);
  if (errors[first])
    std::rethrow_exception(errors[first]);
  std::vector<SelectOutput> out;
  out.push_back(std::move(results[first]));
  for (size_t k = 1; k < order.size(); ++k) {
    const size_t i = order[k];
    if (!errors[i] && must_keep(results[i]))
      out.push_back(std::move(results[i]));
  }
  co_return out;
}

}  // namespace

DeadlinePlan driver_plan_deadline(SteadyTime deadline,
                                  SteadyTime now,
                                  std::optional<SteadyTime> last) {
  if (deadline > now)
    return {false, deadline - now, std::nullopt};
  if (!last || now - *last >= kImmediateGap)
    return {true, Duration{0}, now};
  return {false, kImmediateGap - (now - *last), std::nullopt};
}

Future<Result<void, WebrtcError>> driver_handle_timeout(PeerConnectionDriver& d, SteadyTime now) {
  // A STUN or TURN transaction that timed out is the transport's own business: it is logged and
  // the driver goes on (the transports give up on that server).
  if (auto r = stun_gatherer_handle_timeout(d.stun_gatherer, now); !r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("STUN timeout handling failed: {}", r.error().message()));
  if (auto r = turn_relayer_handle_timeout(d.turn_relayer, now); !r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("TURN timeout handling failed: {}", r.error().message()));
  auto core = co_await d.shared->core.lock();
  co_return (*core)->handle_timeout(now);
}

namespace {

// The inbound block of one pass: relayed datagrams into the core, then the core's received
// messages to their readers.
Future<Result<void, WebrtcError>> driver_inbound_block(PeerConnectionDriver& d) {
  std::vector<TaggedDatagram> relayed;
  while (auto t = turn_relayer_next_inbound(d.turn_relayer))
    relayed.push_back(std::move(*t));
  if (!relayed.empty()) {
    auto core = co_await d.shared->core.lock();
    for (const auto& t : relayed) {
      // One relayed datagram the core refuses is that datagram's fault, not the connection's.
      if (auto r = (*core)->handle_datagram(t); !r.ok())
        KLOG_ERROR(kDriverLog, fmt::format("handle_read error: {}", r.error().message()));
    }
  }
  std::vector<ReceivedMessage> messages;
  {
    auto core = co_await d.shared->core.lock();
    while (auto m = (*core)->poll_received())
      messages.push_back(std::move(*m));
  }
  for (auto& m : messages)
    co_await driver_route_rtp_rtcp(d, std::move(m));
  if (co_await driver_retry_deliveries(d) || d.pending_deliveries.holding_back())
    co_return Ok{};
  messages.clear();
  {
    auto core = co_await d.shared->core.lock();
    while (auto m = (*core)->poll_received_data())
      messages.push_back(std::move(*m));
  }
  for (auto& m : messages)
    co_await driver_route_rtp_rtcp(d, std::move(m));
  co_return Ok{};
}

void start_loop_sockets(PeerConnectionDriver& d, LoopState& loop) {
  loop.sockets = socket_list(d);
  driver_arm_udp_reads(loop);
}

// A finished UDP read; an error answer ends the loop.
Future<Result<void, WebrtcError>> driver_udp_read_done(PeerConnectionDriver& d,
                                                       LoopState& loop,
                                                       UdpRead read) {
  if (read.slot >= loop.sockets.size())
    co_return Ok{};
  if (!read.record) {
    if (is_transient_io_error(read.error)) {
      KLOG_TRACE(kDriverLog, fmt::format("Transient socket recv error on {}: {}",
                                         read.local.to_string(), err_text(read.error)));
      arm_read(loop, read.slot, std::move(read.buffer));
      co_return Ok{};
    }
    KLOG_ERROR(kDriverLog, fmt::format("Socket recv error on {}: {}", read.local.to_string(),
                                       err_text(read.error)));
    d.udp_sockets.erase(read.local);
    if (loop.live_reads > 0)
      --loop.live_reads;
    if (loop.live_reads == 0 && d.tcp_transport.tcp_listeners.empty())
      co_return Err{WebrtcError::from_io(read.error)};
    co_return Ok{};
  }
  const auto rec = *read.record;
  KLOG_TRACE(kDriverLog, fmt::format("Received {} bytes from {} to {}", rec.length,
                                     rec.source.to_string(), read.local.to_string()));
  co_await driver_handle_udp_receive(d, read.local, rec.source, read.buffer, rec.length,
                                     rec.stride);
  auto socket = loop.sockets[read.slot].socket;
  arm_read(loop, read.slot, std::move(read.buffer));
  co_await driver_drain_udp(d, read.local, *socket, loop.drain_buffer);
  co_return Ok{};
}

Future<Result<void, WebrtcError>> driver_rebind(PeerConnectionDriver& d, LoopState& loop) {
  loop.reads = PendingSet<UdpRead>();
  std::erase_if(loop.held,
                [](const SelectOutput& o) { return std::holds_alternative<UdpRead>(o); });
  loop.sockets.clear();
  auto r = co_await driver_bind_local_sockets(d);
  if (!r.ok()) {
    KLOG_ERROR(kDriverLog,
               fmt::format("Failed to rebind transports for ICE restart: {}", r.error().message()));
    co_return r;
  }
  start_loop_sockets(d, loop);
  std::vector<std::string> addrs;
  for (const auto& e : loop.sockets)
    addrs.push_back(e.local.to_string());
  KLOG_DEBUG(kDriverLog, fmt::format("ICE restart rebound transports; local addrs now {}",
                                     quoted_list_text(addrs)));
  co_return Ok{};
}

SelectOutput command_output(
    std::variant<PeerConnectionDriverCommand, ChannelEmpty, ChannelClosed> r) {
  if (auto* c = std::get_if<PeerConnectionDriverCommand>(&r))
    return CommandBranch{std::move(*c)};
  if (std::holds_alternative<ChannelClosed>(r))
    return CommandBranch{std::nullopt};
  return std::monostate{};
}

template <class R>
SelectOutput pending_output(std::optional<R> r) {
  if (r)
    return std::move(*r);
  return std::monostate{};
}

// A pending set's wait in the select. A function template rather than a lambda per set: g++ 12
// frees the heap parts of a result that initializes an aggregate straight from a co_await, so the
// wait is named first.
template <class R>
Future<SelectOutput> pending_branch(PendingSet<R>& set) {
  auto next = set.next_or_abort();
  auto r = co_await std::move(next);
  co_return pending_output(std::move(r));
}

// The select's first look: the present branches in a fresh random order, each asked without
// waiting; the first one ready answers. std::monostate when none is, and only then does the
// loop park on all of them, so a busy connection goes round without waits to cancel.
SelectOutput driver_poll_branches(PeerConnectionDriver& d,
                                  LoopState& loop,
                                  DriverCommandRecv<PeerConnectionDriverCommand>& command_slot,
                                  std::optional<uint64_t> room,
                                  SteadyTime wake_at) {
  enum Branch : uint8_t { Room, Timer, Command, Udp, TcpAccept, TcpRead };
  std::array<Branch, 6> order{Room, Timer, Command, Udp, TcpAccept, TcpRead};
  auto& rng = select_random();
  for (size_t i = order.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(order[i], order[pick(rng)]);
  }
  auto& shared = *d.shared;
  for (Branch b : order) {
    switch (b) {
      case Room:
        if (room && shared.delivery_room_event.epoch() != *room)
          return RoomBranch{};
        break;
      case Timer:
        if (shared.runtime->runtime_now() >= wake_at)
          return TimerBranch{};
        break;
      case Command:
        if (auto out = command_output(command_slot.try_next());
            !std::holds_alternative<std::monostate>(out))
          return out;
        break;
      case Udp:
        if (!loop.sockets.empty())
          if (auto r = loop.reads.try_next())
            return std::move(*r);
        break;
      case TcpAccept:
        if (!d.tcp_transport.tcp_listeners.empty())
          if (auto r = d.tcp_transport.accepts.try_next())
            return std::move(*r);
        break;
      case TcpRead:
        if (!d.tcp_transport.streams.empty())
          if (auto r = d.tcp_transport.reads.try_next())
            return std::move(*r);
        break;
    }
  }
  return std::monostate{};
}

// The select's waits, built outside the loop's coroutine: g++ 12 may destroy a temporary of a
// coroutine twice.
std::vector<Future<SelectOutput>> driver_select_branches(
    PeerConnectionDriver& d,
    LoopState& loop,
    DriverCommandRecv<PeerConnectionDriverCommand>& command_slot,
    std::optional<uint64_t> room,
    Duration sleep_for) {
  auto& shared = *d.shared;
  std::vector<Future<SelectOutput>> branches;
  branches.push_back(wait_delivery_room(&shared.delivery_room_event, room));
  branches.push_back([](Future<void> sleep) -> Future<SelectOutput> {
    co_await std::move(sleep);
    co_return TimerBranch{};
  }(shared.runtime->runtime_sleep(sleep_for)));
  branches.push_back(
      [](DriverCommandRecv<PeerConnectionDriverCommand>& slot) -> Future<SelectOutput> {
        // Named first: g++ 12 frees the heap parts of a command that initializes an aggregate
        // straight from a co_await, leaving the copy it hands on dangling.
        auto next = slot.next_or_abort();
        auto r = co_await std::move(next);
        co_return command_output(std::move(r));
      }(command_slot));
  if (!loop.sockets.empty())
    branches.push_back(pending_branch(loop.reads));
  if (!d.tcp_transport.tcp_listeners.empty())
    branches.push_back(pending_branch(d.tcp_transport.accepts));
  if (!d.tcp_transport.streams.empty())
    branches.push_back(pending_branch(d.tcp_transport.reads));

  return branches;
}

// The commands' channel as the loop reads it: through a slot the select can wait on, until the
// channel closes.
struct LoopCommands {
  ChannelReceiver<PeerConnectionDriverCommand> receiver;
  DriverCommandRecv<PeerConnectionDriverCommand> slot;
  bool closed = false;
};

// The local sockets bound, the caller told whether they are, and the loop's reads armed.
Future<Result<void, WebrtcError>> driver_open_loop(PeerConnectionDriver& d,
                                                   LoopState& loop,
                                                   ChannelSender<DriverReady>& ready) {
  auto bound = co_await driver_bind_local_sockets(d);
  if (!bound.ok()) {
    (void)ready.try_send(DriverReady{Err{bound.error()}});
    co_return bound;
  }
  (void)ready.try_send(DriverReady{Ok{}});
  start_loop_sockets(d, loop);
  loop.drain_buffer = Bytes(driver_max_recv_buffer_len(loop.sockets));
  co_return Ok{};
}

// What the core queued on closing (close_notify, the SCTP shutdown) leaves first: over a relayed
// pair it needs the allocation that closing the relayer deletes.
Future<void> driver_close_loop(PeerConnectionDriver& d) {
  co_await driver_flush_transmits(d);
  if (auto r = turn_relayer_close_all(d.turn_relayer); !r.ok())
    KLOG_ERROR(kDriverLog, fmt::format("Failed to close turn_relayer: {}", r.error().message()));
}

// One pass of the loop's work: sends, gathered candidates and what came in, then sends again.
Future<Result<void, WebrtcError>> driver_run_pass(PeerConnectionDriver& d) {
  auto& shared = *d.shared;
  shared.write_pending.store(false);
  co_await driver_flush_transmits(d);
  co_await driver_add_gathered_candidates(d);
  if (auto r = co_await driver_inbound_block(d); !r.ok())
    co_return r;
  co_await driver_add_gathered_candidates(d);
  co_await driver_flush_transmits(d);
  if (shared.notify_limit != kNoSendLimit)
    shared.driver_state_event.notify_all();
  co_return Ok{};
}

// The earliest timeout of the core, the STUN gatherer and the TURN relayer.
Future<std::optional<SteadyTime>> driver_next_deadline(PeerConnectionDriver& d) {
  std::optional<SteadyTime> deadline;
  {
    auto core = co_await d.shared->core.lock();
    deadline = (*core)->poll_timeout();
  }
  for (auto t :
       {stun_gatherer_next_timeout(d.stun_gatherer), turn_relayer_next_timeout(d.turn_relayer)})
    if (t && (!deadline || *t < *deadline))
      deadline = t;
  co_return deadline;
}

// Held deliveries tried again; the epoch of the room event the select listens from while some
// are still held. It counts from before the retry: a reader that makes room after the retry and
// before the select still wakes the loop.
Future<std::optional<uint64_t>> driver_retry_held_deliveries(PeerConnectionDriver& d) {
  if (d.pending_deliveries.empty())
    co_return std::nullopt;
  const uint64_t epoch = d.shared->delivery_room_event.epoch();
  if (co_await driver_retry_deliveries(d))
    co_return epoch;
  co_return std::nullopt;
}

// The branch to handle next: one held from the last select, else the first ready without a
// wait, else the first of all the waits to become ready.
Future<SelectOutput> driver_next_branch(PeerConnectionDriver& d,
                                        LoopState& loop,
                                        LoopCommands& commands,
                                        std::optional<uint64_t> room,
                                        SteadyTime now,
                                        Duration sleep) {
  SelectOutput ready_branch;
  if (!loop.held.empty()) {
    ready_branch = std::move(loop.held.front());
    loop.held.pop_front();
  } else {
    if (!commands.closed && commands.slot.is_empty())
      commands.slot.set(commands.receiver);
    const SteadyTime wake_at = now + sleep;
    ready_branch = driver_poll_branches(d, loop, commands.slot, room, wake_at);
  }
  if (std::holds_alternative<std::monostate>(ready_branch)) {
    // Nothing was ready: wait for the first branch that becomes so.
    auto branches = driver_select_branches(d, loop, commands.slot, room, sleep);
    auto answers = co_await driver_select(std::move(branches));
    ready_branch = std::move(answers.front());
    for (size_t i = 1; i < answers.size(); ++i)
      loop.held.push_back(std::move(answers[i]));
  }
  co_return ready_branch;
}

// How handling a branch leaves the loop: going on, or ended with this result.
using LoopEnd = std::optional<Result<void, WebrtcError>>;

// A command; an ICE restart's gathering rebinds the sockets first when a rebind was asked for.
Future<LoopEnd> driver_command_branch(PeerConnectionDriver& d,
                                      LoopState& loop,
                                      LoopCommands& commands,
                                      CommandBranch branch) {
  if (!branch.command) {
    commands.closed = true;
    co_return std::nullopt;
  }
  if (std::holds_alternative<IceGathering>(*branch.command) &&
      d.shared->rebind_requested.exchange(false)) {
    if (auto r = co_await driver_rebind(d, loop); !r.ok())
      co_return r;
  }
  if (co_await driver_handle_command(d, std::move(*branch.command))) {
    KLOG_TRACE(kDriverLog, "Driver event channel closed, exiting event loop");
    co_return Ok{};
  }
  co_return std::nullopt;
}

Future<LoopEnd> driver_handle_branch(PeerConnectionDriver& d,
                                     LoopState& loop,
                                     LoopCommands& commands,
                                     SelectOutput ready_branch) {
  auto& shared = *d.shared;
  if (std::holds_alternative<TimerBranch>(ready_branch)) {
    if (auto r = co_await driver_handle_timeout(d, shared.runtime->runtime_now()); !r.ok())
      co_return r;
  } else if (auto* c = std::get_if<CommandBranch>(&ready_branch)) {
    co_return co_await driver_command_branch(d, loop, commands, std::move(*c));
  } else if (auto* u = std::get_if<UdpRead>(&ready_branch)) {
    if (auto r = co_await driver_udp_read_done(d, loop, std::move(*u)); !r.ok())
      co_return r;
  } else if (auto* a = std::get_if<TcpAcceptResult>(&ready_branch)) {
    (void)tcp_transport_handle_accept(d.tcp_transport, std::move(*a));
  } else if (auto* t = std::get_if<TcpReadResult>(&ready_branch)) {
    for (auto& datagram :
         tcp_transport_handle_read(d.tcp_transport, std::move(*t), shared.runtime->runtime_now())) {
      if (auto r = co_await driver_handle_inbound(d, std::move(datagram)); !r.ok())
        KLOG_ERROR(kDriverLog, fmt::format("handle_read error on TCP: {}", r.error().message()));
    }
  }
  co_return std::nullopt;
}

Future<Result<void, WebrtcError>> driver_event_loop(
    PeerConnectionDriver& d,
    ChannelReceiver<PeerConnectionDriverCommand> receiver,
    ChannelSender<DriverReady> ready) {
  auto& shared = *d.shared;
  LoopState loop;
  if (auto r = co_await driver_open_loop(d, loop, ready); !r.ok())
    co_return r;
  LoopCommands commands{std::move(receiver)};
  for (;;) {
    if (shared.closed.load()) {
      co_await driver_close_loop(d);
      co_return Ok{};
    }
    if (auto r = co_await driver_run_pass(d); !r.ok())
      co_return r;
    const std::optional<SteadyTime> deadline = co_await driver_next_deadline(d);
    const SteadyTime now = shared.runtime->runtime_now();
    const auto plan =
        driver_plan_deadline(deadline.value_or(now + kNothingDue), now, loop.last_immediate);
    loop.last_immediate = plan.last;
    if (plan.run_now) {
      if (auto r = co_await driver_handle_timeout(d, now); !r.ok())
        co_return r;
      continue;
    }
    const std::optional<uint64_t> room = co_await driver_retry_held_deliveries(d);
    SelectOutput ready_branch =
        co_await driver_next_branch(d, loop, commands, room, now, plan.sleep);
    if (LoopEnd end = co_await driver_handle_branch(d, loop, commands, std::move(ready_branch)))
      co_return std::move(*end);
  }
}

}  // namespace

Task peer_connection_driver_task(DriverInputs inputs) {
  auto commands = std::move(*inputs.commands);
  auto ready = std::move(*inputs.ready);
  inputs.commands.reset();
  inputs.ready.reset();
  PeerConnectionDriver d = driver_state_new(inputs);
  auto shared = d.shared;
  auto ended = co_await driver_event_loop(d, std::move(commands), std::move(ready));
  if (!ended.ok())
    KLOG_ERROR(kPeerConnectionLog, fmt::format("I/O error: {}", ended.error().message()));
  // What closing queued (the TURN deallocations, the core's close_notify and SCTP shutdown)
  // leaves before the sockets go.
  co_await driver_flush_transmits(d);
  driver_mark_closed(*shared);
  co_await peer_connection_shared_release(*shared);
}

}  // namespace kestrovan::webrtc

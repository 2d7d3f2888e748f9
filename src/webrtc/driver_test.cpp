// The driver's steps over a core without a far side: commands, peer events and the routing of
// received messages, each as a table of what reaches whom and what is logged.
#include "webrtc/driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/testing/recorded_log_test_support.h"
#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/event_handler.h"
#include "webrtc/media/testing/media_test_support.h"
#include "webrtc/media/remote_track.h"
#include "runtime/testing/fake_runtime.h"
#include "runtime/ready_receive.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::LogCapture;

class SequenceHandler final : public PeerConnectionEventHandler {
 public:
  Future<void> on_negotiation_needed() override { return note("negotiation"); }
  Future<void> on_signaling_state_change(RTCSignalingState) override { return note("signaling"); }
  Future<void> on_ice_connection_state_change(RTCIceConnectionState) override {
    return note("ice");
  }
  Future<void> on_connection_state_change(RTCPeerConnectionState s) override {
    return note(std::string("connection ") + std::string(peer_connection_state_text(s)));
  }
  Future<void> on_data_channel(std::shared_ptr<DataChannelHandle>) override {
    return note("data channel");
  }
  Future<void> on_track(std::shared_ptr<RemoteTrack>) override { return note("track"); }

  std::vector<std::string> seen;

 private:
  Future<void> note(std::string what) {
    seen.push_back(std::move(what));
    co_return;
  }
};

struct DriverFixture {
  DriverFixture() : runtime(std::make_shared<TaskRuntime>()) {
    auto [s, rx] = peer_connection_shared_new(
        runtime, handler, testing::make_core(SteadyTime{} + std::chrono::hours(1)));
    commands.emplace(std::move(rx));
    d.shared = std::move(s);
  }
  ~DriverFixture() { await(*runtime, peer_connection_shared_release(*d.shared)); }

  // A remote track "t1" whose event channel holds `capacity` items.
  ChannelReceiver<RTCTrackEvent> add_remote_track(std::string id, size_t capacity) {
    auto [tx, rx] = channel<RTCTrackEvent>(capacity);
    auto [unused_tx, unused_rx] = channel<RTCTrackEvent>(1);
    auto track = track_remote_new(
        track_description_new("s", id, id, rtc::MediaKind::Video, {}), RTCRtpReceiverId{0},
        ChannelSender<PeerConnectionDriverCommand>(d.shared->commands), std::move(unused_rx));
    await(*runtime,
          [](PeerConnectionShared& shared, std::string id, ChannelSender<RTCTrackEvent> tx,
             std::shared_ptr<RemoteTrack> track) -> Future<void> {
            auto tracks = co_await shared.remote_tracks.lock();
            tracks->emplace(id, RemoteTrackEntry{std::move(tx), std::move(track)});
          }(*d.shared, id, std::move(tx), std::move(track)));
    return std::move(rx);
  }
  ChannelReceiver<RtcpBatch> add_local_track(std::string id) {
    auto [tx, rx] = channel<RtcpBatch>(kQueueCapacity);
    await(*runtime,
          [](PeerConnectionShared& shared, std::string id,
             ChannelSender<RtcpBatch> tx) -> Future<void> {
            auto rtcp = co_await shared.local_track_rtcp.lock();
            rtcp->emplace(id, std::move(tx));
          }(*d.shared, id, std::move(tx)));
    return std::move(rx);
  }
  void route(ReceivedMessage m) { await(*runtime, driver_route_rtp_rtcp(d, std::move(m))); }
  void event(CoreEvent e) { await(*runtime, driver_handle_peer_events(d, std::move(e))); }
  bool command(PeerConnectionDriverCommand c) {
    return await(*runtime, driver_handle_command(d, std::move(c)));
  }

  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<SequenceHandler> handler = std::make_shared<SequenceHandler>();
  std::optional<ChannelReceiver<PeerConnectionDriverCommand>> commands;
  PeerConnectionDriver d;
};

// A test that needs an outside program skips without it, and fails without it under CI.
#define DRIVER_REQUIRE_PEER(present, what)             \
  do {                                                 \
    if (!(present)) {                                  \
      if (std::getenv("CI"))                           \
        FAIL() << what << " is missing and CI is set"; \
      GTEST_SKIP() << what << " is not installed";     \
    }                                                  \
  } while (false)

// Runs this program's tests `filter` inside a new user and network namespace set up by `setup`
// (shell commands); passes when they pass there.
void run_in_namespace(const std::string& setup, const std::string& filter) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log =
      ::testing::TempDir() + "kestrovan-driver-netns-" + std::to_string(::getpid());
  const std::string command = fmt::format(
      "KESTROVAN_TEST_IN_NETNS=1 unshare -rn sh -c '{} && exec {} --gtest_filter={}' "
      ">{} 2>&1",
      setup, self, filter, log);
  const int rc = std::system(command.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

bool in_namespace() {
  return std::getenv("KESTROVAN_TEST_IN_NETNS") != nullptr;
}

template <class T>
size_t queued(const ChannelReceiver<T>& rx) {
  size_t n = 0;
  while (std::holds_alternative<T>(rx.try_recv()))
    ++n;
  return n;
}

TEST(DriverRoutingTest, ReceivedMessagesReachTheirReadersWithoutWaiting) {
  DriverFixture f;
  LogCapture log("webrtc::peer_connection::driver");
  auto remote = f.add_remote_track("t1", 1);
  auto both_remote = f.add_remote_track("t2", 4);
  auto both_local = f.add_local_track("t2");
  auto local = f.add_local_track("t3");

  f.route(ReceivedRtp{"t9", testing::rtp(1, 1)});
  EXPECT_TRUE(log.contains("ERROR Failed to get track_remote: t9 for RtpPacket"));

  f.route(ReceivedRtp{"t1", testing::rtp(1, 1)});
  f.d.rtp_drops = 0;  // the next drop is logged
  f.route(ReceivedRtp{"t1", testing::rtp(1, 2)});
  EXPECT_EQ(queued(remote), 1u);
  bool full_logged = false;
  for (const auto& l : log.lines())
    full_logged |= l.starts_with("ERROR Failed to send RtpPacket to track remote t1: Full(") &&
                   l.find("seq") != std::string::npos;
  EXPECT_TRUE(full_logged);

  f.route(ReceivedRtcp{"t2", testing::pli(5)});
  EXPECT_EQ(queued(both_remote), 1u);
  EXPECT_EQ(queued(both_local), 0u);
  f.route(ReceivedRtcp{"t3", testing::pli(5)});
  EXPECT_EQ(queued(local), 1u);
  f.route(ReceivedRtcp{"t8", testing::pli(5)});
  EXPECT_TRUE(log.contains("ERROR Failed to route RtcpPacket: no track for t8"));

  { auto gone = std::move(remote); }
  f.d.rtp_drops = 0;
  f.route(ReceivedRtp{"t1", testing::rtp(1, 3)});
  bool disconnected = false;
  for (const auto& l : log.lines())
    disconnected |=
        l.starts_with("ERROR Failed to send RtpPacket to track remote t1: Disconnected(");
  EXPECT_TRUE(disconnected);
  for (const auto& l : log.lines())
    EXPECT_EQ(l.find("payload: ["), std::string::npos) << l;  // no payload bytes in logs
}

TEST(DriverPeerEventsTest, EventsReachTheHandlerInTheCoresOrder) {
  DriverFixture f;
  LogCapture log("webrtc::peer_connection::driver");
  f.event(NegotiationNeeded{});
  f.event(RTCSignalingState::HaveLocalOffer);
  f.event(RTCPeerConnectionState::Connecting);
  f.event(RTCPeerConnectionState::Connected);
  EXPECT_EQ(f.handler->seen,
            (std::vector<std::string>{"negotiation", "signaling", "connection connecting",
                                      "connection connected"}));

  struct Case {
    const char* name;
    CoreEvent event;
    const char* logged;
  };
  const Case cases[] = {
      {"open of a channel the core does not know", DataChannelStateEvent{0, 7},
       "ERROR Failed to get data_channel: 7 for event"},
      {"a track of no receiving transceiver",
       CoreTrackEvent{TrackOpened{RTCTrackEventInit{RTCRtpReceiverId{3}, "t5", {}, 1, {}}}},
       "ERROR Failed to get track_remote: t5 for RTCTrackEvent"},
      {"the end of an unknown track", CoreTrackEvent{TrackEnded{"t6"}},
       "ERROR Failed to get track_remote: t6 for RTCTrackEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.handler->seen.clear();
    f.event(c.event);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_TRUE(f.handler->seen.empty());
  }

  auto events = f.add_remote_track("t1", 1);
  f.event(CoreTrackEvent{TrackEnding{"t1"}});
  f.event(CoreTrackEvent{TrackEnded{"t1"}});
  EXPECT_TRUE(log.contains("ERROR Failed to send RTCTrackEvent OnEnded to track remote t1: Full"));
  auto first = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<RTCTrackEvent>(first));
  EXPECT_EQ(track_event_name(std::get<RTCTrackEvent>(first)), "OnEnding");
}

TEST(DriverCommandsTest, CommandsAreHandledOrLoggedAndOnlyCloseStops) {
  DriverFixture f;
  LogCapture log("webrtc::peer_connection::driver");
  EXPECT_FALSE(f.command(SenderRtp{RTCRtpSenderId{5}, testing::rtp(1, 1)}));
  EXPECT_TRUE(log.contains("ERROR Failed to send RTP due to unknown sender id RTCRtpSenderId(5)"));
  EXPECT_FALSE(f.command(SenderRtcp{RTCRtpSenderId{2}, testing::pli(1)}));
  EXPECT_TRUE(log.contains(
      "ERROR Failed to send RTCP feedback due to unknown sender id RTCRtpSenderId(2)"));
  EXPECT_FALSE(f.command(ReceiverRtcp{RTCRtpReceiverId{3}, testing::pli(1)}));
  EXPECT_TRUE(log.contains(
      "ERROR Failed to send RTCP feedback due to unknown receiver id RTCRtpReceiverId(3)"));
  EXPECT_FALSE(f.command(WriteNotify{}));

  RTCIceServer first{{"stun:192.0.2.1:3478"}, "", ""};
  RTCIceServer second{{"stun:192.0.2.2:3478"}, "", ""};
  EXPECT_FALSE(f.command(UpdateIceConfiguration{{first}, RTCIceTransportPolicy::All}));
  EXPECT_FALSE(f.command(UpdateIceConfiguration{{second}, RTCIceTransportPolicy::Relay}));
  ASSERT_TRUE(f.d.pending_ice_update);
  EXPECT_EQ(f.d.pending_ice_update->first.at(0).urls, second.urls);
  EXPECT_EQ(f.d.pending_ice_update->second, RTCIceTransportPolicy::Relay);
  EXPECT_TRUE(f.d.ice_servers.empty());  // nothing applies before the next IceGathering

  EXPECT_TRUE(f.command(Close{}));
}

// A socket whose ready receives are scripted: each entry a datagram of that many bytes, or (0) an
// error; nothing ready once the script is used up.
class ScriptedSocket final : public AsyncUdpSocket, public ReadyReceive {
 public:
  explicit ScriptedSocket(std::deque<size_t> script) : script(std::move(script)) {}
  std::string debug_text() const override { return "ScriptedSocket"; }
  IoResult<SocketAddress> local_addr() const override { return local; }
  Future<IoResult<void>> poll_send(const OutgoingDatagram&) override { co_return Ok{}; }
  Future<IoResult<size_t>> poll_recv(std::span<const MutableByteSpan>,
                                     std::span<ReceiveInfo>) override {
    co_return Err{std::make_error_code(std::errc::operation_not_supported)};
  }
  IoResult<size_t> recv_ready(std::span<const MutableByteSpan> buffers,
                              std::span<ReceiveInfo> records) override {
    if (script.empty())
      return Err{std::make_error_code(std::errc::operation_would_block)};
    const size_t n = script.front();
    script.pop_front();
    if (n == 0)
      return Err{std::make_error_code(std::errc::connection_refused)};
    records[0] = ReceiveInfo{*SocketAddress::parse("127.0.0.1:9"), std::min(n, buffers[0].size()),
                             std::min(n, buffers[0].size()), std::nullopt, std::nullopt};
    return size_t{1};
  }
  size_t max_gso_segments() const override { return 1; }
  size_t gro_segments() const override { return 1; }

  SocketAddress local = *SocketAddress::parse("127.0.0.1:4000");
  std::deque<size_t> script;
};

TEST(DriverDrainTest, ABurstIsTakenUpToSixtyFourReceivesAndTheFirstMissOrErrorEndsIt) {
  DriverFixture f;
  LogCapture log("webrtc::peer_connection::driver");
  struct Case {
    const char* name;
    std::deque<size_t> script;
    size_t taken;
    size_t left;
  };
  std::vector<Case> cases = {
      {"a burst over the cap", std::deque<size_t>(70, 100), 64, 6},
      {"three, then nothing ready", {100, 200, 300}, 3, 0},
      {"an error ends it", {100, 100, 0, 100, 100}, 2, 2},
  };
  Bytes buffer(2'000);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket(c.script);
    EXPECT_EQ(await(*f.runtime, driver_drain_udp(f.d, socket.local, socket, buffer)), c.taken);
    EXPECT_EQ(socket.script.size(), c.left);
  }
  EXPECT_FALSE(log.contains("Socket recv error"));  // a drained error goes unlogged
  EXPECT_FALSE(log.contains("Received "));          // nor is a drained receive traced

  // A socket that offers no ready receive is not drained.
  class Plain final : public AsyncUdpSocket {
   public:
    std::string debug_text() const override { return "Plain"; }
    IoResult<SocketAddress> local_addr() const override { return SocketAddress{}; }
    Future<IoResult<void>> poll_send(const OutgoingDatagram&) override { co_return Ok{}; }
    Future<IoResult<size_t>> poll_recv(std::span<const MutableByteSpan>,
                                       std::span<ReceiveInfo>) override {
      co_return size_t{0};
    }
    size_t max_gso_segments() const override { return 1; }
    size_t gro_segments() const override { return 1; }
  } plain;
  EXPECT_EQ(await(*f.runtime, driver_drain_udp(f.d, SocketAddress{}, plain, buffer)), 0u);
}

// The real socket layer: datagrams already queued on a bound socket come out of the drain, 64 at
// a time.
TEST(DriverDrainTest, QueuedDatagramsOfARealSocketAreDrained) {
  DriverFixture f;
  f.d.udp_addrs = {"127.0.0.1:0"};
  await(*f.runtime, [](PeerConnectionDriver& d) -> Future<void> {
    CO_ASSERT((co_await driver_bind_local_sockets(d)).ok());
    CO_ASSERT(d.udp_sockets.size() == 1u);
    auto [local, socket] = *d.udp_sockets.begin();
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    CO_ASSERT(sender >= 0);
    sockaddr_storage to{};
    const socklen_t to_len = local.to_sockaddr(to);
    // Sizes differ, so no two datagrams are coalesced into one receive.
    for (int i = 0; i < 70; ++i) {
      std::vector<char> payload(100 + i, 'x');
      CO_ASSERT(::sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr*>(&to),
                         to_len) == static_cast<ssize_t>(payload.size()));
    }
    ::close(sender);
    Bytes buffer(gro_recv_buffer_len(socket->gro_segments()));
    EXPECT_EQ(co_await driver_drain_udp(d, local, *socket, buffer), 64u);
    EXPECT_EQ(co_await driver_drain_udp(d, local, *socket, buffer), 6u);
    EXPECT_EQ(co_await driver_drain_udp(d, local, *socket, buffer), 0u);
    d.udp_sockets.clear();
    d.stun_gatherer = StunGatherer{};
    d.turn_relayer = TurnRelayer{};
  }(f.d));
}

// A socket that records its sends: the bytes and segment size of each; with `refuse_segmented`
// the kernel's refusal of a segmented send (EIO) is played.
class RecordingSocket final : public AsyncUdpSocket {
 public:
  struct Send {
    size_t bytes;
    std::optional<size_t> segment;
  };
  std::string debug_text() const override { return "RecordingSocket"; }
  IoResult<SocketAddress> local_addr() const override { return local; }
  Future<IoResult<void>> poll_send(const OutgoingDatagram& d) override {
    const bool segmented = d.segment_size && *d.segment_size < d.contents.size();
    if (segmented && refuse_segmented) {
      ++refused;
      co_return Err{std::make_error_code(std::errc::io_error)};
    }
    if (refuse_all)  // a firewall rule that drops the path: every send fails
      co_return Err{std::make_error_code(std::errc::operation_not_permitted)};
    sends.push_back({d.contents.size(), segmented ? d.segment_size : std::nullopt});
    co_return Ok{};
  }
  Future<IoResult<size_t>> poll_recv(std::span<const MutableByteSpan>,
                                     std::span<ReceiveInfo>) override {
    co_return Err{std::make_error_code(std::errc::operation_not_supported)};
  }
  size_t max_gso_segments() const override { return 64; }
  size_t gro_segments() const override { return 1; }

  SocketAddress local = *SocketAddress::parse("127.0.0.1:4000");
  bool refuse_segmented = false;
  bool refuse_all = false;
  size_t refused = 0;
  std::vector<Send> sends;
};

std::vector<TaggedDatagram> equal_datagrams(size_t count,
                                            const SocketAddress& local,
                                            const SocketAddress& peer,
                                            size_t size = 100) {
  std::vector<TaggedDatagram> out(count);
  for (auto& t : out) {
    t.local_addr = local;
    t.peer_addr = peer;
    t.payload = Bytes(size, std::byte{0x5a});
  }
  return out;
}

TEST(DriverFlushTest, RunsToOnePeerGoSegmentedAndARefusedSocketStopsSegmenting) {
  DriverFixture f;
  LogCapture log("webrtc::peer_connection::driver");
  const auto peer = *SocketAddress::parse("127.0.0.1:5000");
  auto socket = std::make_shared<RecordingSocket>();
  f.d.udp_sockets[socket->local] = socket;
  auto flush = [&](std::vector<TaggedDatagram> list) {
    socket->sends.clear();
    await(*f.runtime, driver_send_core_datagrams(f.d, std::move(list)));
  };

  flush(equal_datagrams(20, socket->local, peer));
  ASSERT_EQ(socket->sends.size(), 1u);
  EXPECT_EQ(socket->sends[0].bytes, 2'000u);
  EXPECT_EQ(socket->sends[0].segment, 100u);
  flush(equal_datagrams(10, socket->local, peer));
  EXPECT_EQ(socket->sends.size(), 10u);  // below the smallest batch

  socket->refuse_segmented = true;
  flush(equal_datagrams(20, socket->local, peer));
  EXPECT_EQ(socket->refused, 1u);
  ASSERT_EQ(socket->sends.size(), 20u);  // the refused batch again, one datagram at a time
  for (const auto& send : socket->sends)
    EXPECT_EQ(send.segment, std::nullopt);
  EXPECT_TRUE(
      log.contains("ERROR Failed to GSO-send 20 datagrams to 127.0.0.1:5000 from 127.0.0.1:4000: " +
                   std::make_error_code(std::errc::io_error).message()));
  flush(equal_datagrams(20, socket->local, peer));
  EXPECT_EQ(socket->refused, 1u);  // no segmented send is tried on that socket again
  EXPECT_EQ(socket->sends.size(), 20u);
  f.d.udp_sockets.clear();
}

// A path whose every send fails (a firewall's drop) logs its first failure as it is and counts
// the rest: one line when its sends go out again, not one per datagram.
TEST(DriverFlushTest, ARunOfFailedSendsOfOnePathIsLoggedOnceWithItsCount) {
  DriverFixture f;
  const auto peer = *SocketAddress::parse("127.0.0.1:5000");
  auto socket = std::make_shared<RecordingSocket>();
  f.d.udp_sockets[socket->local] = socket;
  auto flush = [&](size_t count) {
    await(*f.runtime, driver_send_core_datagrams(f.d, equal_datagrams(count, socket->local, peer)));
  };
  const auto failure_lines = [](const RecordedLog& log) {
    std::vector<RecordedLine> out;
    for (auto& l : log.lines())
      if (l.message.starts_with("Failed to write"))
        out.push_back(l);
    return out;
  };
  RecordedLog log;
  socket->refuse_all = true;
  flush(10);
  flush(10);
  auto lines = failure_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_TRUE(lines[0].message.starts_with(
      "Failed to write packet to 127.0.0.1:5000 from 127.0.0.1:4000: " +
      std::make_error_code(std::errc::operation_not_permitted).message()))
      << lines[0].message;
  EXPECT_EQ(f.d.send_failures.open_runs(), 1u);

  socket->refuse_all = false;
  flush(1);
  lines = failure_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, log::Level::Error);
  EXPECT_TRUE(lines[1].message.starts_with(
      "Failed to write 19 more packets to 127.0.0.1:5000 from 127.0.0.1:4000: "))
      << lines[1].message;
  EXPECT_EQ(lines[1].field("failed"), "19");
  EXPECT_EQ(f.d.send_failures.open_runs(), 0u);
  flush(5);
  EXPECT_EQ(failure_lines(log).size(), 2u);

  // A new run after the path came back is a new first failure; the driver's end gives its count.
  socket->refuse_all = true;
  flush(3);
  f.d.udp_sockets.clear();
  f.d.send_failures = SendFailureLog{};  // the old one flushes as it goes
  lines = failure_lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].message.starts_with("Failed to write packet to ")) << lines[2].message;
  EXPECT_TRUE(lines[3].message.starts_with("Failed to write 2 more packets to "))
      << lines[3].message;
}

TEST(SendFailureLogTest, PathsAreCountedApartAndALongRunIsSummedEveryTenSeconds) {
  const auto a = *SocketAddress::parse("10.0.0.1:1");
  const auto b = *SocketAddress::parse("10.0.0.2:2");
  const auto local = *SocketAddress::parse("10.0.0.9:9");
  const SteadyTime t0{};
  RecordedLog log;
  {
    SendFailureLog failures;
    for (int i = 0; i < 5; ++i) {
      failures.failed(a, local, "Operation not permitted", t0 + std::chrono::milliseconds(i));
      failures.failed(b, local, "Operation not permitted", t0 + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(log.lines().size(), 2u);  // the first of each path
    failures.failed(a, local, "Operation not permitted", t0 + SendFailureLog::kSummaryEvery);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2].field("failed"), "5");  // four and the one that came at 10 s
    // Another error on path b: b's count, then the new error in full.
    failures.failed(b, local, "Network is unreachable", t0 + std::chrono::seconds(11));
    ASSERT_EQ(log.lines().size(), 5u);
    EXPECT_EQ(log.lines()[3].field("failed"), "4");
    EXPECT_EQ(log.lines()[4].message,
              "Failed to write packet to 10.0.0.2:2 from 10.0.0.9:9: "
              "Network is unreachable");
    failures.sent(a, local);  // nothing new on a since its summary: no line
    EXPECT_EQ(log.lines().size(), 5u);
    EXPECT_EQ(failures.open_runs(), 1u);
  }
  EXPECT_EQ(log.lines().size(), 5u);  // b's run held no failure beyond its first
}

// The child side of the strace check: sends `KESTROVAN_DRIVER_GSO_CHILD` equal datagrams through
// the driver's flush from a bound socket to a loopback peer.
TEST(DriverFlushTest, ChildSendsEqualDatagrams) {
  const char* count = std::getenv("KESTROVAN_DRIVER_GSO_CHILD");
  if (!count)
    GTEST_SKIP() << "run by EqualDatagramsLeaveInOneSegmentedSendmsg";
  DriverFixture f;
  f.d.udp_addrs = {"127.0.0.1:0"};
  const size_t n = std::strtoul(count, nullptr, 10);
  await(*f.runtime, [](PeerConnectionDriver& d, size_t n) -> Future<void> {
    CO_ASSERT((co_await driver_bind_local_sockets(d)).ok());
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    CO_ASSERT(::bind(peer, reinterpret_cast<sockaddr*>(&sin), len) == 0);
    CO_ASSERT(::getsockname(peer, reinterpret_cast<sockaddr*>(&sin), &len) == 0);
    const auto to = *SocketAddress::parse(fmt::format("127.0.0.1:{}", ntohs(sin.sin_port)));
    co_await driver_send_core_datagrams(d, equal_datagrams(n, d.udp_sockets.begin()->first, to));
    ::close(peer);
    d.udp_sockets.clear();
    d.stun_gatherer = StunGatherer{};
    d.turn_relayer = TurnRelayer{};
  }(f.d, n));
}

// Twenty equal datagrams to one peer leave in one sendmsg with UDP_SEGMENT, ten leave as ten: the
// system calls as strace sees them.
TEST(DriverFlushTest, EqualDatagramsLeaveInOneSegmentedSendmsg) {
  DRIVER_REQUIRE_PEER(::access("/usr/bin/strace", X_OK) == 0, "strace");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string dir =
      ::testing::TempDir() + "kestrovan-driver-strace-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  struct Case {
    size_t datagrams;
    size_t sendmsgs;
    bool segmented;
  };
  for (const Case c : {Case{20, 1, true}, Case{10, 10, false}}) {
    SCOPED_TRACE(c.datagrams);
    const std::string trace = dir + "/trace.txt";
    // LeakSanitizer cannot run under ptrace; the child of a sanitizer build goes without it.
    const std::string command = fmt::format(
        "KESTROVAN_DRIVER_GSO_CHILD={} ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq "
        "-e trace=sendmsg -o '{}' '{}' --gtest_filter=DriverFlushTest.ChildSendsEqualDatagrams "
        ">'{}/child.txt' 2>&1",
        c.datagrams, trace, self, dir);
    const int status = std::system(command.c_str());
    std::ifstream child_in(dir + "/child.txt");
    const std::string child((std::istreambuf_iterator<char>(child_in)),
                            std::istreambuf_iterator<char>());
    std::ifstream in(trace);
    std::vector<std::string> sends;
    for (std::string line; std::getline(in, line);)
      if (line.find("sendmsg(") != std::string::npos && line.find("iov_len=") != std::string::npos)
        sends.push_back(line);
    ASSERT_EQ(WEXITSTATUS(status), 0) << child;
    ASSERT_EQ(sends.size(), c.sendmsgs) << child;
    const bool segment = sends[0].find("UDP_SEGMENT") != std::string::npos ||
                         sends[0].find("cmsg_type=0x67") != std::string::npos;
    EXPECT_EQ(segment, c.segmented) << sends[0];
    if (c.segmented) {
      EXPECT_NE(sends[0].find("iov_len=2000"), std::string::npos) << sends[0];
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(DriverNamespaceTest, TheUnspecifiedAddressBindsOnTheInterfaces) {
  DRIVER_REQUIRE_PEER(std::system("unshare -rn true >/dev/null 2>&1") == 0,
                      "a user and network namespace (unshare -rn)");
  run_in_namespace(
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up",
      "DriverInNamespace.VethBindsOneSocket");
  run_in_namespace("ip link set lo up", "DriverInNamespace.LoopbackOnlyOffersNoUnspecifiedHost");
}

// Sockets belong to the runtime that bound them: each test binds, uses and drops them inside one
// run of the fixture's runtime.
TEST(DriverInNamespace, VethBindsOneSocket) {
  if (!in_namespace())
    GTEST_SKIP() << "runs inside DriverNamespaceTest";
  DriverFixture f;
  f.d.udp_addrs = {"0.0.0.0:0"};
  await(*f.runtime, [](PeerConnectionDriver& d) -> Future<void> {
    CO_ASSERT((co_await driver_bind_local_sockets(d)).ok());
    CO_ASSERT(d.udp_sockets.size() == 1u);
    EXPECT_EQ(d.udp_sockets.begin()->first.ip, *IpAddress::parse("10.77.0.1"));
    EXPECT_NE(d.udp_sockets.begin()->first.port, 0);
    d.udp_sockets.clear();
  }(f.d));
}

TEST(DriverInNamespace, LoopbackOnlyOffersNoUnspecifiedHost) {
  if (!in_namespace())
    GTEST_SKIP() << "runs inside DriverNamespaceTest";
  DriverFixture f;
  f.d.udp_addrs = {"0.0.0.0:0"};
  await(*f.runtime, [](PeerConnectionDriver& d) -> Future<void> {
    CO_ASSERT((co_await driver_bind_local_sockets(d)).ok());
    CO_ASSERT(d.udp_sockets.size() == 1u);
    EXPECT_TRUE(d.udp_sockets.begin()->first.ip.is_unspecified());
    EXPECT_FALSE(co_await driver_handle_command(d, IceGathering{}));
    co_await driver_add_gathered_candidates(d);
    auto locals =
        co_await with_core(d.shared, [](PeerConnectionCore& c) { return c.local_candidates(); });
    for (const auto& c : locals)
      EXPECT_FALSE(IpAddress::parse(c.address) && IpAddress::parse(c.address)->is_unspecified())
          << c.address;
    d.udp_sockets.clear();
    d.stun_gatherer = StunGatherer{};
    d.turn_relayer = TurnRelayer{};
  }(f.d));
}

}  // namespace
}  // namespace kestrovan::webrtc

#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "webrtc/driver.h"
#include "webrtc/testing/peer_connection_test_support.h"
#include "runtime/testing/fake_runtime.h"
#include "runtime/task_runtime.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The process's open sockets, from /proc/self/fd.
size_t open_sockets() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, len).starts_with("socket:"))
        ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST(PeerConnectionBuildTest, TheBuildsErrorTable) {
  TaskScheduler scheduler(2);
  struct Case {
    const char* name;
    PeerConnectionBuilder builder;
    WebrtcError::Kind kind;
    const char* text;
  };
  auto no_handler = loopback_builder(nullptr);
  // TEST-NET-1 is no address of this machine: the one configured address cannot be bound.
  auto nothing_bound = peer_connection_builder_with_bind_addrs(
      loopback_builder(std::make_shared<PeerConnectionEventHandler>()), {"192.0.2.1:0"});
  std::vector<Case> cases;
  cases.push_back(
      {"no handler", std::move(no_handler), WebrtcError::Kind::Io, "no event handler found"});
  cases.push_back({"nothing bound", std::move(nothing_bound), WebrtcError::Kind::General,
                   "no udp_sockets or tcp_listeners available"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(scheduler, [&]() { return peer_connection_builder_build(std::move(c.builder)); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(PeerConnectionBuildTest, CloseDuringTheDayLongSleepEndsTheLoopThroughClose) {
  TaskScheduler scheduler(2);
  LogCapture log("webrtc::peer_connection");
  auto pc = run(scheduler, [] {
              return peer_connection_builder_build(
                  loopback_builder(std::make_shared<PeerConnectionEventHandler>()));
            }).value();
  std::this_thread::sleep_for(20ms);  // nothing due: the loop sleeps
  auto closed = run(scheduler, [&] { return pc->close(); });
  EXPECT_TRUE(closed.ok());
  EXPECT_TRUE(eventually_guarded([&] {
    return log.contains(
        "TRACE Driver event channel closed, "
        "exiting event loop");
  }));
  EXPECT_TRUE(pc->shared()->closed.load());
  // Reading operations still answer; commands find the driver gone.
  auto restart = run(scheduler, [&] { return pc->restart_ice(); });
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().text, "SendError(IceGathering)");
}

TEST(PeerConnectionBuildTest, DroppingTheLastHandleStopsTheDriverAndFreesItsSockets) {
  TaskScheduler scheduler(2);
  const size_t before = open_sockets();
  {
    auto pc = run(scheduler, [] {
                return peer_connection_builder_build(
                    loopback_builder(std::make_shared<PeerConnectionEventHandler>()));
              }).value();
    EXPECT_GT(open_sockets(), before);
  }
  EXPECT_TRUE(eventually_guarded([&] { return open_sockets() == before; }));
}

// Two connections over loopback: offer and answer, candidates trickled through the handlers;
// both reach connected, and the answerer's handler gets the offerer's channel with its open event
// first and then the message.
TEST(PeerConnectionLoopbackTest, TwoConnectionsConnectAndCarryADataChannelMessage) {
  TaskScheduler scheduler(2);
  auto news = std::make_shared<NewsSignal>();
  auto ha = std::make_shared<RecordingHandler>(news);
  auto hb = std::make_shared<RecordingHandler>(news);
  auto a =
      run(scheduler, [&] { return peer_connection_builder_build(loopback_builder(ha)); }).value();
  auto b =
      run(scheduler, [&] { return peer_connection_builder_build(loopback_builder(hb)); }).value();
  auto channel = run(scheduler, [&] { return a->create_data_channel("input"); }).value();
  ASSERT_TRUE(connect_pair(scheduler, *a, *ha, *b, *hb));

  // The channel opens once the association is up; one message goes when it can.
  ASSERT_TRUE(until_news(
      *news, [&] { return run(scheduler, [&] { return channel->send_text("hello"); }).ok(); }));
  ASSERT_TRUE(until_news(*news, [&] { return hb->first_channel() != nullptr; }));
  auto theirs = hb->first_channel();
  auto first = run(scheduler, [&] { return theirs->recv(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, DataChannelEventCode::Open);
  auto second = run(scheduler, [&] { return theirs->recv(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, DataChannelEventCode::TextMessage);

  EXPECT_TRUE(run(scheduler, [&] { return a->close(); }).ok());
  EXPECT_TRUE(run(scheduler, [&] { return b->close(); }).ok());
  hb->forget();
}

TEST(DriverDeadlineTest, ADeadlineThatStaysDueIsHandledAtMostOncePerMillisecond) {
  const SteadyTime t0 = SteadyTime{} + 10s;
  struct Case {
    const char* name;
    SteadyTime deadline;
    SteadyTime now;
    std::optional<SteadyTime> last;
    bool run_now;
    Duration sleep;
  };
  const Case cases[] = {
      {"later", t0 + 5ms, t0, std::nullopt, false, 5ms},
      {"due, none before", t0, t0, std::nullopt, true, 0ns},
      {"due 400 us after the last", t0, t0 + 400us, t0, false, 600us},
      {"due 1 ms after the last", t0, t0 + 1ms, t0, true, 0ns},
      {"later after an immediate one", t0 + 2ms, t0 + 1ms, t0, false, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = driver_plan_deadline(c.deadline, c.now, c.last);
    EXPECT_EQ(p.run_now, c.run_now);
    EXPECT_EQ(p.sleep, c.sleep);
    EXPECT_EQ(p.last, c.run_now ? std::optional<SteadyTime>(c.now) : std::nullopt);
  }
}

TEST(DriverBindTest, UnspecifiedAddressesExpandIntoUsableInterfaceAddresses) {
  auto ip = [](const char* t) { return *IpAddress::parse(t); };
  auto sa = [](const char* t) { return *SocketAddress::parse(t); };
  const std::vector<IpAddress> interfaces = {ip("127.0.0.1"),   ip("169.254.3.4"), ip("10.77.0.1"),
                                             ip("10.77.0.1"),   ip("::1"),         ip("fe80::1"),
                                             ip("2001:db8::5"), ip("0.0.0.0")};
  struct Case {
    const char* name;
    SocketAddress unspecified;
    IoResult<std::vector<IpAddress>> listed;
    std::vector<BindAddr> expected;
  };
  const Case cases[] = {
      {"IPv4", sa("0.0.0.0:0"), interfaces, {{sa("10.77.0.1:0"), true}}},
      {"IPv6 keeps the port", sa("[::]:5000"), interfaces, {{sa("[2001:db8::5]:5000"), true}}},
      {"loopback only",
       sa("0.0.0.0:0"),
       std::vector<IpAddress>{ip("127.0.0.1")},
       {{sa("0.0.0.0:0"), false}}},
      {"not listed",
       sa("0.0.0.0:0"),
       Err{std::make_error_code(std::errc::permission_denied)},
       {{sa("0.0.0.0:0"), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BindAddr> out;
    expand_wildcard_bind(out, c.unspecified, c.listed);
    expand_wildcard_bind(out, c.unspecified, c.listed);  // a second listing binds nothing more
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DriverBindTest, ReceiveBufferSizes) {
  const std::pair<size_t, size_t> cases[] = {
      {0, 2'000}, {1, 2'000}, {2, 3'000}, {64, 96'000}, {512, 96'000}};
  for (auto [segments, bytes] : cases)
    EXPECT_EQ(gro_recv_buffer_len(segments), bytes) << segments;
}

TaggedDatagram datagram(size_t length,
                        const char* peer = "127.0.0.1:9000",
                        std::optional<uint8_t> ecn = std::nullopt,
                        TransportProtocol protocol = TransportProtocol::Udp) {
  TaggedDatagram t;
  t.local_addr = *SocketAddress::parse("127.0.0.1:4000");
  t.peer_addr = *SocketAddress::parse(peer);
  t.protocol = protocol;
  t.ecn = ecn;
  t.payload.assign(length, std::byte{7});
  return t;
}

TEST(DriverFlushTest, SegmentationBatches) {
  auto run_of = [](size_t n, size_t length) {
    return std::vector<TaggedDatagram>(n, datagram(length));
  };
  struct Case {
    const char* name;
    std::vector<TaggedDatagram> list;
    size_t max_segments;
    size_t end;
    bool segmented;
  };
  std::vector<Case> cases;
  cases.push_back({"twenty equal", run_of(20, 1'200), 64, 20, true});
  cases.push_back({"ten equal: too short a run", run_of(10, 1'200), 64, 10, false});
  cases.push_back({"the socket's maximum below 16", run_of(10, 1'200), 8, 8, true});
  cases.push_back({"no segmentation", run_of(20, 1'200), 1, 1, false});
  cases.push_back({"64 at most", run_of(70, 500), 512, 64, true});
  cases.push_back({"65,507 bytes at most", run_of(64, 1'200), 64, 54, true});
  // 53 protected video packets of 1,236 bytes are 65,508: one more than a UDP send may carry.
  cases.push_back({"what one UDP send over IPv4 carries", run_of(64, 1'236), 64, 52, true});
  {
    auto l = run_of(20, 1'000);
    l[5] = datagram(400);
    cases.push_back({"a shorter one ends the batch", std::move(l), 64, 6, false});
  }
  {
    auto l = run_of(20, 1'000);
    l[5] = datagram(1'100);
    cases.push_back({"a longer one starts the next", std::move(l), 64, 5, false});
  }
  {
    auto l = run_of(20, 1'000);
    l[3] = datagram(1'000, "127.0.0.1:9001");
    cases.push_back({"another peer", std::move(l), 64, 3, false});
  }
  {
    auto l = run_of(20, 1'000);
    l[4] = datagram(1'000, "127.0.0.1:9000", 0b10);
    cases.push_back({"another ECN mark", std::move(l), 64, 4, false});
  }
  cases.push_back({"an empty first", run_of(20, 0), 64, 1, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t end = driver_batch_end(c.list, 0, c.max_segments);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(driver_batch_segmented(end, c.max_segments), c.segmented);
  }
}

}  // namespace
}  // namespace kestrovan::webrtc

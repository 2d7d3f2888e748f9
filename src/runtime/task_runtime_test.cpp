// TaskRuntime: tasks and their handles, timers on a manual clock, resolution, the UDP and TCP
// socket rules, and the reactor pool's dealing.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <dirent.h>

#include <fstream>
#include <set>

#include "runtime/reactor_pool.h"
#include "runtime/task_runtime.h"
#include "runtime/tcp_stream.h"
#include "runtime/testing/test_support.h"
#include "runtime/udp_socket.h"

namespace kestrovan::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::eventually;
using testing::finishes;

SocketAddress loopback(uint16_t port = 0) {
  return SocketAddress{*IpAddress::parse("127.0.0.1"), port};
}

SocketFd bound_socket(int type, const SocketAddress& at) {
  SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, type, 0));
  sockaddr_storage ss{};
  unsigned len = at.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

TEST(TaskRuntimeTest, AbortEndsAWaitingTaskAndLeavesAFinishedOneAlone) {
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt) -> Task {
    bool ran_past_sleep = false;
    auto sleeper = rt.runtime_spawn([](TaskRuntime& rt, bool& ran) -> Task {
      co_await rt.runtime_sleep(Duration::max());
      ran = true;
    }(rt, ran_past_sleep));
    auto quick = rt.runtime_spawn([]() -> Task { co_return; }());
    while (!quick.is_finished())
      co_await rt.runtime_yield_now();
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    quick.abort();
    while (!sleeper.is_finished())
      co_await rt.runtime_yield_now();
    EXPECT_FALSE(ran_past_sleep);
    EXPECT_TRUE(quick.is_finished());
  }(rt));
}

TEST(TaskRuntimeTest, SleepsAndIntervalsFollowTheManualClock) {
  platform::ManualClock clock;
  TaskRuntime rt(clock);
  TaskScheduler scheduler(2);
  const SteadyTime start = rt.runtime_now();
  std::vector<SteadyTime> ticks;
  std::atomic<int> phase{0};
  auto done = testing::start(
      scheduler,
      [](TaskRuntime& rt, std::vector<SteadyTime>& ticks, std::atomic<int>& phase) -> Task {
        co_await rt.runtime_sleep(30s);
        phase = 1;
        // The largest duration never completes in practice, and does not fail.
        auto never = rt.runtime_sleep(Duration::max());
        auto soon = rt.runtime_sleep(1s);
        auto r = co_await (std::move(never) || std::move(soon));
        EXPECT_EQ(r.index(), 1u);
        phase = 2;
        auto interval = rt.runtime_interval(10s);
        ticks.push_back(co_await interval->tick());  // at once
        ticks.push_back(co_await interval->tick());
      }(rt, ticks, phase));
  ASSERT_TRUE(eventually([&] { return rt.pending_timers() == 1; }));
  clock.advance(29s);
  EXPECT_EQ(phase, 0);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return phase == 1 && rt.pending_timers() == 2; }));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return phase == 2 && rt.pending_timers() == 1; }));
  clock.advance(10s);
  ASSERT_TRUE(finishes(done));
  done.get();
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0], start + 31s);
  EXPECT_EQ(ticks[1], start + 41s);
}

TEST(TaskRuntimeTest, ResolvesAddressTextsToThemselvesAndNamesThroughTheSystem) {
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt) -> Task {
    for (std::string text : {"127.0.0.1:3478", "[::1]:3478"}) {
      auto r = co_await rt.runtime_resolve_host(text);
      CO_ASSERT(r.ok());
      EXPECT_EQ(*r, std::vector<SocketAddress>{*SocketAddress::parse(text)});
    }
    auto named = co_await rt.runtime_resolve_host("localhost:3478");
    CO_ASSERT(named.ok());
    EXPECT_NE(std::find(named->begin(), named->end(), loopback(3478)), named->end());
    auto bad = co_await rt.runtime_resolve_host("no-such-host.invalid:3478");
    EXPECT_FALSE(bad.ok());
  }(rt));
}

TEST(UdpSocketLayerTest, ZeroStridesAndEmptyReceives) {
  struct Case {
    size_t length, stride, want;
  } cases[] = {{0, 0, 1}, {1200, 0, 1200}, {1200, 400, 400}};
  for (const Case& c : cases) {
    ReceiveInfo r[1];
    r[0].length = c.length;
    r[0].stride = c.stride;
    EXPECT_EQ(finish_receive(r, 1), 1u);
    EXPECT_EQ(r[0].stride, c.want) << c.length << "/" << c.stride;
  }
  ReceiveInfo none[1];
  EXPECT_EQ(finish_receive(none, 0), std::nullopt);  // waits for the next readiness
}

TEST(UdpSocketLayerTest, AdoptionFailureClosesTheSocket) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt, int fd) -> Task {
    auto r = rt.runtime_bind_udp(SocketFd(fd));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::errc::not_a_socket);
    co_return;
  }(rt, p[0]));
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed by the runtime
}

TEST(UdpSocketLayerTest, LoopbackDatagramsCarryTheirEcnMarkAndDestination) {
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt) -> Task {
    auto a = rt.runtime_bind_udp(bound_socket(SOCK_DGRAM, loopback()));
    auto b = rt.runtime_bind_udp(bound_socket(SOCK_DGRAM, loopback()));
    CO_ASSERT(a.ok() && b.ok());
    auto to = *(*b)->local_addr();
    EXPECT_EQ((*b)->gro_segments(), 64u);
    // An empty buffer is a datagram with no payload.
    EXPECT_TRUE((co_await (*a)->send_to({}, to)).ok());
    std::vector<std::byte> buf(2000);
    auto got = co_await (*b)->recv_from(buf);
    CO_ASSERT(got.ok());
    EXPECT_EQ(got->first, 0u);
    EXPECT_EQ(got->second, *(*a)->local_addr());

    Bytes payload(300, std::byte{7});
    OutgoingDatagram d;
    d.destination = to;
    d.ecn = EcnCodepoint::Ect0;
    d.contents = payload;
    EXPECT_TRUE((co_await (*a)->poll_send(d)).ok());
    MutableByteSpan bufs[] = {buf};
    ReceiveInfo recs[1];
    auto n = co_await (*b)->poll_recv(bufs, recs);
    CO_ASSERT(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(recs[0].length, 300u);
    EXPECT_EQ(recs[0].stride, 300u);
    EXPECT_EQ(recs[0].ecn, EcnCodepoint::Ect0);
    EXPECT_EQ(recs[0].destination, loopback().ip);
  }(rt));
}

TEST(TcpStreamTest, WriteAllLoopRules) {
  TaskRuntime rt;
  rt.runtime_block_on([]() -> Task {
    auto never_writable = []() -> Future<std::error_code> { co_return std::error_code{}; };
    int calls = 0;
    auto counting = [&](ByteSpan) -> IoResult<size_t> {
      ++calls;
      return size_t{0};
    };
    // An empty buffer succeeds without touching the stream.
    EXPECT_TRUE((co_await write_all_loop({}, counting, never_writable)).ok());
    EXPECT_EQ(calls, 0);
    // A stream that takes nothing fails with the layer's own text.
    Bytes data(10, std::byte{1});
    auto zero = co_await write_all_loop(data, counting, never_writable);
    CO_ASSERT(!(zero.ok()));
    EXPECT_EQ(zero.error().message(), "failed to write any bytes");
    // Partial writes and would-block both go on until everything is written.
    size_t written = 0;
    int step = 0;
    auto partial = [&](ByteSpan rest) -> IoResult<size_t> {
      if (++step % 2 == 0)
        return Err{std::make_error_code(std::errc::operation_would_block)};
      size_t n = std::min<size_t>(3, rest.size());
      written += n;
      return n;
    };
    EXPECT_TRUE((co_await write_all_loop(data, partial, never_writable)).ok());
    EXPECT_EQ(written, 10u);
  }());
}

TEST(TcpStreamTest, ConnectAcceptReadWriteAndEndOfStream) {
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt) -> Task {
    SocketFd fd = bound_socket(SOCK_STREAM, loopback());
    CO_ASSERT(::listen(fd.get(), 4) == 0);
    auto listener = rt.runtime_bind_tcp(std::move(fd));
    CO_ASSERT(listener.ok());
    auto at = *(*listener)->local_addr();
    auto accepting = (*listener)->accept();
    auto client = co_await rt.runtime_connect_tcp(at);
    CO_ASSERT(client.ok());
    auto accepted = co_await std::move(accepting);
    CO_ASSERT(accepted.ok());
    auto server = accepted->first;
    EXPECT_EQ(accepted->second, *(*client)->local_addr());
    EXPECT_EQ(*server->local_addr(), at);
    CO_ASSERT((co_await (*client)->write_all(as_bytes("hello"))).ok());
    std::vector<std::byte> buf(16);
    size_t got = 0;
    while (got < 5) {
      auto n = co_await server->read(std::span(buf).subspan(got));
      CO_ASSERT(n.ok());
      got += *n;
    }
    EXPECT_EQ(as_text(std::span(buf).first(5)), "hello");
    client->reset();  // the peer closes its side
    auto eof = co_await server->read(buf);
    CO_ASSERT(eof.ok());
    EXPECT_EQ(*eof, 0u);
    // A refused connection completes with the refusal.
    auto refused = co_await rt.runtime_connect_tcp(at);
    listener->reset();
    refused = co_await rt.runtime_connect_tcp(at);
    CO_ASSERT(!(refused.ok()));
    EXPECT_EQ(refused.error(), std::errc::connection_refused);
  }(rt));
}

TEST(ReactorPoolTest, SlotCountsAndRoundRobinDealing) {
  EXPECT_EQ(ReactorPool(0, {}).size(), 1u);
  EXPECT_EQ(ReactorPool(5000, {}).size(), 1024u);
  std::vector<size_t> started;
  ReactorPool pool(3, [&](size_t i) -> std::optional<ReactorHandle> {
    started.push_back(i);
    return std::nullopt;
  });
  std::vector<size_t> dealt;
  for (int k = 0; k < 7; ++k) {
    size_t i = 0;
    pool.deal(&i);
    dealt.push_back(i);
  }
  EXPECT_EQ(dealt, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
  // Each slot starts once, at the first deal that reaches it; a failed start is not retried.
  EXPECT_EQ(started, (std::vector<size_t>{0, 1, 2}));
}

TEST(ReactorPoolTest, ConcurrentFirstDealsStartOneThread) {
  std::atomic<int> starts{0};
  ReactorPool pool(1, [&](size_t) -> std::optional<ReactorHandle> {
    ++starts;
    std::this_thread::sleep_for(20ms);
    return std::nullopt;
  });
  std::thread a([&] { pool.deal(); });
  std::thread b([&] { pool.deal(); });
  a.join();
  b.join();
  EXPECT_EQ(starts, 1);
}

std::string current_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A slot without a thread runs its tasks on the caller's runtime; abort works the same there and
// on a reactor thread.
TEST(ReactorPoolTest, ASlotWithoutAThreadRunsItsTasksOnTheCallersRuntime) {
  ReactorPool pool(2, [](size_t i) -> std::optional<ReactorHandle> {
    if (i == 0)
      return std::nullopt;  // as if the thread could not be started
    return spawn_reactor_thread(i);
  });
  TaskRuntime rt;
  std::mutex mutex;
  std::vector<std::string> where;
  std::vector<TaskHandle> sleepers;
  rt.runtime_block_on([](ReactorPool& pool, TaskRuntime& rt, std::mutex& mutex,
                         std::vector<std::string>& where,
                         std::vector<TaskHandle>& sleepers) -> Task {
    const std::string caller = current_thread_name();
    for (int k = 0; k < 2; ++k)
      sleepers.push_back(pool.spawn(
          [](TaskRuntime& rt, std::mutex& mutex, std::vector<std::string>& where) -> Task {
            {
              std::lock_guard lock(mutex);
              where.push_back(current_thread_name());
            }
            co_await rt.runtime_sleep(Duration::max());
          }(rt, mutex, where)));
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (where.size() == 2)
          break;
      }
      co_await rt.runtime_yield_now();
    }
    {
      // Not held across the waits below: the task may resume on the runtime's other thread.
      std::lock_guard lock(mutex);
      EXPECT_TRUE(where[0] == "webrtc-rx1" || where[1] == "webrtc-rx1");
      EXPECT_TRUE(where[0] != "webrtc-rx1" || where[1] != "webrtc-rx1");
      for (const auto& w : where)
        EXPECT_TRUE(w == "webrtc-rx1" || !w.starts_with("webrtc-rx")) << w << " caller " << caller;
    }
    for (auto& h : sleepers)
      h.abort();
    for (auto& h : sleepers)
      while (!h.is_finished())
        co_await rt.runtime_yield_now();
  }(pool, rt, mutex, where, sleepers));
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name))
      names.insert(name);
  }
  ::closedir(d);
  return names;
}

// The process's own pool: named threads, tasks that run on them, and abort as anywhere else.
TEST(ReactorPoolTest, PinnedTasksRunOnNamedReactorThreads) {
  TaskRuntime rt;
  std::atomic<int> ran{0};
  std::vector<TaskHandle> handles;
  rt.runtime_block_on(
      [](TaskRuntime& rt, std::atomic<int>& ran, std::vector<TaskHandle>& handles) -> Task {
        for (int k = 0; k < 3; ++k)
          handles.push_back(rt.runtime_spawn_pinned(3, [](std::atomic<int>& ran) -> Task {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            if (std::string(name).starts_with("webrtc-rx"))
              ++ran;
            co_return;
          }(ran)));
        handles.push_back(rt.runtime_spawn_pinned(
            7, [](TaskRuntime& rt) -> Task { co_await rt.runtime_sleep(Duration::max()); }(rt)));
        co_return;
      }(rt, ran, handles));
  ASSERT_TRUE(eventually([&] { return ran == 3; }));
  auto names = thread_names();
  for (const char* n : {"webrtc-rx0", "webrtc-rx1", "webrtc-rx2"})
    EXPECT_TRUE(names.count(n)) << n;
  EXPECT_FALSE(names.count("webrtc-rx3"));  // the later count 7 was ignored
  EXPECT_FALSE(handles[3].is_finished());
  handles[3].abort();
  EXPECT_TRUE(eventually([&] { return handles[3].is_finished(); }));
}

}  // namespace
}  // namespace kestrovan::runtime

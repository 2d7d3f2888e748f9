// The agent on real loopback UDP sockets: two of our agents in both roles and after a role
// conflict, and our agent against an independent implementation (aioice, Debian python3-aioice)
// in both roles. Real time, bounded to a few seconds.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ice/agent.h"
#include "ice/testing/ice_test_util.h"

extern char** environ;

namespace kestrovan::ice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One agent with one host candidate on a UDP socket bound to 127.0.0.1.
class UdpAgent {
 public:
  explicit UdpAgent(bool controlling) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss;
    unsigned len = SocketAddress{*IpAddress::parse("127.0.0.1"), 0}.to_sockaddr(ss);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    socklen_t sl = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl);
    local_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    agent =
        std::move(ice_agent_new(Clock::now(), {.is_controlling = controlling}, nullptr)).value();
    (void)ice_add_local_candidate(*agent, Clock::now(), testing::host("127.0.0.1", local_.port));
  }
  ~UdpAgent() { ::close(fd_); }
  int fd() const { return fd_; }
  const Candidate& candidate() const { return agent->local_candidates.at(0); }

  // Sends what is queued, waits up to `max_wait` for a datagram, runs the timer.
  void pump(std::chrono::milliseconds max_wait) {
    flush();
    auto wait = max_wait;
    if (auto t = ice_agent_poll_timeout(*agent)) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now());
      wait = std::clamp(until, 0ms, max_wait);
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      Bytes buf(2048);
      sockaddr_storage ss;
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        auto from = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        (void)ice_agent_handle_inbound(*agent,
                                       {Clock::now(), local_, from, IceTransport::Udp, buf});
      }
    }
    if (auto t = ice_agent_poll_timeout(*agent); t && *t <= Clock::now())
      ice_agent_handle_timeout(*agent, Clock::now());
    flush();
    while (ice_agent_poll_event(*agent)) {
    }
  }
  bool connected() const {
    return agent->connection_state == IceConnectionState::Connected && agent->selected;
  }
  SocketAddress selected_remote() const {
    return agent->remote_candidates[agent->pairs[*agent->selected].remote].resolved_addr;
  }

  std::unique_ptr<IceAgent> agent;

 private:
  void flush() {
    while (auto d = ice_agent_poll_datagram(*agent)) {
      sockaddr_storage ss;
      unsigned len = d->peer_addr.to_sockaddr(ss);
      ::sendto(fd_, d->payload.data(), d->payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
  }
  int fd_ = -1;
  SocketAddress local_;
};

TEST(IceUdp, TwoAgentsConnectOverLoopbackInBothRolesAndAfterARoleConflict) {
  struct Case {
    bool a_controlling;
    bool b_controlling;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a_controlling << c.b_controlling);
    UdpAgent a(c.a_controlling), b(c.b_controlling);
    (void)ice_add_remote_candidate(*a.agent, Clock::now(), b.candidate());
    (void)ice_add_remote_candidate(*b.agent, Clock::now(), a.candidate());
    ASSERT_TRUE(ice_agent_start(*a.agent, Clock::now(), c.a_controlling, b.agent->ufrag_pwd.ufrag,
                                b.agent->ufrag_pwd.pwd)
                    .ok());
    ASSERT_TRUE(ice_agent_start(*b.agent, Clock::now(), c.b_controlling, a.agent->ufrag_pwd.ufrag,
                                a.agent->ufrag_pwd.pwd)
                    .ok());
    auto end = Clock::now() + 5s;
    while (!(a.connected() && b.connected()) && Clock::now() < end) {
      a.pump(5ms);
      b.pump(5ms);
    }
    ASSERT_TRUE(a.connected() && b.connected());
    EXPECT_NE(a.agent->is_controlling, b.agent->is_controlling);
    EXPECT_EQ(a.selected_remote(), b.candidate().resolved_addr);
    EXPECT_EQ(b.selected_remote(), a.candidate().resolved_addr);
  }
}

// aioice in a child process, spoken to over pipes.
class AioicePeer {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  explicit AioicePeer(bool controlling) {
    std::string script = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/aioice_peer.py";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {kPython, script.c_str(), controlling ? "controlling" : "controlled",
                          nullptr};
    if (posix_spawn(&pid_, kPython, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ::fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~AioicePeer() {
    if (to_ >= 0)
      ::close(to_);
    if (from_ >= 0)
      ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        ::usleep(20000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  int fd() const { return from_; }
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // A complete line read so far, if any.
  std::optional<std::string> line() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(from_, buf, sizeof buf)) > 0)
      pending_.append(buf, static_cast<size_t>(n));
    auto nl = pending_.find('\n');
    if (nl == std::string::npos)
      return std::nullopt;
    std::string l = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return l;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

TEST(IceUdp, ConnectsWithAnIndependentAgentInBothRoles) {
  if (::access(AioicePeer::kPython, X_OK) != 0 ||
      !std::filesystem::exists("/usr/lib/python3/dist-packages/aioice"))
    GTEST_SKIP() << "python3-aioice is not installed";
  for (bool we_control : {true, false}) {
    SCOPED_TRACE(we_control ? "we control" : "aioice controls");
    AioicePeer peer(!we_control);
    ASSERT_TRUE(peer.started());
    UdpAgent ours(we_control);
    std::string ufrag, pwd, selected;
    bool their_end = false, started = false;
    auto end = Clock::now() + 15s;
    while (Clock::now() < end && (!ours.connected() || selected.empty())) {
      while (auto l = peer.line()) {
        if (l->starts_with("ufrag "))
          ufrag = l->substr(6);
        else if (l->starts_with("pwd "))
          pwd = l->substr(4);
        else if (l->starts_with("cand ")) {
          auto c = unmarshal_candidate(l->substr(5));
          ASSERT_TRUE(c.ok()) << *l << ": " << c.error().text;
          (void)ice_add_remote_candidate(*ours.agent, Clock::now(), *c);
        } else if (*l == "end") {
          their_end = true;
        } else if (l->starts_with("selected ")) {
          selected = l->substr(9);
        } else {
          FAIL() << "aioice: " << *l;
        }
      }
      if (their_end && !started) {
        started = true;
        peer.send("ufrag " + ours.agent->ufrag_pwd.ufrag);
        peer.send("pwd " + ours.agent->ufrag_pwd.pwd);
        peer.send("cand " + marshal_candidate(ours.candidate()));
        peer.send("end");
        ASSERT_TRUE(ice_agent_start(*ours.agent, Clock::now(), we_control, ufrag, pwd).ok());
      }
      ours.pump(5ms);
    }
    ASSERT_TRUE(ours.connected()) << "our agent did not connect";
    ASSERT_FALSE(selected.empty()) << "aioice did not connect";
    // aioice's "local remote" is our "remote local".
    std::string expected =
        ours.selected_remote().to_string() + " " + ours.candidate().resolved_addr.to_string();
    EXPECT_EQ(selected, expected);
    EXPECT_EQ(ours.agent->is_controlling, we_control);
    peer.send("quit");
  }
}

}  // namespace
}  // namespace kestrovan::ice

// Test support for the tests that meet a real browser: the Chromium peer driver of tests/peers/
// (commands in, events out, as JSON lines), a network namespace of the test's own for it to run in,
// and a plain UDP socket that moves datagrams between a core and the network on the real clock
// (the stand-in for the driver layer in tests below it).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "webrtc/transport/transport_types.h"

namespace kestrovan::webrtc::testing {

inline std::string source_dir() {
  const char* root = std::getenv("KESTROVAN_SOURCE_DIR");
  return root ? root : KESTROVAN_SOURCE_DIR;
}

// Chromium, node with the driver's playwright-core, and unshare for the namespace.
inline bool chromium_peer_available() {
  return std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(source_dir() + "/tools/test-peers/node_modules/playwright-core") &&
         std::system("node --version >/dev/null 2>&1 && unshare --version >/dev/null 2>&1") == 0;
}

// One browser test at a time on this machine: two headless Chromiums decoding beside each other
// on a two-processor machine starve each other's decoders, and the tests judge smooth pictures.
// The turn is held until the process ends; the test's own children (its rerun in a namespace)
// see that it is held and go on.
inline void take_chromium_turn() {
  if (std::getenv("KESTROVAN_CHROMIUM_TURN"))
    return;
  const auto path = std::filesystem::temp_directory_path() / "kestrovan-chromium-turn.lock";
  static const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Many browser tests waiting at once (a wide `ctest -j`) would each wait for all the others;
  // after four minutes a test goes on beside the one that has the turn rather than near its
  // time-out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 &&
         std::chrono::steady_clock::now() < give_up)
    ::usleep(100'000);
  ::setenv("KESTROVAN_CHROMIUM_TURN", "1", 1);
}

// Skips the test when the peer is missing, and fails it instead when CI is set; then waits for
// the machine's browser turn.
#define KESTROVAN_REQUIRE_CHROMIUM_PEER()                                                  \
  do {                                                                                     \
    if (!::kestrovan::webrtc::testing::chromium_peer_available()) {                        \
      if (std::getenv("CI"))                                                               \
        FAIL() << "chromium or playwright-core missing: run tools/install-test-peers";     \
      GTEST_SKIP() << "chromium or playwright-core missing: run tools/install-test-peers"; \
    }                                                                                      \
    ::kestrovan::webrtc::testing::take_chromium_turn();                                    \
  } while (false)

// Runs the current test again in a new user and network namespace with only loopback, up, and
// gives its exit status; inside that namespace it gives none and the test goes on. So:
//   if (auto status = rerun_in_network_namespace()) { EXPECT_EQ(*status, 0); return; }
inline std::optional<int> rerun_in_network_namespace() {
  if (std::getenv("KESTROVAN_TEST_NETNS"))
    return std::nullopt;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "unshare -rn sh -c 'ip link set lo up && exec env KESTROVAN_TEST_NETNS=1 \"$0\" "
      "--gtest_filter=\"$1\"' '" +
      self + "' '" + filter + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One run of tests/peers/chromium_peer.mjs with pipes to its standard input and output; its
// standard error goes to a file that stderr_text() reads. The driver says "ready" once the
// browser runs (within a minute) and ends at the latest `timeout_seconds` after that.
class ChromiumPeer {
 public:
  // `launcher`: words put before `node` (e.g. "nsenter -t PID -n" to run it in another network
  // namespace).
  explicit ChromiumPeer(int timeout_seconds = 30, std::vector<std::string> launcher = {}) {
    stderr_path_ = std::filesystem::temp_directory_path() /
                   ("kestrovan-chromium-peer-" + std::to_string(::getpid()) + ".log");
    // The command line is made before the fork: the child only execs.
    std::vector<std::string> words = std::move(launcher);
    for (std::string w : {std::string("node"), source_dir() + "/tests/peers/chromium_peer.mjs",
                          std::string("--timeout"), std::to_string(timeout_seconds)})
      words.push_back(std::move(w));
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0)
        ::dup2(err, 2);
      for (int fd : {in[0], in[1], out[0], out[1]})
        ::close(fd);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_peer_ = in[1];
    from_peer_ = out[0];
    ::fcntl(from_peer_, F_SETFL, ::fcntl(from_peer_, F_GETFL) | O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
  }

  ~ChromiumPeer() {
    if (to_peer_ >= 0)
      ::close(to_peer_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        ::usleep(50'000);
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_peer_ >= 0)
      ::close(from_peer_);
    std::filesystem::remove(stderr_path_);
  }

  ChromiumPeer(const ChromiumPeer&) = delete;
  ChromiumPeer& operator=(const ChromiumPeer&) = delete;

  bool started() const { return pid_ > 0; }
  int event_fd() const { return from_peer_; }

  void send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(to_peer_, line.data() + done, line.size() - done);
      if (n <= 0)
        return;
      done += static_cast<size_t>(n);
    }
  }

  // An event already read, or one that arrives within `wait`; none on a time-out or at the end.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto e = take_line())
        return e;
      if (eof_)
        return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{from_peer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0)
        read_available();
    }
  }

  // Reads what the driver wrote so far without waiting.
  void read_available() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(from_peer_, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0)
        eof_ = true;
      return;
    }
  }

  std::optional<nlohmann::json> take_line() {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end == std::string::npos)
        return std::nullopt;
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object())
        return j;
      ADD_FAILURE() << "the Chromium driver printed: " << line;
    }
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  bool eof_ = false;
  std::string pending_;
  std::filesystem::path stderr_path_;
};

// A non-blocking UDP socket on 127.0.0.1 that carries a core's datagrams.
class UdpPump {
 public:
  UdpPump() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no UDP socket on 127.0.0.1";
    local_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a));
  }
  ~UdpPump() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  UdpPump(const UdpPump&) = delete;
  UdpPump& operator=(const UdpPump&) = delete;

  int fd() const { return fd_; }
  const SocketAddress& local_addr() const { return local_; }

  void send(const TaggedDatagram& d) {
    sockaddr_storage to{};
    unsigned len = d.peer_addr.to_sockaddr(to);
    (void)::sendto(fd_, d.payload.data(), d.payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   len);
  }

  std::optional<TaggedDatagram> receive(SteadyTime now) {
    std::byte buffer[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
      return std::nullopt;
    auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
    if (!peer)
      return std::nullopt;
    return TaggedDatagram{
        now, local_, *peer, TransportProtocol::Udp, std::nullopt, Bytes(buffer, buffer + n)};
  }

 private:
  int fd_ = -1;
  SocketAddress local_;
};

}  // namespace kestrovan::webrtc::testing

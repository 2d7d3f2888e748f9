// Helpers of the bridge's tests: a log sink that keeps fields, a scripted TCP "TURN server" on
// loopback, a listener whose connects hang, and a blocking UDP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "base/socket_address.h"

namespace kestrovan::session::testing {

using kestrovan::IpAddress;
using kestrovan::SocketAddress;

struct LoggedLine {
  log::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Keeps every record of the targets that start with `prefix`, with its fields.
class FieldLogCapture final : public log::Sink {
 public:
  explicit FieldLogCapture(std::string prefix) : prefix_(std::move(prefix)) {
    previous_ = log::replace_sink_for_testing(this);
  }
  ~FieldLogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view target) const override {
    return target.starts_with(prefix_);
  }
  void write(const log::Record& r) override {
    LoggedLine line{r.level, std::string(r.message), {}};
    for (const auto& f : r.fields)
      line.fields[std::string(f.name)] = f.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines whose message is `message`.
  std::vector<LoggedLine> with(std::string_view message) const {
    std::vector<LoggedLine> out;
    for (auto& l : lines())
      if (l.message == message)
        out.push_back(l);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      out.push_back(l.message);
    return out;
  }

 private:
  std::string prefix_;
  log::Sink* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;  // guarded by mutex_
};

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline int tcp_listener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

inline uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->port;
}

// A TCP server on loopback that keeps what each connection sent and sends what the test says to
// the newest connection. One thread; connections are served in turn.
class ScriptedTcpServer {
 public:
  ScriptedTcpServer() : listener_(tcp_listener(8)), port_(local_port(listener_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedTcpServer() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : connections_)
      ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  size_t accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // What connection `i` sent so far.
  Bytes received(size_t i) const {
    std::lock_guard lock(mutex_);
    return i < received_.size() ? received_[i] : Bytes{};
  }
  bool ended(size_t i) const {
    std::lock_guard lock(mutex_);
    return i < ended_.size() && ended_[i];
  }
  void send(ByteSpan bytes) {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(connections_.empty());
    ::send(connections_.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Closes the newest connection.
  void close_newest() {
    std::lock_guard lock(mutex_);
    ::shutdown(connections_.back(), SHUT_RDWR);
  }

 private:
  void serve() {
    std::byte buf[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < connections_.size(); ++i)
          fds.push_back({ended_[i] ? -1 : connections_[i], POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
        received_.emplace_back();
        ended_.push_back(false);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !fds[i].revents)
          continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        std::lock_guard lock(mutex_);
        if (n <= 0)
          ended_[i - 1] = true;
        else
          received_[i - 1].insert(received_[i - 1].end(), buf, buf + n);
      }
    }
  }

  int listener_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<int> connections_;  // guarded by mutex_
  std::vector<Bytes> received_;   // guarded by mutex_
  std::vector<bool> ended_;       // guarded by mutex_
  std::thread thread_;
};

// A loopback listener whose accept queue is full: connects to it hang until they time out.
class HangingListener {
 public:
  HangingListener() : listener_(tcp_listener(0)), port_(local_port(listener_)) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~HangingListener() {
    ::close(filler_);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_;
  int filler_;
};

// A TCP port nobody listens on.
inline uint16_t closed_tcp_port() {
  int fd = tcp_listener(1);
  const uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

// A blocking UDP socket on `ip`, port 0.
class UdpClient {
 public:
  explicit UdpClient(const IpAddress& ip = *IpAddress::parse("127.0.0.1")) {
    fd_ = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const unsigned len = SocketAddress{ip, 0}.to_sockaddr(ss);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void send(const SocketAddress& to, ByteSpan data) const {
    sockaddr_storage ss{};
    const unsigned len = to.to_sockaddr(ss);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  int fd() const { return fd_; }
  SocketAddress address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  // The next datagram within `limit`, or none.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
      return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0)
      return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

}  // namespace kestrovan::session::testing

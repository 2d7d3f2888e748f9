// Helpers shared by the tests of this folder, and by the tests of the network paths above it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/check.h"
#include "base/socket_address.h"

namespace kestrovan::rtc::testing {

// "00 01 a4" -> bytes; white space is ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)))
      continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::byte>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// A UDP socket bound to a free loopback port.
struct LoopbackUdpSocket {
  LoopbackUdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackUdpSocket() { close(fd); }
  LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
  LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;
  // From now on sends go to, and only datagrams from, loopback port `peer`.
  void connect_to(uint16_t peer) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer);
    CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  }
  int fd;
  uint16_t port;
};

// What `command` (run by the shell) writes to its standard output; empty when it cannot start.
inline std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// A UDP socket on 127.0.0.1 served by a thread of its own until it is destroyed: every datagram
// goes, with its sender, to the handler, which may answer through send().
class LoopbackUdpServer {
 public:
  using Handler =
      std::function<void(LoopbackUdpServer& self, ByteSpan datagram, const SocketAddress& from)>;
  explicit LoopbackUdpServer(Handler on_datagram = {}) : on_datagram_(std::move(on_datagram)) {
    address_ = SocketAddress{*IpAddress::parse("127.0.0.1"), socket_.port};
    if (on_datagram_)
      thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackUdpServer() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  LoopbackUdpServer(const LoopbackUdpServer&) = delete;
  LoopbackUdpServer& operator=(const LoopbackUdpServer&) = delete;

  const SocketAddress& address() const { return address_; }
  void send(const SocketAddress& to, ByteSpan data) const {
    sockaddr_storage ss{};
    const unsigned len = to.to_sockaddr(ss);
    ::sendto(socket_.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

 private:
  void serve() {
    std::vector<std::byte> buf(65536);
    while (!stop_) {
      pollfd p{socket_.fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0)
        continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(socket_.fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0)
        continue;
      if (auto sender = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from)))
        on_datagram_(*this, ByteSpan(buf.data(), static_cast<size_t>(n)), *sender);
    }
  }

  LoopbackUdpSocket socket_;
  SocketAddress address_;
  Handler on_datagram_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrovan::rtc::testing

// Test harness: one coturn process (Debian's turnserver) on loopback with a throw-away
// configuration, a user "alice" / "secret-pass" in realm "kestrovan.test", UDP only; or, with a
// static auth secret, the REST API's time-limited names ("expiry:user", the password the base64
// HMAC-SHA1 of the name under the secret). Shared by the tests that meet a real STUN or TURN
// server; they skip when turnserver is not installed.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/socket_address.h"

extern char** environ;

namespace kestrovan::rtc::testing {

inline constexpr const char* kTurnServer = "/usr/bin/turnserver";

// A UDP (or TCP) port that was free a moment ago on `ip`.
inline uint16_t free_udp_port(const IpAddress& ip, int type = SOCK_DGRAM) {
  int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, type, 0);
  sockaddr_storage ss{};
  unsigned len = SocketAddress{ip, 0}.to_sockaddr(ss);
  uint16_t port = 0;
  socklen_t sl = sizeof ss;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
    port = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->port;
  if (fd >= 0)
    ::close(fd);
  return port;
}

struct CoturnOptions {
  // Empty: the long-term user alice. Else use-auth-secret with this static secret.
  std::string static_auth_secret;
  // Clients over TCP only (no UDP listener) on port(), and, with a certificate and its key, TLS
  // on tls_port().
  bool streams_only = false;
  std::string cert_file;
  std::string key_file;
  // With streams_only: UDP clients on port() as well.
  bool udp_too = false;
  // The address its relays get instead of 127.0.0.1 and ::1 (one that a peer in another network
  // namespace can reach).
  std::string relay_ip;
};

class Coturn {
 public:
  explicit Coturn(CoturnOptions options = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrovan-coturn-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    const auto loopback = *IpAddress::parse("127.0.0.1");
    port_ = options.streams_only ? free_udp_port(loopback, SOCK_STREAM) : free_udp_port(loopback);
    std::ofstream conf(dir_ / "turnserver.conf");
    conf << "listening-port=" << port_ << "\n"
         << "listening-ip=127.0.0.1\nlistening-ip=::1\n"
         << (options.relay_ip.empty() ? std::string("relay-ip=127.0.0.1\nrelay-ip=::1\n")
                                      : "relay-ip=" + options.relay_ip + "\n")
         << "min-port=40000\nmax-port=40999\n"
         << (options.static_auth_secret.empty()
                 ? std::string("lt-cred-mech\nuser=alice:secret-pass\n")
                 : "use-auth-secret\nstatic-auth-secret=" + options.static_auth_secret + "\n")
         << "realm=kestrovan.test\n"
         << "allow-loopback-peers\nno-dtls\nno-cli\nno-multicast-peers\n"
         << (options.streams_only ? (options.udp_too ? "" : "no-udp\n") : "no-tcp\n");
    if (options.streams_only && !options.cert_file.empty()) {
      tls_port_ = free_udp_port(loopback, SOCK_STREAM);
      conf << "tls-listening-port=" << tls_port_ << "\ncert=" << options.cert_file
           << "\npkey=" << options.key_file << "\n";
    } else {
      conf << "no-tls\n";
    }
    conf << "userdb=" << (dir_ / "turndb").string() << "\n"
         << "pidfile=" << (dir_ / "turn.pid").string() << "\n"
         << "log-file=" << (dir_ / "turn.log").string() << "\nsimple-log\nverbose\n";
    conf.close();
    std::string conf_path = (dir_ / "turnserver.conf").string();
    const char* argv[] = {kTurnServer, "-c", conf_path.c_str(), nullptr};
    if (posix_spawn(&pid_, kTurnServer, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  static bool installed() { return ::access(kTurnServer, X_OK) == 0; }
  bool started() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  SocketAddress address(std::string_view ip) const {
    return SocketAddress{*IpAddress::parse(ip), port_};
  }
  // Its log so far (sessions, requests and their answers), for a failing test to show.
  std::string log_text() const {
    std::ifstream in(dir_ / "turn.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestrovan::rtc::testing

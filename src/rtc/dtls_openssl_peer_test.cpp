// DTLS-SRTP against the real OpenSSL command-line peers, `openssl s_server` and `openssl s_client`,
// over loopback UDP: the handshake completes, both sides export the same SRTP keying material,
// and a certificate that does not match the remote fingerprint is refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rtc/dtls_transport.h"
#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr auto kLimit = 5s;  // generous on a loaded machine; a healthy run takes milliseconds

// A child process with its standard input held open and its output collected.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    CHECK(pipe(in) == 0 && pipe(out) == 0);
    pid_ = fork();
    CHECK(pid_ >= 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    close(stdin_);
    close(stdout_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Reads what the child has written so far, waiting at most `wait`.
  void pump(std::chrono::milliseconds wait) {
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return;
    char buf[4096];
    while (true) {
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0)
        break;
      output_.append(buf, static_cast<size_t>(n));
    }
  }
  bool wait_for(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until)
        return false;
      pump(20ms);
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string output_;
};

using UdpSocket = testing::LoopbackUdpSocket;

uint16_t free_udp_port() {
  return UdpSocket().port;
}

// Drives `t` over `sock` on the real clock until `done` or the limit. A server socket that is not
// connected yet is connected to the first sender.
void drive(DtlsTransport& t,
           UdpSocket& sock,
           bool connected,
           Child& child,
           const std::function<bool()>& done) {
  platform::RealClock clock;
  auto until = clock.steady_now() + kLimit;
  while (!done() && clock.steady_now() < until) {
    while (auto d = t.poll_datagram())
      send(sock.fd, d->data(), d->size(), 0);
    pollfd p{sock.fd, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      Bytes buf(65536);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        if (!connected) {
          sock.connect_to(ntohs(from.sin_port));
          connected = true;
        }
        buf.resize(static_cast<size_t>(n));
        t.handle_datagram(buf, clock.steady_now());
      }
    }
    t.handle_timeout(clock.steady_now());
    child.pump(0ms);
  }
  while (auto d = t.poll_datagram())
    send(sock.fd, d->data(), d->size(), 0);
}

std::string hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto x : b) {
    out.push_back(kHex[static_cast<uint8_t>(x) >> 4]);
    out.push_back(kHex[static_cast<uint8_t>(x) & 15]);
  }
  return out;
}

std::string keying_line(const SrtpKeyingMaterial& m) {
  return "Keying material: " + hex(m.client_write_key) + hex(m.server_write_key) +
         hex(m.client_write_salt) + hex(m.server_write_salt);
}

class DtlsOpensslPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kOpenssl, X_OK) != 0)
      GTEST_SKIP() << "no " << kOpenssl;
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrovan-dtls-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd = std::string(kOpenssl) +
                      " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=peer -days 1 -keyout " +
                      key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The peer's fingerprint as OpenSSL itself prints it: "sha256 Fingerprint=AB:CD:...".
    std::string fp_file = (dir_ / "fp.txt").string();
    cmd =
        std::string(kOpenssl) + " x509 -noout -fingerprint -sha256 -in " + cert_ + " > " + fp_file;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string line;
    std::getline(std::ifstream(fp_file), line);
    auto fp = DtlsFingerprint::parse("sha-256 " + line.substr(line.find('=') + 1));
    ASSERT_TRUE(fp.ok()) << line;
    peer_fingerprint_ = *fp;
    ours_ = DtlsCertificate::generate(platform::RealClock().system_now());
  }
  void TearDown() override {
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> peer_args(const char* tool, std::vector<std::string> more) {
    std::vector<std::string> args = {kOpenssl,
                                     tool,
                                     "-dtls1_2",
                                     "-cert",
                                     cert_,
                                     "-key",
                                     key_,
                                     "-use_srtp",
                                     "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80",
                                     "-keymatexport",
                                     "EXTRACTOR-dtls_srtp",
                                     "-keymatexportlen",
                                     "56"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::filesystem::path dir_;
  std::string cert_, key_;
  DtlsFingerprint peer_fingerprint_;
  std::shared_ptr<const DtlsCertificate> ours_;
};

TEST_F(DtlsOpensslPeer, ClientAgainstServerExportsTheSameKeys) {
  uint16_t port = free_udp_port();
  Child server(
      peer_args("s_server", {"-accept", "127.0.0.1:" + std::to_string(port), "-verify", "1"}));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.output();
  DtlsTransport client({.role = DtlsRole::Client, .certificate = ours_});
  client.set_remote_fingerprints({peer_fingerprint_});
  UdpSocket sock;
  sock.connect_to(port);
  client.start(platform::RealClock().steady_now());
  drive(client, sock, true, server, [&] { return client.state() != DtlsState::Connecting; });
  ASSERT_EQ(client.state(), DtlsState::Connected) << client.failure_reason();
  EXPECT_EQ(client.srtp_profile(), SrtpProfile::AeadAes128Gcm);
  auto material = client.srtp_keying_material();
  ASSERT_TRUE(material);
  EXPECT_TRUE(server.wait_for(keying_line(*material))) << server.output();
}

TEST_F(DtlsOpensslPeer, ServerAgainstClientExportsTheSameKeys) {
  UdpSocket sock;
  DtlsTransport server({.role = DtlsRole::Server, .certificate = ours_});
  server.set_remote_fingerprints({peer_fingerprint_});
  server.start(platform::RealClock().steady_now());
  Child client(peer_args("s_client", {"-connect", "127.0.0.1:" + std::to_string(sock.port)}));
  drive(server, sock, false, client, [&] {
    return server.state() != DtlsState::Connecting && server.state() != DtlsState::New;
  });
  ASSERT_EQ(server.state(), DtlsState::Connected) << server.failure_reason();
  auto material = server.srtp_keying_material();
  ASSERT_TRUE(material);
  EXPECT_TRUE(client.wait_for(keying_line(*material))) << client.output();
  ASSERT_FALSE(server.remote_certificates().empty());
  EXPECT_EQ(DtlsFingerprint::of_certificate(server.remote_certificates()[0],
                                            FingerprintAlgorithm::Sha256),
            peer_fingerprint_);
}

TEST_F(DtlsOpensslPeer, WrongCertificateIsRefused) {
  uint16_t port = free_udp_port();
  Child server(
      peer_args("s_server", {"-accept", "127.0.0.1:" + std::to_string(port), "-verify", "1"}));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.output();
  DtlsTransport client({.role = DtlsRole::Client, .certificate = ours_});
  client.set_remote_fingerprints({ours_->fingerprint()});  // not the server's certificate
  UdpSocket sock;
  sock.connect_to(port);
  client.start(platform::RealClock().steady_now());
  drive(client, sock, true, server, [&] { return client.state() != DtlsState::Connecting; });
  EXPECT_EQ(client.state(), DtlsState::Failed);
  EXPECT_EQ(client.failure_reason(),
            "the peer's certificate does not match the remote fingerprint");
  EXPECT_FALSE(client.srtp_keying_material());
  // The server hears our bad_certificate alert.
  EXPECT_TRUE(server.wait_for("bad certificate")) << server.output();
}

}  // namespace
}  // namespace kestrovan::rtc

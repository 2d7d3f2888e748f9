// The driver drains the sockets a session's runtime makes as it drains the task runtime's own: a
// burst queued on an ICMP-proof socket, plain or not, comes out 64 receives at a time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "session/paths/testing/udp_test_services.h"
#include "session/paths/udp_runtime.h"
#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/driver.h"
#include "webrtc/media/peer_connection_shared.h"

namespace kestrovan::session {
namespace {

using runtime::Future;
using runtime::Task;

Task drain_seventy(SocketMode mode) {
  auto shared_and_commands = webrtc::peer_connection_shared_new(
      icmp_proof_runtime_for_peer(mode), nullptr,
      webrtc::testing::make_core(platform::SteadyTime{} + std::chrono::hours(1)), 0);
  webrtc::PeerConnectionDriver d;
  d.shared = std::move(shared_and_commands.first);
  d.udp_addrs = {"127.0.0.1:0"};
  CO_ASSERT((co_await webrtc::driver_bind_local_sockets(d)).ok());
  CO_ASSERT(d.udp_sockets.size() == 1u);
  auto [local, socket] = *d.udp_sockets.begin();
  EXPECT_TRUE(socket->debug_text().starts_with("IcmpProofSocket")) << socket->debug_text();
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CO_ASSERT(sender >= 0);
  sockaddr_storage to{};
  const socklen_t to_len = local.to_sockaddr(to);
  for (int i = 0; i < 70; ++i) {
    std::vector<char> payload(100 + i, 'x');
    EXPECT_EQ(::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       to_len),
              static_cast<ssize_t>(payload.size()));
  }
  ::close(sender);
  Bytes buffer(webrtc::gro_recv_buffer_len(socket->gro_segments()));
  EXPECT_EQ(co_await webrtc::driver_drain_udp(d, local, *socket, buffer), 64u);
  EXPECT_EQ(co_await webrtc::driver_drain_udp(d, local, *socket, buffer), 6u);
  EXPECT_EQ(co_await webrtc::driver_drain_udp(d, local, *socket, buffer), 0u);
  d.udp_sockets.clear();
  d.stun_gatherer = webrtc::StunGatherer{};
  d.turn_relayer = webrtc::TurnRelayer{};
  co_await webrtc::peer_connection_shared_release(*d.shared);
}

TEST(SessionSocketDrainTest, SeventyDatagramsAreTakenSixtyFourThenSix) {
  testing::TestServices services;
  for (const SocketMode mode : {SocketMode{}, SocketMode{.plain = true}}) {
    SCOPED_TRACE(socket_mode_text(mode));
    testing::run_task(drain_seventy(mode));
  }
}

}  // namespace
}  // namespace kestrovan::session

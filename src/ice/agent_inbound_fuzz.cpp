// Datagrams from anyone into a running agent: nothing crashes, and whatever arrives, the agent's
// lists stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ice/agent.h"

using namespace kestrovan;
using namespace kestrovan::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<IceAgent> agent = [] {
    SteadyTime now{};
    auto a = std::move(ice_agent_new(now, {.local_ufrag = "fuzz", .local_pwd = "fuzz-password-1234"}, nullptr)).value();
    (void)ice_add_local_candidate(*a, now, std::move(new_candidate_host({{"", "udp", "10.0.0.1", 1000, 1, 0, ""}})).value());
    (void)ice_agent_start(*a, now, false, "peer", "peer-password-1234");
    return a;
  }();
  static int64_t tick = 0;
  SteadyTime now = SteadyTime{} + std::chrono::milliseconds(++tick);
  // The first two bytes pick the source port, so several far-side addresses appear.
  uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 2000;
  SocketAddress from{*IpAddress::parse("10.0.0.2"), port};
  ByteSpan payload(reinterpret_cast<const std::byte*>(data), size);
  (void)ice_agent_handle_inbound(*agent, {now, *SocketAddress::parse("10.0.0.1:1000"), from, IceTransport::Udp, payload});
  ice_agent_handle_timeout(*agent, now);
  while (ice_agent_poll_datagram(*agent)) {
  }
  while (ice_agent_poll_event(*agent)) {
  }
  if (agent->remote_candidates.size() > kMaxRemoteCandidates || agent->pairs.size() > kMaxCandidatePairs) std::abort();
  return 0;
}

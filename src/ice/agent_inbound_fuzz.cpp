// Datagrams from anyone into a running agent and into one still waiting for the far side's
// credentials: nothing crashes, and whatever arrives, the agents' lists stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "ice/agent.h"

using namespace kestrovan;
using namespace kestrovan::ice;

namespace {
// Keeps the per-packet warnings out of the fuzzer's way.
class QuietSink final : public kestrovan::log::Sink {
 public:
  bool enabled(kestrovan::log::Level, std::string_view) const override { return false; }
  void write(const kestrovan::log::Record&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietSink quiet;
  static bool installed = (kestrovan::log::replace_sink_for_testing(&quiet), true);
  (void)installed;
  auto make_agent = [](bool started) {
    SteadyTime now{};
    auto a = std::move(ice_agent_new(now,
                                     {.local_ufrag = "fuzz",
                                      .local_pwd = "fuzz-password-1234",
                                      // never Failed, which would forget the candidates
                                      .disconnected_timeout = std::chrono::seconds(0),
                                      .failed_timeout = std::chrono::seconds(0)},
                                     nullptr))
                 .value();
    (void)ice_add_local_candidate(
        *a, now, std::move(new_candidate_host({{"", "udp", "10.0.0.1", 1000, 1, 0, ""}})).value());
    if (started)
      (void)ice_agent_start(*a, now, false, "peer", "peer-password-1234");
    return a;
  };
  static std::unique_ptr<IceAgent> agent = make_agent(true);
  static std::unique_ptr<IceAgent> waiting = make_agent(false);
  static int64_t tick = 0;
  SteadyTime now = SteadyTime{} + std::chrono::milliseconds(++tick);
  // The first two bytes pick the source port, so several far-side addresses appear.
  uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 2000;
  SocketAddress from{*IpAddress::parse("10.0.0.2"), port};
  ByteSpan payload(reinterpret_cast<const std::byte*>(data), size);
  // With the low bit of the third byte set, the rest is signed as the far side would, so the
  // fuzzer reaches the handling that follows authentication too.
  Bytes signed_copy;
  if (size > 3 && (data[2] & 1)) {
    if (auto m = rtc::StunMessage::decode(payload.subspan(3)); m.ok()) {
      rtc::StunMessage copy(m->method(), m->cls(), m->transaction_id());
      for (const auto& a : m->attributes()) {
        if (a.type == rtc::kAttrUsername || a.type == rtc::kAttrMessageIntegrity ||
            a.type == rtc::kAttrMessageIntegritySha256 || a.type == rtc::kAttrFingerprint)
          continue;
        (void)copy.add(a.type, a.value);
      }
      (void)copy.add_text(rtc::kAttrUsername, "fuzz:peer");
      bool request = m->cls() == rtc::StunClass::Request;
      (void)copy.add_message_integrity(
          *rtc::openssl_crypto_provider(),
          as_bytes(request ? "fuzz-password-1234" : "peer-password-1234"));
      (void)copy.add_fingerprint();
      signed_copy = copy.bytes();
      payload = signed_copy;
    }
  }
  for (IceAgent* a : {agent.get(), waiting.get()}) {
    (void)ice_agent_handle_inbound(
        *a, {now, *SocketAddress::parse("10.0.0.1:1000"), from, IceTransport::Udp, payload});
    ice_agent_handle_timeout(*a, now);
    while (ice_agent_poll_datagram(*a)) {
    }
    while (ice_agent_poll_event(*a)) {
    }
    if (a->remote_candidates.size() > kMaxRemoteCandidates ||
        a->pairs.size() > kMaxCandidatePairs || a->early_checks.size() > kMaxEarlyChecks)
      std::abort();
  }
  return 0;
}

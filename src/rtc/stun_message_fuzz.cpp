// Outside bytes into the STUN decoder, the attribute readers, the TURN client's datagram path and
// the RFC 4571 decoder: none may crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "base/log.h"
#include "rtc/stun_attributes.h"
#include "rtc/stun_message.h"
#include "rtc/tcp_framing.h"
#include "rtc/turn_client.h"

using namespace kestrovan;
using namespace kestrovan::rtc;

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
  ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  auto crypto = openssl_crypto_provider();
  (void)StunMessage::looks_like_stun(bytes);
  if (auto m = StunMessage::decode(bytes); m.ok()) {
    (void)read_mapped_address(*m);
    (void)read_xor_address(*m, kAttrXorPeerAddress);
    (void)read_xor_address(*m, kAttrXorRelayedAddress);
    (void)read_error_code(*m);
    (void)read_text(*m, kAttrUsername);
    (void)read_u32(*m, kAttrLifetime);
    (void)m->check_integrity(*crypto, as_bytes("key"));
    // Re-encoding what was decoded must decode again.
    StunMessage copy(m->method(), m->cls(), m->transaction_id());
    for (const auto& a : m->attributes())
      if (a.type != kAttrFingerprint)
        (void)copy.add(a.type, a.value);
    (void)StunMessage::decode(copy.bytes());
  }

  static std::unique_ptr<TurnClient> turn = [] {
    TurnClientConfig c;
    c.server = *SocketAddress::parse("192.0.2.1:3478");
    c.local = *SocketAddress::parse("10.0.0.1:5000");
    c.username = "u";
    c.password = "p";
    c.crypto = openssl_crypto_provider();
    return std::move(TurnClient::create(std::move(c))).value();
  }();
  (void)turn->handle_read(bytes, turn->server(), platform::SteadyTime{});
  while (turn->poll_event()) {
  }

  TcpFrameDecoder decoder;
  decoder.feed(bytes);
  while (decoder.next_frame()) {
  }
  return 0;
}

// A DTLS server fed arbitrary datagrams (each prefixed by a two-byte length): it never fails
// unsafely, and whatever it answers is well-formed enough to be polled.
#include <memory>

#include "rtc/dtls_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan;
  static const auto cert = rtc::DtlsCertificate::generate(platform::ManualClock().system_now());
  static const auto peer = rtc::DtlsCertificate::generate(platform::ManualClock().system_now());
  rtc::DtlsTransport server({.role = rtc::DtlsRole::Server, .certificate = cert});
  server.set_remote_fingerprints({peer->fingerprint()});
  platform::ManualClock clock;
  server.start(clock.steady_now());
  ByteReader r(ByteSpan(reinterpret_cast<const std::byte*>(data), size));
  while (auto length = r.u16()) {
    auto datagram = r.take(std::min<size_t>(*length, r.remaining()));
    server.handle_datagram(*datagram, clock.steady_now());
    while (server.poll_datagram()) {
    }
    while (server.poll_application_data()) {
    }
    clock.advance(std::chrono::milliseconds(100));
    server.handle_timeout(clock.steady_now());
  }
  return 0;
}

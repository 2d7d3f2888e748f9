// The secure transport of one peer connection: DTLS, the SRTP session keyed by it (RFC 5764) and,
// when the descriptions carry an m=application section, the SCTP transport with its data
// channels running inside DTLS (RFC 8261). Sans-I/O: the caller demultiplexes received datagrams
// (RFC 7983) and passes the DTLS ones here, protects and unprotects RTP and RTCP with srtp(), and
// sends every datagram poll_datagram gives.
//
// Thread: one sequence at a time (the connection's driver).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "platform/clock.h"
#include "rtc/dtls_transport.h"
#include "rtc/sctp_transport.h"
#include "rtc/srtp_session.h"

namespace kestrovan::rtc {

struct DtlsEndpointConfig {
  DtlsConfig dtls;
  std::vector<DtlsFingerprint> remote_fingerprints;
  // None: no data channels.
  std::optional<SctpTransportConfig> sctp;
};

class DtlsEndpoint {
 public:
  // Throws Error when DTLS or SCTP cannot be set up.
  explicit DtlsEndpoint(DtlsEndpointConfig config);
  ~DtlsEndpoint();

  void start(platform::SteadyTime now);
  void handle_datagram(ByteSpan datagram, platform::SteadyTime now);
  void handle_timeout(platform::SteadyTime now);
  std::optional<platform::SteadyTime> next_timeout() const;
  std::optional<Bytes> poll_datagram();
  // Moves what the SCTP transport has written (after a send or close on sctp()) through DTLS.
  void flush(platform::SteadyTime now) { pump(now); }
  // Ends the connection: the SCTP association's ABORT goes out first (inside DTLS, so that the
  // peer's data channels end at once), then close_notify; both wait in poll_datagram.
  void close();

  // Adds the SCTP transport when a later negotiation brings the first m=application section; it
  // starts at once when DTLS is already connected. Nothing changes when there is one. Throws
  // Error when usrsctp refuses the socket.
  void enable_sctp(SctpTransportConfig config, platform::SteadyTime now);

  DtlsTransport& dtls() { return dtls_; }
  const DtlsTransport& dtls() const { return dtls_; }
  // Null without data channels.
  SctpTransport* sctp() { return sctp_.get(); }
  // Null until DTLS is connected with an SRTP profile.
  SrtpSession* srtp() { return srtp_.get(); }

 private:
  void pump(platform::SteadyTime now);

  DtlsTransport dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::unique_ptr<SrtpSession> srtp_;
  bool connected_handled_ = false;
  bool ended_ = false;
};

}  // namespace kestrovan::rtc

// SRTP and SRTCP protection (RFC 3711, AES-GCM per RFC 7714) through libsrtp2, keyed by the
// DTLS-SRTP exporter (RFC 5764 section 4.2).
//
// One session holds two libsrtp contexts: outbound, keyed by this side's write key, and inbound,
// keyed by the peer's. Any SSRC is accepted in both directions. The outbound half and the inbound
// half may be used from two different threads, each half from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "rtc/dtls_transport.h"

namespace kestrovan::rtc {

class AesCmRtpSealer;

enum class SrtpError : uint8_t {
  Malformed,       // too short or not RTP/RTCP
  Authentication,  // tag check failed: forged, corrupted or keyed differently
  Replay,          // already seen, or too old for the replay window
  Failed,          // any other libsrtp failure
};
std::string_view srtp_error_name(SrtpError error);

class SrtpSession {
 public:
  // From the exported material: a DTLS client writes with the client key and reads with the
  // server key, and the other way round.
  static Result<std::unique_ptr<SrtpSession>, std::string> create(
      const SrtpKeyingMaterial& material,
      DtlsRole role);
  // From explicit master keys and salts (each key || salt, sized for the profile).
  static Result<std::unique_ptr<SrtpSession>, std::string> create(SrtpProfile profile,
                                                                  ByteSpan local_key_salt,
                                                                  ByteSpan remote_key_salt);
  // Starts the library's one-time set-up (its cipher self-tests, some 30 ms) on a thread of its
  // own, once per process, so that the first keys after a handshake need not wait for it. A
  // create() that comes first waits for that set-up to end.
  static void prepare_library();
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: the packet grows by the authentication tag (and the SRTCP index). The same packet
  // may be protected again (retransmission).
  Result<void, SrtpError> protect_rtp(Bytes& packet);
  Result<void, SrtpError> protect_rtcp(Bytes& packet);
  // In place: on success the packet shrinks to the plain RTP/RTCP packet; on failure it is left
  // in an unspecified state and should be dropped.
  Result<void, SrtpError> unprotect_rtp(Bytes& packet);
  Result<void, SrtpError> unprotect_rtcp(Bytes& packet);

  SrtpProfile profile() const { return profile_; }

 private:
  struct Context;
  SrtpSession(SrtpProfile profile,
              std::unique_ptr<Context> tx,
              std::unique_ptr<Context> rx,
              std::unique_ptr<AesCmRtpSealer> rtp_sealer);

  SrtpProfile profile_;
  std::unique_ptr<Context> tx_, rx_;
  // The AES-CM profiles' outbound RTP, sealed without libsrtp (its RTCP stays with tx_).
  std::unique_ptr<AesCmRtpSealer> rtp_sealer_;
};

}  // namespace kestrovan::rtc

// One DTLS 1.2 endpoint (RFC 6347) with the DTLS-SRTP extension (RFC 5764), sans-I/O: the caller
// hands in each received DTLS datagram and sends each datagram this object produces, one record
// flight at a time; time comes in as arguments and the caller's timer drives retransmission.
//
// The peer is authenticated only by the fingerprint of its certificate in the remote description
// (RFC 8842 section 5): a certificate that matches none of those fingerprints ends the handshake
// with a bad_certificate alert. Without remote fingerprints no certificate is accepted.
//
// Thread: one sequence at a time (the connection's driver); not internally synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/clock.h"
#include "rtc/dtls_certificate.h"
#include "rtc/dtls_fingerprint.h"

namespace kestrovan::rtc {

enum class DtlsRole : uint8_t { Client, Server };

// The DTLS role of this side from the a=setup attributes of the two descriptions (RFC 5763
// section 5, RFC 8842 section 5.2): "active" is the client, "passive" the server, and the side
// that offered "actpass" takes the role the answer leaves it. Any other pair (both active, both
// passive, an answer with "actpass", an unknown word) has no role.
std::optional<DtlsRole> dtls_role_from_setup(std::string_view local_setup,
                                             std::string_view remote_setup);

// RTCDtlsTransportState.
enum class DtlsState : uint8_t { New, Connecting, Connected, Closed, Failed };
std::string_view dtls_state_name(DtlsState state);

// DTLS-SRTP protection profiles with their IANA numbers (RFC 5764 section 4.1.2, RFC 7714
// section 14.2).
enum class SrtpProfile : uint16_t {
  Aes128CmSha1_80 = 0x0001,
  Aes128CmSha1_32 = 0x0002,
  AeadAes128Gcm = 0x0007,
  AeadAes256Gcm = 0x0008,
};
std::string_view srtp_profile_name(SrtpProfile profile);  // "SRTP_AEAD_AES_128_GCM" and so on
size_t srtp_master_key_size(SrtpProfile profile);
size_t srtp_master_salt_size(SrtpProfile profile);

// The SRTP master keys and salts exported after the handshake (RFC 5764 section 4.2). Secret:
// never logged.
struct SrtpKeyingMaterial {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  Bytes client_write_key, server_write_key, client_write_salt, server_write_salt;
};

// RFC 7983 section 7: the first byte of a DTLS record is 20 to 63.
bool looks_like_dtls(ByteSpan datagram);

struct DtlsConfig {
  DtlsRole role = DtlsRole::Client;
  std::shared_ptr<const DtlsCertificate> certificate;
  // Offered (client) or accepted (server) in this order of preference; empty: no use_srtp.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm,
                                            SrtpProfile::Aes128CmSha1_80,
                                            SrtpProfile::Aes128CmSha1_32};
  // Largest datagram this endpoint writes during the handshake.
  size_t mtu = 1200;
  // First retransmission wait; it doubles on every retransmission up to 60 s (RFC 6347 section
  // 4.2.4.1).
  std::chrono::milliseconds initial_retransmit{1000};
};

class DtlsTransport {
 public:
  // Throws Error when OpenSSL cannot be set up (a bad certificate, no memory).
  explicit DtlsTransport(DtlsConfig config);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The fingerprints of the remote description; may be set or replaced until the peer's
  // certificate arrives.
  void set_remote_fingerprints(std::vector<DtlsFingerprint> fingerprints);

  // New -> Connecting; the client writes its first flight.
  void start(platform::SteadyTime now);
  // One received DTLS datagram. Garbage is dropped by the record layer; a fatal handshake error
  // moves the state to Failed and queues the alert to send.
  void handle_datagram(ByteSpan datagram, platform::SteadyTime now);
  // Retransmits a flight whose timer ran out.
  void handle_timeout(platform::SteadyTime now);
  // When handle_timeout wants to run next; none while no timer is armed.
  std::optional<platform::SteadyTime> next_timeout() const;

  // The next datagram to send, in order.
  std::optional<Bytes> poll_datagram();
  // The next decrypted application record (for SCTP), in order.
  std::optional<Bytes> poll_application_data();

  // Encrypts one application record; only while Connected.
  Result<void, std::string> send(ByteSpan data);
  // Sends close_notify and moves to Closed; nothing is read or sent afterwards.
  void close();

  DtlsState state() const;
  DtlsRole role() const;
  // Why the state became Failed (empty otherwise).
  const std::string& failure_reason() const;
  // The profile the handshake chose, when there was one.
  std::optional<SrtpProfile> srtp_profile() const;
  // Exported keys for the chosen profile; none before Connected or without a profile.
  std::optional<SrtpKeyingMaterial> srtp_keying_material() const;
  // RFC 5705 exporter, for tests and other uses; only while Connected.
  Result<Bytes, std::string> export_keying_material(std::string_view label, size_t length) const;
  // The certificates the peer presented, leaf first, as DER.
  const std::vector<Bytes>& remote_certificates() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovan::rtc

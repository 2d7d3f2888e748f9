#include "rtc/srtp_session.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "rtc/srtp_aes_cm.h"
#include "runtime/blocking.h"

namespace kestrovan::rtc {
namespace {

// Replay window of the inbound context: 1024 packets, as browsers use, so that reordering on a
// busy video stream is not mistaken for replay (RFC 3711 section 3.3.2 sets 64 as the minimum).
constexpr unsigned long kReplayWindow = 1024;
constexpr size_t kMinRtp = 12;  // RFC 3550 section 5.1 fixed header
constexpr size_t kMinRtcp = 8;  // RFC 3550 section 6.4.1 header with the sender SSRC

std::string init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok)
    return "srtp_init failed (" + std::to_string(status) + ")";
  return {};
}

}  // namespace

void SrtpSession::prepare_library() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      runtime::start_process_thread([] { (void)init_library(); });
    } catch (const std::system_error&) {
      // Without the thread the first create() does the set-up.
    }
  });
}

namespace {

void set_policy(SrtpProfile profile, srtp_crypto_policy_t* rtp, srtp_crypto_policy_t* rtcp) {
  switch (profile) {
    case SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtcp);
      break;
    case SrtpProfile::Aes128CmSha1_32:
      // RFC 5764 section 4.1.2: the 32-bit tag is for SRTP only; SRTCP keeps 80 bits.
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtcp);
      break;
    case SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(rtcp);
      break;
    case SrtpProfile::AeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(rtcp);
      break;
  }
}

SrtpError error_of(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_auth_fail:
      return SrtpError::Authentication;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return SrtpError::Replay;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return SrtpError::Malformed;
    default:
      return SrtpError::Failed;
  }
}

}  // namespace

struct SrtpSession::Context {
  srtp_t ctx = nullptr;
  ~Context() {
    if (ctx)
      srtp_dealloc(ctx);
  }
};

std::string_view srtp_error_name(SrtpError error) {
  switch (error) {
    case SrtpError::Malformed:
      return "malformed";
    case SrtpError::Authentication:
      return "authentication failed";
    case SrtpError::Replay:
      return "replayed";
    case SrtpError::Failed:
      return "failed";
  }
  return "unknown";
}

Result<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(const SrtpKeyingMaterial& m,
                                                                      DtlsRole role) {
  auto join = [](const Bytes& key, const Bytes& salt) {
    Bytes out = key;
    out.insert(out.end(), salt.begin(), salt.end());
    return out;
  };
  Bytes client = join(m.client_write_key, m.client_write_salt);
  Bytes server = join(m.server_write_key, m.server_write_salt);
  return role == DtlsRole::Client ? create(m.profile, client, server)
                                  : create(m.profile, server, client);
}

Result<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(SrtpProfile profile,
                                                                      ByteSpan local_key_salt,
                                                                      ByteSpan remote_key_salt) {
  if (auto e = init_library(); !e.empty())
    return Err{e};
  size_t want = srtp_master_key_size(profile) + srtp_master_salt_size(profile);
  if (local_key_salt.size() != want || remote_key_salt.size() != want)
    return Err{"an SRTP master key and salt for " + std::string(srtp_profile_name(profile)) +
               " are " + std::to_string(want) + " bytes"};

  auto make = [&](ByteSpan key_salt,
                  srtp_ssrc_type_t type) -> Result<std::unique_ptr<Context>, std::string> {
    srtp_policy_t policy{};
    set_policy(profile, &policy.rtp, &policy.rtcp);
    policy.ssrc.type = type;
    // libsrtp copies the key during srtp_create.
    Bytes key(key_salt.begin(), key_salt.end());
    policy.key = reinterpret_cast<unsigned char*>(key.data());
    policy.window_size = kReplayWindow;
    // Outbound: NACK answers resend the very same packet.
    policy.allow_repeat_tx = type == ssrc_any_outbound ? 1 : 0;
    auto ctx = std::make_unique<Context>();
    srtp_err_status_t status = srtp_create(&ctx->ctx, &policy);
    OPENSSL_cleanse(key.data(), key.size());
    if (status != srtp_err_status_ok) {
      ctx->ctx = nullptr;
      return Err{"srtp_create failed (" + std::to_string(status) + ")"};
    }
    return ctx;
  };
  auto tx = make(local_key_salt, ssrc_any_outbound);
  if (!tx)
    return Err{tx.error()};
  auto rx = make(remote_key_salt, ssrc_any_inbound);
  if (!rx)
    return Err{rx.error()};
  // The hot path, every video packet: sealed with one keyed cipher and MAC instead of libsrtp's
  // per-packet set-up.
  std::unique_ptr<AesCmRtpSealer> sealer;
  if (profile == SrtpProfile::Aes128CmSha1_80 || profile == SrtpProfile::Aes128CmSha1_32) {
    auto made = AesCmRtpSealer::create(
        local_key_salt, profile == SrtpProfile::Aes128CmSha1_80 ? 10 : 4, kReplayWindow);
    if (!made)
      return Err{made.error()};
    sealer = std::move(made).value();
  }
  return std::unique_ptr<SrtpSession>(
      new SrtpSession(profile, std::move(tx).value(), std::move(rx).value(), std::move(sealer)));
}

SrtpSession::SrtpSession(SrtpProfile profile,
                         std::unique_ptr<Context> tx,
                         std::unique_ptr<Context> rx,
                         std::unique_ptr<AesCmRtpSealer> rtp_sealer)
    : profile_(profile),
      tx_(std::move(tx)),
      rx_(std::move(rx)),
      rtp_sealer_(std::move(rtp_sealer)) {}

SrtpSession::~SrtpSession() = default;

namespace {

template <class F>
Result<void, SrtpError> protect(Bytes& packet, size_t min_size, F&& call) {
  if (packet.size() < min_size)
    return Err{SrtpError::Malformed};
  size_t plain = packet.size();
  packet.resize(plain + SRTP_MAX_TRAILER_LEN + 4);  // room for the tag, MKI and SRTCP index
  int len = static_cast<int>(plain);
  srtp_err_status_t status = call(packet.data(), &len);
  if (status != srtp_err_status_ok) {
    packet.resize(plain);
    return Err{error_of(status)};
  }
  packet.resize(static_cast<size_t>(len));
  return Ok{};
}

template <class F>
Result<void, SrtpError> unprotect(Bytes& packet, size_t min_size, F&& call) {
  if (packet.size() < min_size || packet.size() > static_cast<size_t>(INT32_MAX))
    return Err{SrtpError::Malformed};
  // RFC 3550 section 5.1: version 2.
  if ((static_cast<uint8_t>(packet[0]) >> 6) != 2)
    return Err{SrtpError::Malformed};
  int len = static_cast<int>(packet.size());
  srtp_err_status_t status = call(packet.data(), &len);
  if (status != srtp_err_status_ok)
    return Err{error_of(status)};
  packet.resize(static_cast<size_t>(len));
  return Ok{};
}

}  // namespace

Result<void, SrtpError> SrtpSession::protect_rtp(Bytes& packet) {
  if (rtp_sealer_)
    return rtp_sealer_->protect(packet);
  return protect(packet, kMinRtp,
                 [&](void* p, int* len) { return srtp_protect(tx_->ctx, p, len); });
}

Result<void, SrtpError> SrtpSession::protect_rtcp(Bytes& packet) {
  return protect(packet, kMinRtcp,
                 [&](void* p, int* len) { return srtp_protect_rtcp(tx_->ctx, p, len); });
}

Result<void, SrtpError> SrtpSession::unprotect_rtp(Bytes& packet) {
  return unprotect(packet, kMinRtp,
                   [&](void* p, int* len) { return srtp_unprotect(rx_->ctx, p, len); });
}

Result<void, SrtpError> SrtpSession::unprotect_rtcp(Bytes& packet) {
  return unprotect(packet, kMinRtcp,
                   [&](void* p, int* len) { return srtp_unprotect_rtcp(rx_->ctx, p, len); });
}

}  // namespace kestrovan::rtc

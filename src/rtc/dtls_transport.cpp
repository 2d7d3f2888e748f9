#include "rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/check.h"
#include "base/error.h"
#include "base/log.h"
#include "rtc/dtls_datagram_bio.h"

namespace kestrovan::rtc {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::rtc::dtls";
// RFC 5764 section 4.2: the exporter label of DTLS-SRTP.
constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";
// RFC 6347 section 4.2.4.1: the retransmission timer doubles up to at least 60 seconds.
constexpr auto kMaxRetransmit = std::chrono::seconds(60);
// ECDHE with AEAD ciphers, plus the CBC suites that older WebRTC stacks still offer first.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty())
      out += "; ";
    out += buf;
  }
  return out;
}

Bytes der_of(X509* x509) {
  int size = i2d_X509(x509, nullptr);
  if (size <= 0)
    return {};
  Bytes out(static_cast<size_t>(size));
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x509, &p);
  return out;
}

}  // namespace

struct DtlsTransport::Impl {
  DtlsConfig config;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DatagramQueues queues;
  std::deque<Bytes> application;
  std::vector<DtlsFingerprint> remote_fingerprints;
  std::vector<Bytes> remote_certificates;
  DtlsState state = DtlsState::New;
  std::string failure;
  std::optional<SrtpProfile> profile;
  std::optional<platform::SteadyTime> deadline;

  ~Impl() {
    SSL_free(ssl);  // frees the BIO too
    SSL_CTX_free(ctx);
  }

  // The certificate check replaces OpenSSL's chain verification: a WebRTC peer's certificate is
  // self-signed and trusted only through the fingerprint of the remote description.
  static int verify_trampoline(X509_STORE_CTX* store, void* arg) noexcept {
    auto* self = static_cast<Impl*>(arg);
    try {
      return self->verify(store) ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }

  bool verify(X509_STORE_CTX* store) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
      failure = "the peer sent no certificate";
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return false;
    }
    Bytes der = der_of(leaf);
    remote_certificates.clear();
    remote_certificates.push_back(der);
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (X509_cmp(c, leaf) != 0)
          remote_certificates.push_back(der_of(c));
      }
    }
    if (remote_fingerprints.empty()) {
      failure = "no remote fingerprint to check the peer's certificate against";
    } else if (!certificate_matches(der, remote_fingerprints)) {
      failure = "the peer's certificate does not match the remote fingerprint";
    } else {
      return true;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return false;
  }

  static unsigned int timer_trampoline(SSL* ssl, unsigned int previous_us) noexcept {
    auto* self = static_cast<Impl*>(SSL_get_app_data(ssl));
    auto initial =
        std::chrono::duration_cast<std::chrono::microseconds>(self->config.initial_retransmit);
    auto cap = std::chrono::duration_cast<std::chrono::microseconds>(kMaxRetransmit).count();
    uint64_t next = previous_us == 0 ? static_cast<uint64_t>(initial.count())
                                     : 2 * static_cast<uint64_t>(previous_us);
    return static_cast<unsigned int>(std::min<uint64_t>(next, static_cast<uint64_t>(cap)));
  }

  void setup() {
    const auto& cert = config.certificate;
    if (!cert)
      throw Error("creating the DTLS transport: no certificate");
    ctx = SSL_CTX_new(DTLS_method());
    if (!ctx)
      throw Error("creating the DTLS transport: " + openssl_errors());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(ctx, 1);
    if (SSL_CTX_use_certificate(ctx, cert->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, cert->key()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      throw Error("creating the DTLS transport: the certificate: " + openssl_errors());
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
      throw Error("creating the DTLS transport: the cipher list: " + openssl_errors());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Impl::verify_trampoline, this);
    if (!config.srtp_profiles.empty()) {
      std::string list;
      for (auto p : config.srtp_profiles) {
        if (!list.empty())
          list += ':';
        list += srtp_profile_name(p);
      }
      // Returns 0 on success, unlike most of OpenSSL.
      if (SSL_CTX_set_tlsext_use_srtp(ctx, list.c_str()) != 0)
        throw Error("creating the DTLS transport: use_srtp: " + openssl_errors());
    }

    ssl = SSL_new(ctx);
    if (!ssl)
      throw Error("creating the DTLS transport: " + openssl_errors());
    SSL_set_app_data(ssl, this);
    queues.mtu = config.mtu;
    BIO* bio = new_datagram_bio(&queues);
    if (!bio)
      throw Error("creating the DTLS transport: no memory for the BIO");
    SSL_set_bio(ssl, bio, bio);  // one reference serves both directions
    SSL_set_mtu(ssl, static_cast<long>(config.mtu));
    DTLS_set_timer_cb(ssl, &Impl::timer_trampoline);
    if (config.role == DtlsRole::Client)
      SSL_set_connect_state(ssl);
    else
      SSL_set_accept_state(ssl);
  }

  void fail(std::string reason) {
    if (failure.empty())
      failure = std::move(reason);
    state = DtlsState::Failed;
    queues.incoming.clear();
    deadline.reset();
    KLOG_WARN(kTarget, "DTLS handshake failed", {"reason", failure});
  }

  void update_deadline(platform::SteadyTime now) {
    deadline.reset();
    if (state != DtlsState::Connecting && state != DtlsState::Connected)
      return;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) == 1) {
      auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      deadline = now + std::chrono::duration_cast<platform::SteadyTime::duration>(wait);
    }
  }

  // Runs the handshake and the record layer over everything queued.
  void advance(platform::SteadyTime now) {
    if (state == DtlsState::Connecting) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        on_connected();
      } else {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          std::string detail = openssl_errors();
          fail(detail.empty() ? "the handshake failed" : detail);
          return;
        }
      }
    }
    if (state == DtlsState::Connected)
      read_application();
    queues.incoming.clear();  // whatever SSL did not take is of no use any more
    update_deadline(now);
  }

  void on_connected() {
    state = DtlsState::Connected;
    if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
      switch (p->id) {
        case 0x0001:
          profile = SrtpProfile::Aes128CmSha1_80;
          break;
        case 0x0002:
          profile = SrtpProfile::Aes128CmSha1_32;
          break;
        case 0x0007:
          profile = SrtpProfile::AeadAes128Gcm;
          break;
        case 0x0008:
          profile = SrtpProfile::AeadAes256Gcm;
          break;
        default:
          break;
      }
    }
    KLOG_DEBUG(kTarget, "DTLS connected", {"cipher", SSL_get_cipher_name(ssl)},
               {"srtp_profile", profile ? srtp_profile_name(*profile) : "none"});
  }

  void read_application() {
    unsigned char buf[16384 + 2048];
    while (true) {
      ERR_clear_error();
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        auto* b = reinterpret_cast<const std::byte*>(buf);
        application.emplace_back(b, b + n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return;
      if (e == SSL_ERROR_ZERO_RETURN) {
        state = DtlsState::Closed;  // the peer sent close_notify (RFC 5246 section 7.2.1)
        queues.incoming.clear();
        return;
      }
      std::string detail = openssl_errors();
      fail(detail.empty() ? "the record layer failed" : detail);
      return;
    }
  }
};

std::optional<DtlsRole> dtls_role_from_setup(std::string_view local_setup,
                                             std::string_view remote_setup) {
  if (local_setup == "active" && (remote_setup == "passive" || remote_setup == "actpass"))
    return DtlsRole::Client;
  if (local_setup == "passive" && (remote_setup == "active" || remote_setup == "actpass"))
    return DtlsRole::Server;
  if (local_setup == "actpass") {
    if (remote_setup == "active")
      return DtlsRole::Server;
    if (remote_setup == "passive")
      return DtlsRole::Client;
  }
  return std::nullopt;
}

std::string_view dtls_state_name(DtlsState state) {
  switch (state) {
    case DtlsState::New:
      return "new";
    case DtlsState::Connecting:
      return "connecting";
    case DtlsState::Connected:
      return "connected";
    case DtlsState::Closed:
      return "closed";
    case DtlsState::Failed:
      return "failed";
  }
  return "unknown";
}

std::string_view srtp_profile_name(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::Aes128CmSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::Aes128CmSha1_32:
      return "SRTP_AES128_CM_SHA1_32";
    case SrtpProfile::AeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::AeadAes256Gcm:
      return "SRTP_AEAD_AES_256_GCM";
  }
  return "unknown";
}

size_t srtp_master_key_size(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes256Gcm ? 32 : 16;
}

size_t srtp_master_salt_size(SrtpProfile profile) {
  // RFC 5764 section 4.1.2: 112-bit salts for AES-CM; RFC 7714 section 12: 96-bit for AES-GCM.
  return (profile == SrtpProfile::AeadAes128Gcm || profile == SrtpProfile::AeadAes256Gcm) ? 12 : 14;
}

bool looks_like_dtls(ByteSpan datagram) {
  if (datagram.empty())
    return false;
  auto b = static_cast<uint8_t>(datagram[0]);
  return b >= 20 && b <= 63;
}

DtlsTransport::DtlsTransport(DtlsConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->setup();
}

DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::set_remote_fingerprints(std::vector<DtlsFingerprint> fingerprints) {
  impl_->remote_fingerprints = std::move(fingerprints);
}

void DtlsTransport::start(platform::SteadyTime now) {
  if (impl_->state != DtlsState::New)
    return;
  impl_->state = DtlsState::Connecting;
  impl_->advance(now);
}

void DtlsTransport::handle_datagram(ByteSpan datagram, platform::SteadyTime now) {
  auto& s = impl_->state;
  if (s == DtlsState::Closed || s == DtlsState::Failed || !looks_like_dtls(datagram))
    return;
  // A server may hear the client's first flight before its own start.
  if (s == DtlsState::New)
    s = DtlsState::Connecting;
  impl_->queues.incoming.emplace_back(datagram.begin(), datagram.end());
  impl_->advance(now);
}

void DtlsTransport::handle_timeout(platform::SteadyTime now) {
  auto& i = *impl_;
  if (!i.deadline || now < *i.deadline)
    return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(i.ssl) < 0) {
    i.fail("too many retransmissions: " + openssl_errors());
    return;
  }
  // OpenSSL times its timer on the system clock; when that says the timer is not due yet,
  // nothing was sent and the new deadline is what OpenSSL has left.
  i.update_deadline(now);
}

std::optional<platform::SteadyTime> DtlsTransport::next_timeout() const {
  return impl_->deadline;
}

std::optional<Bytes> DtlsTransport::poll_datagram() {
  impl_->queues.last_open = false;
  auto& q = impl_->queues.outgoing;
  if (q.empty())
    return std::nullopt;
  Bytes out = std::move(q.front());
  q.pop_front();
  return out;
}

std::optional<Bytes> DtlsTransport::poll_application_data() {
  auto& q = impl_->application;
  if (q.empty())
    return std::nullopt;
  Bytes out = std::move(q.front());
  q.pop_front();
  return out;
}

Result<void, std::string> DtlsTransport::send(ByteSpan data) {
  auto& i = *impl_;
  if (i.state != DtlsState::Connected)
    return Err{std::string("DTLS is not connected")};
  if (data.empty())
    return Ok{};
  ERR_clear_error();
  int n = SSL_write(i.ssl, data.data(), static_cast<int>(data.size()));
  if (n <= 0)
    return Err{"DTLS write failed: " + openssl_errors()};
  return Ok{};
}

void DtlsTransport::close() {
  auto& i = *impl_;
  if (i.state == DtlsState::Connected) {
    ERR_clear_error();
    SSL_shutdown(i.ssl);  // queues close_notify; the peer's answer is not awaited
  }
  if (i.state != DtlsState::Failed)
    i.state = DtlsState::Closed;
  i.queues.incoming.clear();
  i.application.clear();
  i.deadline.reset();
}

DtlsState DtlsTransport::state() const {
  return impl_->state;
}
DtlsRole DtlsTransport::role() const {
  return impl_->config.role;
}
const std::string& DtlsTransport::failure_reason() const {
  return impl_->failure;
}
std::optional<SrtpProfile> DtlsTransport::srtp_profile() const {
  return impl_->profile;
}
const std::vector<Bytes>& DtlsTransport::remote_certificates() const {
  return impl_->remote_certificates;
}

Result<Bytes, std::string> DtlsTransport::export_keying_material(std::string_view label,
                                                                 size_t length) const {
  if (impl_->state != DtlsState::Connected)
    return Err{std::string("DTLS is not connected")};
  Bytes out(length);
  std::string l(label);
  if (SSL_export_keying_material(impl_->ssl, reinterpret_cast<unsigned char*>(out.data()), length,
                                 l.c_str(), l.size(), nullptr, 0, 0) != 1)
    return Err{"exporting keying material failed: " + openssl_errors()};
  return out;
}

std::optional<SrtpKeyingMaterial> DtlsTransport::srtp_keying_material() const {
  auto profile = impl_->profile;
  if (!profile)
    return std::nullopt;
  size_t key = srtp_master_key_size(*profile);
  size_t salt = srtp_master_salt_size(*profile);
  auto material = export_keying_material(kSrtpExporterLabel, 2 * (key + salt));
  if (!material)
    return std::nullopt;
  // RFC 5764 section 4.2: client key, server key, client salt, server salt.
  const Bytes& m = *material;
  auto slice = [&](size_t at, size_t n) { return Bytes(m.begin() + at, m.begin() + at + n); };
  SrtpKeyingMaterial out;
  out.profile = *profile;
  out.client_write_key = slice(0, key);
  out.server_write_key = slice(key, key);
  out.client_write_salt = slice(2 * key, salt);
  out.server_write_salt = slice(2 * key + salt, salt);
  return out;
}

}  // namespace kestrovan::rtc

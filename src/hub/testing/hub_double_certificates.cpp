#include "hub/testing/hub_double_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestrovan::hub {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("making test certificates: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key,
                  const char* cn,
                  X509* issuer,
                  EVP_PKEY* issuer_key,
                  bool ca,
                  const char* san,
                  long not_before_secs,
                  long not_after_secs,
                  long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_secs);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

constexpr long kDay = 24 * 3600;
constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

HubDoubleCertificates HubDoubleCertificates::make() {
  HubDoubleCertificates out;
  const KeyPtr ca_key = make_key();
  const CertPtr ca = make_cert(ca_key.get(), "Kestrovan test authority", nullptr, nullptr, true,
                               nullptr, -kDay, 30 * kDay, 1);
  out.authority_pem = pem_of(ca.get());

  const auto issued = [&](const char* san, long from, long until, long serial) {
    const KeyPtr key = make_key();
    const CertPtr cert =
        make_cert(key.get(), "hub double", ca.get(), ca_key.get(), false, san, from, until, serial);
    return CertAndKey{pem_of(cert.get()), pem_of(key.get())};
  };
  out.good = issued(kLocalNames, -kDay, 30 * kDay, 2);
  out.other_name = issued("DNS:other.invalid", -kDay, 30 * kDay, 3);
  out.expired = issued(kLocalNames, -3 * kDay, -kDay, 4);

  const KeyPtr self_key = make_key();
  CertPtr self = make_cert(self_key.get(), "hub double", nullptr, nullptr, false, kLocalNames,
                           -kDay, 30 * kDay, 5);
  out.self_signed = CertAndKey{pem_of(self.get()), pem_of(self_key.get())};
  return out;
}

void HubDoubleCertificates::write_authority(const std::filesystem::path& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << authority_pem;
  if (!file)
    throw std::runtime_error("writing " + path.string());
}

}  // namespace kestrovan::hub

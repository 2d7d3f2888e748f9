// Certificates for the hub double, made fresh with OpenSSL: a test authority and server
// certificates signed by it for "localhost" and 127.0.0.1, for another name, already expired, and
// one that signs itself. Tests point SSL_CERT_FILE at the authority's file.
#pragma once

#include <filesystem>
#include <string>

namespace kestrovan::hub {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

struct HubDoubleCertificates {
  std::string authority_pem;
  CertAndKey good;         // localhost, 127.0.0.1
  CertAndKey other_name;   // other.invalid only
  CertAndKey expired;      // localhost, 127.0.0.1, valid until yesterday
  CertAndKey self_signed;  // localhost, 127.0.0.1, its own issuer

  // Throws std::runtime_error when OpenSSL fails.
  static HubDoubleCertificates make();
  // Writes the authority to `path` (for SSL_CERT_FILE).
  void write_authority(const std::filesystem::path& path) const;
};

}  // namespace kestrovan::hub

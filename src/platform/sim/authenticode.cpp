#include "platform/sim/authenticode.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/bytes.h"

namespace kestrovan::platform::sim {
namespace {

// WIN_CERTIFICATE: dwLength u32 (header included), wRevision u16 (0x0200), wCertificateType u16
// (2 = WIN_CERT_TYPE_PKCS_SIGNED_DATA), then the DER PKCS#7.
constexpr uint16_t kCertTypePkcsSignedData = 2;
// Tables larger than this are no signature a trust check would read.
constexpr uint64_t kMaxCertificateTable = 16u << 20;
constexpr size_t kHashChunk = 65536;
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;

Err<SysError> trust_error(int32_t code, std::string text) {
  return Err{SysError{code, std::move(text)}};
}

// One DER element: its tag, the offset of its value and the value's length.
struct DerElement {
  uint8_t tag = 0;
  size_t header = 0;
  size_t length = 0;
  size_t total() const { return header + length; }
};

std::optional<DerElement> der_at(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2)
    return std::nullopt;
  DerElement e;
  e.tag = bytes[0];
  const uint8_t first = bytes[1];
  if (first < 0x80) {
    e.header = 2;
    e.length = first;
  } else {
    const size_t n = first & 0x7f;
    if (n == 0 || n > 4 || bytes.size() < 2 + n)
      return std::nullopt;
    for (size_t i = 0; i < n; ++i)
      e.length = (e.length << 8) | bytes[2 + i];
    e.header = 2 + n;
  }
  if (e.length > bytes.size() - e.header)
    return std::nullopt;
  return e;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
struct IndirectData {
  std::span<const uint8_t> value;  // the content's bytes without its SEQUENCE header
  const EVP_MD* md = nullptr;
  std::span<const uint8_t> digest;
};

std::optional<IndirectData> read_indirect_data(std::span<const uint8_t> sequence) {
  auto outer = der_at(sequence);
  if (!outer || outer->tag != 0x30)
    return std::nullopt;
  IndirectData out;
  out.value = sequence.subspan(outer->header, outer->length);
  auto data = der_at(out.value);
  if (!data || data->tag != 0x30)
    return std::nullopt;
  const auto rest = out.value.subspan(data->total());
  auto digest_info = der_at(rest);
  if (!digest_info || digest_info->tag != 0x30)
    return std::nullopt;
  const auto info = rest.subspan(digest_info->header, digest_info->length);
  auto algorithm = der_at(info);
  if (!algorithm || algorithm->tag != 0x30)
    return std::nullopt;
  const unsigned char* p = info.data();
  AlgorPtr algor(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(algorithm->total())));
  if (!algor)
    return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algor.get());
  out.md = EVP_get_digestbyobj(oid);
  if (!out.md)
    return std::nullopt;
  const auto after = info.subspan(algorithm->total());
  auto digest = der_at(after);
  if (!digest || digest->tag != 0x04)
    return std::nullopt;
  out.digest = after.subspan(digest->header, digest->length);
  return out;
}

// The Authenticode digest: every byte of the file except the CheckSum field, the certificate
// table's directory entry and the certificate table.
std::optional<std::vector<uint8_t>> file_digest(const ByteSource& file,
                                                const PeImage& image,
                                                const EVP_MD* md) {
  std::vector<FileRange> skipped = {{image.checksum_offset(), 4}};
  if (auto entry = image.certificate_entry_offset())
    skipped.push_back({*entry, 8});
  if (auto table = image.certificate_table())
    skipped.push_back(*table);
  std::sort(skipped.begin(), skipped.end(),
            [](const FileRange& a, const FileRange& b) { return a.offset < b.offset; });
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    return std::nullopt;
  std::vector<std::byte> chunk(kHashChunk);
  const auto hash_range = [&](uint64_t from, uint64_t to) {
    while (from < to) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, chunk.size()));
      if (!file.read(from, std::span(chunk).first(n)) ||
          EVP_DigestUpdate(ctx.get(), chunk.data(), n) != 1) {
        return false;
      }
      from += n;
    }
    return true;
  };
  uint64_t at = 0;
  for (const auto& s : skipped) {
    if (s.offset > at && !hash_range(at, std::min(s.offset, file.size())))
      return std::nullopt;
    at = std::max(at, s.offset + s.size);
  }
  if (at < file.size() && !hash_range(at, file.size()))
    return std::nullopt;
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1)
    return std::nullopt;
  out.resize(length);
  return out;
}

// Attribute names as CertNameToStrW writes them.
std::string attribute_name(const ASN1_OBJECT* object) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {NID_commonName, "CN"},
      {NID_localityName, "L"},
      {NID_organizationName, "O"},
      {NID_organizationalUnitName, "OU"},
      {NID_pkcs9_emailAddress, "E"},
      {NID_countryName, "C"},
      {NID_stateOrProvinceName, "S"},
      {NID_streetAddress, "STREET"},
      {NID_title, "T"},
      {NID_givenName, "G"},
      {NID_initials, "I"},
      {NID_surname, "SN"},
      {NID_domainComponent, "DC"},
      {NID_serialNumber, "SERIALNUMBER"},
      {NID_postalCode, "PostalCode"},
      {NID_description, "Description"},
  };
  const int nid = OBJ_obj2nid(object);
  for (const auto& [known, name] : kNames) {
    if (known == nid)
      return name;
  }
  char dotted[128];
  OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  return std::string("OID.") + dotted;
}

std::string quoted_if_needed(std::string value) {
  const bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                     value.find_first_of(",+=\"\n<>#;") != std::string::npos;
  if (!quote)
    return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// CertNameToStrW with CERT_X500_NAME_STR: relative distinguished names from the last encoded to
// the first, joined by ", "; the values of one multi-valued name joined by " + ".
std::string x500_name_text(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = count - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (!out.empty())
      out += set == previous_set ? " + " : ", ";
    previous_set = set;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::string value = length >= 0 ? std::string(reinterpret_cast<char*>(utf8), length) : "";
    OPENSSL_free(utf8);
    out += attribute_name(X509_NAME_ENTRY_get_object(entry)) + "=" + quoted_if_needed(value);
  }
  return out;
}

namespace {

std::string thumbprint_of(X509* certificate) {
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), sha1, &length) != 1)
    return {};
  return lower_hex(std::span(sha1, length));
}

int32_t chain_result(int x509_error) {
  switch (x509_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return win::kTrustExpired;
    case X509_V_ERR_CERT_REVOKED:
      return win::kTrustRevoked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return win::kTrustUntrustedRoot;
    default:
      return win::kTrustChaining;
  }
}

}  // namespace

Outcome<Signer> verify_authenticode(const ByteSource& file,
                                    const std::vector<std::string>& trusted_roots) {
  auto image = PeImage::read(file);
  if (!image)
    return trust_error(win::kTrustSubjectFormUnknown, "not a program file");
  auto table = image->certificate_table();
  if (!table)
    return trust_error(win::kTrustNoSignature, "no certificate table");
  if (table->size > kMaxCertificateTable)
    return trust_error(win::kTrustBadDigest, "the certificate table is too large");
  std::vector<std::byte> bytes(static_cast<size_t>(table->size));
  if (!file.read(table->offset, bytes))
    return trust_error(win::kTrustNoSignature, "the certificate table cannot be read");
  ByteReader header(bytes);
  const uint32_t length = header.u32_le().value_or(0);
  (void)header.u16_le();  // revision
  const uint16_t type = header.u16_le().value_or(0);
  if (length < 8 || length > bytes.size() || type != kCertTypePkcsSignedData)
    return trust_error(win::kTrustNoSignature, "no Authenticode signature");

  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data()) + 8;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents)
    return trust_error(win::kTrustBadDigest, "the signature does not read");
  PKCS7* contents = p7->d.sign->contents;
  char oid[64] = {};
  if (contents->type)
    OBJ_obj2txt(oid, sizeof oid, contents->type, 1);
  if (std::strcmp(oid, kSpcIndirectDataOid) != 0 || !contents->d.other ||
      contents->d.other->type != V_ASN1_SEQUENCE || !contents->d.other->value.sequence) {
    return trust_error(win::kTrustBadDigest, "not an Authenticode signature");
  }
  const ASN1_STRING* sequence = contents->d.other->value.sequence;
  auto indirect = read_indirect_data(std::span(ASN1_STRING_get0_data(sequence),
                                               static_cast<size_t>(ASN1_STRING_length(sequence))));
  if (!indirect)
    return trust_error(win::kTrustBadDigest, "the signed digest does not read");
  auto digest = file_digest(file, *image, indirect->md);
  if (!digest || !std::equal(digest->begin(), digest->end(), indirect->digest.begin(),
                             indirect->digest.end())) {
    return trust_error(win::kTrustBadDigest, "the file changed after it was signed");
  }

  // The signer's signature over the content (the content's bytes without their SEQUENCE
  // header, as Authenticode signs them); the chain is checked below, with the machine's roots.
  // The content goes in behind a buffering BIO: handed a bare memory BIO, PKCS7_verify copies it
  // into one of its own and leaks that copy when a signer's digest does not set up.
  StorePtr store(X509_STORE_new());
  BioPtr content(BIO_new(BIO_f_buffer()));
  if (BIO* memory = BIO_new_mem_buf(indirect->value.data(), static_cast<int>(indirect->value.size())))
    BIO_push(content.get(), memory);
  else
    content.reset();
  if (!store || !content ||
      PKCS7_verify(p7.get(), p7->d.sign->cert, store.get(), content.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    ERR_clear_error();
    return trust_error(win::kTrustBadDigest, "the signature does not verify");
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), p7->d.sign->cert, 0);
  if (!signers || sk_X509_num(signers) == 0) {
    sk_X509_free(signers);
    ERR_clear_error();
    return trust_error(win::kTrustNoSignature, "no signer");
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);

  for (const auto& pem : trusted_roots) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr root(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (root)
      X509_STORE_add_cert(store.get(), root.get());
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) {
    ERR_clear_error();
    return trust_error(win::kTrustChaining, "the chain cannot be built");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return trust_error(chain_result(error), X509_verify_cert_error_string(error));
  }
  return Signer{x500_name_text(X509_get_subject_name(signer)),
                x500_name_text(X509_get_issuer_name(signer)), thumbprint_of(signer)};
}

}  // namespace kestrovan::platform::sim

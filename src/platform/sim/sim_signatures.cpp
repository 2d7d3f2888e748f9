#include "platform/sim/sim_signatures.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.h"
#include "platform/pe_image.h"
#include "platform/sim/authenticode.h"

namespace kestrovan::platform::sim {
namespace {

constexpr size_t kHashChunk = 65536;

std::optional<std::string> sha256_of(const ByteSource& file) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx)
    return std::nullopt;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<std::byte> chunk(kHashChunk);
  for (uint64_t at = 0; ok && at < file.size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(file.size() - at, chunk.size()));
    ok = file.read(at, std::span(chunk).first(n)) && EVP_DigestUpdate(ctx, chunk.data(), n) == 1;
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok)
    return std::nullopt;
  return lower_hex(std::span(digest, length));
}

// The file's entry in signatures.json: by SHA-256 first, then by path.
std::optional<nlohmann::json> entry_of(const nlohmann::json& facts,
                                       const std::filesystem::path& path,
                                       const ByteSource& file) {
  const auto files = facts.find("files");
  if (files == facts.end() || !files->is_array() || files->empty())
    return std::nullopt;
  if (auto hash = sha256_of(file)) {
    for (const auto& e : *files) {
      if (e.is_object() && e.value("sha256", "") == *hash)
        return e;
    }
  }
  for (const auto& e : *files) {
    if (e.is_object() && e.value("path", "") == path.string())
      return e;
  }
  return std::nullopt;
}

Err<SysError> status_error(int32_t code, std::string_view status) {
  return Err{SysError{code, std::string(status)}};
}

}  // namespace

std::optional<int32_t> signature_status_code(std::string_view status) {
  static constexpr std::pair<std::string_view, int32_t> kStatuses[] = {
      {"no signature", win::kTrustNoSignature},
      {"bad digest", win::kTrustBadDigest},
      {"untrusted root", win::kTrustUntrustedRoot},
      {"expired", win::kTrustExpired},
      {"revoked", win::kTrustRevoked},
      {"subject form unknown", win::kTrustSubjectFormUnknown},
  };
  for (const auto& [name, code] : kStatuses) {
    if (name == status)
      return code;
  }
  return std::nullopt;
}

namespace {
nlohmann::json& list_member(nlohmann::json& facts, const char* name) {
  auto& list = facts[name];
  if (!list.is_array())
    list = nlohmann::json::array();
  return list;
}
}  // namespace

bool add_trusted_root(const std::filesystem::path& root, const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  const bool readable = certificate != nullptr;
  X509_free(certificate);
  BIO_free(in);
  if (!readable)
    return false;
  change_json_object(root, "signatures.json", [&](nlohmann::json& facts) {
    auto& roots = list_member(facts, "roots");
    if (std::find(roots.begin(), roots.end(), nlohmann::json(pem)) == roots.end())
      roots.push_back(pem);
  });
  return true;
}

void add_signature_entry(const std::filesystem::path& root, const nlohmann::json& entry) {
  change_json_object(root, "signatures.json",
                     [&](nlohmann::json& facts) { list_member(facts, "files").push_back(entry); });
}

SimSignatures::SimSignatures(std::filesystem::path root) : file_(root / "signatures.json") {}

Outcome<Signer> SimSignatures::verify(const std::filesystem::path& path, SignatureSource source) {
  errno = 0;
  auto file = open_file_source(path);
  if (!file) {
    const int err = errno == 0 ? ENOENT : errno;
    return Err{sys_error_from_errno(err)};
  }
  const nlohmann::json facts = file_.get();
  const auto entry = entry_of(facts, path, *file);
  const std::string status = entry ? entry->value("status", "signed") : "signed";
  if (source == SignatureSource::Catalog) {
    if (!entry || !entry->contains("catalog") || !(*entry)["catalog"].is_object())
      return Err{SysError{win::kNotInCatalog, "in no catalog"}};
    if (auto code = signature_status_code(status))
      return status_error(*code, status);
    const auto& c = (*entry)["catalog"];
    return Signer{c.value("subject", ""), c.value("issuer", ""), c.value("thumbprint", "")};
  }
  if (entry && !entry->contains("catalog")) {
    if (auto code = signature_status_code(status))
      return status_error(*code, status);
  }
  std::vector<std::string> roots;
  if (auto it = facts.find("roots"); it != facts.end() && it->is_array()) {
    for (const auto& pem : *it) {
      if (pem.is_string())
        roots.push_back(pem.get<std::string>());
    }
  }
  return verify_authenticode(*file, roots);
}

}  // namespace kestrovan::platform::sim

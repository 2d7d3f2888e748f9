// The signatures family on the simulated machine. Embedded signatures are read from the real
// file (authenticode.h); the machine supplies what Windows would know beyond the file:
// signatures.json holds the trusted roots and, per file, statuses and catalog entries:
//   {"roots": ["-----BEGIN CERTIFICATE-----..."],
//    "files": [{"sha256": "<hex>", "status": "revoked"},
//              {"path": "<host path>", "catalog": {"subject": "...", "issuer": "...",
//                                                  "thumbprint": "..."}}]}
// A file's entry is found by its SHA-256, else by its path. Statuses: "signed", "no signature",
// "bad digest", "untrusted root", "expired", "revoked", "subject form unknown". An embedded check
// whose file has an entry with a status other than "signed" answers that status; a catalog
// check answers the entry's catalog signer (or its status), and kNotInCatalog without one.
#pragma once

#include <filesystem>

#include "platform/signatures.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimSignatures final : public Signatures {
 public:
  explicit SimSignatures(std::filesystem::path root);
  Outcome<Signer> verify(const std::filesystem::path& path, SignatureSource source) override;

 private:
  CachedJsonFile file_;
};

// Adds a trusted root (one PEM certificate) to the machine's signatures.json, under the root
// lock; false when the text holds no certificate. A root already there is not added twice.
bool add_trusted_root(const std::filesystem::path& root, const std::string& pem);
// Appends a file entry (see above) to signatures.json, under the root lock.
void add_signature_entry(const std::filesystem::path& root, const nlohmann::json& entry);

// The trust result a status names; none for "signed" or an unknown name.
std::optional<int32_t> signature_status_code(std::string_view status);

}  // namespace kestrovan::platform::sim

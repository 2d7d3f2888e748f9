// Authenticode, read from the real program file with OpenSSL: the PKCS#7 SignedData in the
// certificate table, its SpcIndirectDataContent digest compared with the file's own digest (all
// bytes except the CheckSum field, the certificate table's directory entry and the table itself),
// the signer's signature over the content, and the signer's chain to one of the given roots.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "platform/pe_image.h"
#include "platform/signatures.h"

namespace kestrovan::platform::sim {

// The signer of `file`'s embedded signature when it checks out against `trusted_roots` (PEM
// certificates); else the trust result (win::kTrust*).
Outcome<Signer> verify_authenticode(const ByteSource& file,
                                    const std::vector<std::string>& trusted_roots);

// A name as CertNameToStrW writes it with CERT_X500_NAME_STR (see Signer).
std::string x500_name_text(const X509_NAME* name);

}  // namespace kestrovan::platform::sim

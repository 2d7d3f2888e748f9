// Who signed a program file: the trust check of its embedded signature (or of the security
// catalog that lists it), the publisher name a window rule or vote records, and the check that a
// downloaded update comes from the same publisher as the running program. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/signatures.h"

namespace kestrovan::apps {

// The signer record (subject, issuer, thumbprint), or the error text of the check.
using SignerCheck = Result<platform::Signer, std::string>;

// What to check: the file's embedded signature, or the catalog that lists it.
struct TrustRequest {
  std::filesystem::path file;
  platform::SignatureSource source = platform::SignatureSource::Embedded;
};

// A failed trust check is "WinVerifyTrust 0x" and the result as 8 lower-case hex digits (a file
// that cannot be opened: its Win32 error as an HRESULT, 0x80070002 for a missing file).
SignerCheck authenticode_signer(const TrustRequest& request);
// The signer of the catalog that lists the file: the open's error text, "in no catalog", or the
// catalog's trust check.
SignerCheck catalog_signer(const std::filesystem::path& path);

// The name after the first "CN=" of a subject: between double quotes when it begins with one,
// else up to a ", " that is followed by an attribute name of 1 to 8 characters and "="; trimmed.
// None when there is no "CN=" or the name is empty.
std::optional<std::string> signer_name_of_subject(std::string_view subject);
// The publisher of a program file by its embedded signature, else by its catalog; errors are
// not logged.
std::optional<std::string> program_signer(const std::filesystem::path& path);

// None when the update may be installed; else the reason why it may not. The running program
// counts as unsigned (a development build, so the update's signer is not checked) only when its
// own check finds no signature or no signable file; any other failure of that check refuses the
// update. A signed program accepts only an update that Windows trusts whose signer has the same
// subject and the same issuer.
std::optional<std::string> check_update_signature(const std::filesystem::path& update,
                                                  const std::filesystem::path& own);

}  // namespace kestrovan::apps

#include "apps/signers.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/services.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::signature";
// HRESULT_FROM_WIN32: a Win32 error as the HRESULT a trust check returns for it.
constexpr uint32_t kWin32Facility = 0x80070000;

// The trust result of a failed check as an HRESULT.
uint32_t trust_result(const platform::SysError& error) {
  const auto code = static_cast<uint32_t>(error.code);
  if ((code & 0x80000000u) != 0 || code == 0)
    return code;
  return kWin32Facility | (code & 0xffff);
}

std::string trust_text(const platform::SysError& error) {
  return fmt::format("WinVerifyTrust 0x{:08x}", trust_result(error));
}

// The embedded check with its result kept for the update decision.
platform::Outcome<platform::Signer> embedded(const std::filesystem::path& file) {
  return platform::signatures().verify(file, platform::SignatureSource::Embedded);
}

bool attribute_name_follows(std::string_view rest) {
  // rest begins just after ", ": 1 to 8 characters without a space, then "=".
  const size_t equals = rest.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals > 8)
    return false;
  return rest.substr(0, equals).find(' ') == std::string_view::npos;
}

std::string signer_text(const platform::Signer& s, bool with_issuer) {
  return with_issuer ? fmt::format("{}, issued by {}", s.subject, s.issuer) : s.subject;
}

}  // namespace

SignerCheck authenticode_signer(const TrustRequest& request) {
  auto checked = platform::signatures().verify(request.file, request.source);
  if (!checked)
    return Err{trust_text(checked.error())};
  return std::move(checked).value();
}

SignerCheck catalog_signer(const std::filesystem::path& path) {
  auto checked = platform::signatures().verify(path, platform::SignatureSource::Catalog);
  if (checked)
    return std::move(checked).value();
  const auto& error = checked.error();
  if (error.code == platform::win::kNotInCatalog)
    return Err{std::string("in no catalog")};
  if ((static_cast<uint32_t>(error.code) & 0x80000000u) == 0)
    return Err{error.text};  // the file would not open
  return Err{trust_text(error)};
}

std::optional<std::string> signer_name_of_subject(std::string_view subject) {
  const size_t cn = subject.find("CN=");
  if (cn == std::string_view::npos)
    return std::nullopt;
  std::string_view value = subject.substr(cn + 3);
  if (value.starts_with('"')) {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  } else {
    for (size_t at = value.find(", "); at != std::string_view::npos;
         at = value.find(", ", at + 1)) {
      if (attribute_name_follows(value.substr(at + 2))) {
        value = value.substr(0, at);
        break;
      }
    }
  }
  const std::string_view name = state::trim_white_space(value);
  if (name.empty())
    return std::nullopt;
  return std::string(name);
}

std::optional<std::string> program_signer(const std::filesystem::path& path) {
  auto signer = authenticode_signer({path, platform::SignatureSource::Embedded});
  if (!signer)
    signer = catalog_signer(path);
  if (!signer)
    return std::nullopt;
  return signer_name_of_subject(signer->subject);
}

std::optional<std::string> check_update_signature(const std::filesystem::path& update,
                                                  const std::filesystem::path& own) {
  auto ours = embedded(own);
  if (!ours) {
    const int32_t code = ours.error().code;
    if (code == platform::win::kTrustNoSignature ||
        code == platform::win::kTrustSubjectFormUnknown) {
      KLOG_INFO(kTarget,
                "this program is not signed (a development build): the update's signer is not "
                "checked");
      return std::nullopt;
    }
    // Any other failure of our own check says nothing about the update: it is not taken.
    KLOG_WARN(kTarget, "this program's own signature: " + trust_text(ours.error()));
    return fmt::format(
        "this program's own signature does not check out ({}); the update is not installed",
        trust_text(ours.error()));
  }
  auto theirs = embedded(update);
  if (!theirs) {
    const std::string error = trust_text(theirs.error());
    KLOG_WARN(kTarget, "the update's signature: " + error, {"ours", ours->subject});
    return fmt::format(
        "this program is signed by {}, and the update has no signature Windows trusts ({}); not "
        "installed",
        ours->subject, error);
  }
  KLOG_INFO(kTarget, "the update's signature: Windows trusts it", {"ours", ours->subject},
            {"ours_thumbprint", ours->thumbprint}, {"theirs_thumbprint", theirs->thumbprint});
  if (theirs->subject != ours->subject || theirs->issuer != ours->issuer) {
    // The same subject from another issuer is another signer: name both issuers then.
    const bool issuer_tells = theirs->subject == ours->subject;
    return fmt::format(
        "the update is signed by {} ({}), not by {} like this program; not installed",
        signer_text(*theirs, issuer_tells), theirs->thumbprint, signer_text(*ours, issuer_tells));
  }
  return std::nullopt;
}

}  // namespace kestrovan::apps

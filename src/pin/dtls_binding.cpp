#include "pin/dtls_binding.h"

#include "base/ascii.h"
#include "base/check.h"
#include "pin/pin_crypto.h"
#include "rtc/sdp.h"

namespace kestrovan::pin {
namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
constexpr std::string_view kProbePrefix = "a=fingerprint";
// The name of the stack's SDP reader, which begins the three reasons about its reading.
constexpr std::string_view kStackReader = "the rtc SDP reader";

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_letter(char c) {
  return is_lower(c) || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

PinAuthError reason(std::string text) {
  return PinAuthError::sdp(std::move(text));
}
PinAuthError stack_reason(std::string_view ending) {
  return reason(std::string(kStackReader) + std::string(ending));
}

// Tag inputs: LP(field) with the length little-endian (the generation inside is big-endian).
std::vector<uint8_t> tag_input(std::string_view role,
                               uint32_t generation,
                               std::string_view fp1,
                               std::string_view fp2) {
  const uint8_t generation_bytes[4] = {
      static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
      static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  std::vector<uint8_t> out;
  put_field(out, bytes_of(role));
  put_field(out, generation_bytes);
  put_field(out, bytes_of(fp1));
  put_field(out, bytes_of(fp2));
  return out;
}

Result<void, PinAuthError> check_tag(const std::vector<uint8_t>& expected,
                                     std::span<const uint8_t> tag) {
  if (!ct_equal(tag, expected))
    return Err{PinAuthError(PinAuthErrorKind::Bind)};
  return Ok{};
}

}  // namespace

std::optional<std::string> strict_fingerprint_line(std::string_view line) {
  if (line.size() < kFingerprintPrefix.size() || !line.starts_with(kFingerprintPrefix))
    return std::nullopt;
  std::string_view rest = line.substr(kFingerprintPrefix.size());
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0)
    return std::nullopt;
  std::string out;
  for (char c : rest.substr(0, space)) {
    if (!is_letter(c) && !is_digit(c) && c != '-')
      return std::nullopt;
    out.push_back(ascii_lower(c));
  }
  out.push_back(' ');
  std::string_view hex = rest.substr(space + 1);
  // Pieces of exactly two hex digits between single ':' separators: "XX(:XX)*".
  if (hex.size() % 3 != 2)
    return std::nullopt;
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':')
        return std::nullopt;
      out.push_back(c);
    } else {
      if (!is_hex(c))
        return std::nullopt;
      out.push_back(ascii_upper(c));
    }
  }
  return out;
}

std::string fingerprint_probe(std::string_view line) {
  std::string probe;
  for (char c : line) {
    if (is_letter(c) || c == '=')
      probe.push_back(ascii_lower(c));
  }
  return probe;
}

Result<std::string, PinAuthError> stack_fingerprint_of_attribute(
    const std::optional<std::string>& value) {
  std::string line(kFingerprintPrefix);
  if (value)
    line += *value;
  auto text = strict_fingerprint_line(line);
  if (!text)
    return Err{stack_reason(" reads a fingerprint not in the strict form")};
  return std::move(*text);
}

Result<std::string, PinAuthError> parse_sdp_fingerprint_strict(std::string_view sdp) {
  // 1. A zero byte anywhere.
  if (sdp.find('\0') != std::string_view::npos)
    return Err{reason("a NUL")};

  // 2-3. Line by line, each finished before the next.
  std::vector<std::string> found;
  size_t start = 0;
  for (;;) {
    const size_t lf = sdp.find('\n', start);
    std::string_view line =
        sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos)
      return Err{reason("a CR not right before an LF")};
    if (!line.empty()) {
      if (line.size() == 1 || !is_lower(line[0]) || line[1] != '=')
        return Err{reason("a line that does not start <lowercase letter>=")};
      if (line[0] == 'a' && (line.size() < 3 || line[2] < 0x21 || line[2] > 0x7e))
        return Err{reason("an a= line with a space or nothing after the =")};
      const std::string probe = fingerprint_probe(line);
      if (probe.size() >= kProbePrefix.size() && probe.starts_with(kProbePrefix)) {
        auto text = strict_fingerprint_line(line);
        if (!text)
          return Err{reason("an a=fingerprint line not in the strict form")};
        found.push_back(std::move(*text));
      }
    }
    if (lf == std::string_view::npos)
      break;
    start = lf + 1;
  }

  // 4. Exactly one fingerprint, repeated or not.
  if (found.empty())
    return Err{PinAuthError(PinAuthErrorKind::NoFingerprint)};
  for (const std::string& text : found) {
    if (text != found.front())
      return Err{reason("more than one fingerprint")};
  }

  // 5-7. The stack's reading must agree: the same fingerprints, in the strict form.
  auto description = rtc::SessionDescription::parse(sdp);
  if (!description)
    return Err{stack_reason(" cannot read it")};
  std::vector<std::string> stack;
  auto collect = [&](const rtc::SdpAttributeList& list) -> Result<void, PinAuthError> {
    for (const rtc::SdpAttribute& attribute : list.attributes) {
      if (attribute.name != "fingerprint")
        continue;
      auto text = stack_fingerprint_of_attribute(attribute.value);
      if (!text)
        return Err{text.error()};
      stack.push_back(std::move(*text));
    }
    return Ok{};
  };
  if (auto ok = collect(*description); !ok)
    return Err{ok.error()};
  for (const rtc::SdpMedia& media : description->media) {
    if (auto ok = collect(media); !ok)
      return Err{ok.error()};
  }
  if (stack.size() != found.size())
    return Err{stack_reason(" reads other fingerprints")};
  for (const std::string& text : stack) {
    if (text != found.front())
      return Err{stack_reason(" reads other fingerprints")};
  }
  return std::move(found.front());
}

std::vector<uint8_t> binding_tag(const SessionKeys& keys,
                                 std::string_view role,
                                 uint32_t generation,
                                 std::string_view fp1,
                                 std::string_view fp2) {
  CHECK(keys.binding.size() == 32);
  const SecretBytes tag = hmac_sha256_parts(keys.binding, {tag_input(role, generation, fp1, fp2)});
  return std::vector<uint8_t>(tag.span().begin(), tag.span().end());
}

Result<std::vector<uint8_t>, PinAuthError> offer_binding_tag(const SessionKeys& keys,
                                                             uint32_t generation,
                                                             std::string_view offer_sdp) {
  auto offer = parse_sdp_fingerprint_strict(offer_sdp);
  if (!offer)
    return Err{offer.error()};
  return binding_tag(keys, "offer", generation, *offer, "");
}

Result<std::vector<uint8_t>, PinAuthError> answer_binding_tag(const SessionKeys& keys,
                                                              uint32_t generation,
                                                              std::string_view answer_sdp,
                                                              std::string_view offer_sdp) {
  auto answer = parse_sdp_fingerprint_strict(answer_sdp);
  if (!answer)
    return Err{answer.error()};
  auto offer = parse_sdp_fingerprint_strict(offer_sdp);
  if (!offer)
    return Err{offer.error()};
  return binding_tag(keys, "answer", generation, *answer, *offer);
}

Result<void, PinAuthError> verify_answer_binding(const SessionKeys& keys,
                                                 uint32_t generation,
                                                 std::string_view answer_sdp,
                                                 std::string_view offer_sdp,
                                                 std::span<const uint8_t> tag) {
  auto expected = answer_binding_tag(keys, generation, answer_sdp, offer_sdp);
  if (!expected)
    return Err{expected.error()};
  return check_tag(*expected, tag);
}

Result<void, PinAuthError> verify_offer_binding(const SessionKeys& keys,
                                                uint32_t generation,
                                                std::string_view offer_sdp,
                                                std::span<const uint8_t> tag) {
  auto expected = offer_binding_tag(keys, generation, offer_sdp);
  if (!expected)
    return Err{expected.error()};
  return check_tag(*expected, tag);
}

}  // namespace kestrovan::pin

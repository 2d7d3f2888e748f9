#include "pin/dtls_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pin/pin_crypto.h"
#include "pin/testing/test_hex.h"

namespace kestrovan::pin {
namespace {

using testing::hex;
using testing::repeated;

constexpr std::string_view kFingerprint =
    "a=fingerprint:sha-256 5C:13:A9:1E:88:0F:4B:7D:22:E6:93:C1:0A:5F:B8:34:D2:71:6E:9C:03:AB:58:"
    "F4:27:80:1D:C6:E9:3B:72:A5";
constexpr std::string_view kFingerprintText =
    "sha-256 5C:13:A9:1E:88:0F:4B:7D:22:E6:93:C1:0A:5F:B8:34:D2:71:6E:9C:03:AB:58:F4:27:80:1D:C6:"
    "E9:3B:72:A5";
constexpr std::string_view kOtherFingerprint = "a=fingerprint:sha-256 AB:CD:EF";

// An SDP the stack reads, with `extra` lines in its one media section, joined by `eol`.
std::string sdp_with(const std::vector<std::string>& extra, std::string_view eol = "\r\n") {
  std::vector<std::string> lines = {"v=0",
                                    "o=- 4611686018427387903 2 IN IP4 127.0.0.1",
                                    "s=-",
                                    "t=0 0",
                                    "a=group:BUNDLE 0",
                                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                    "c=IN IP4 0.0.0.0",
                                    "a=mid:0",
                                    "a=setup:actpass"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  std::string out;
  for (const std::string& line : lines)
    out += line + std::string(eol);
  return out;
}

std::string read_fixture(std::string_view path) {
  const char* root = std::getenv("KESTROVAN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : KESTROVAN_SOURCE_DIR) + "/" + std::string(path),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  CHECK(!text.str().empty());
  return text.str();
}

// SDPs that headless Chromium made: an offer (video, audio and a data channel, the fingerprint in
// each of three sections) and an answer to the session's offer.
const std::string& chromium_offer() {
  static const std::string text = read_fixture("src/pin/testdata/chromium_offer.sdp");
  return text;
}
const std::string& chromium_answer() {
  static const std::string text = read_fixture("src/rtc/testdata/sdp_chromium_answer.txt");
  return text;
}

std::string refusal(const Result<std::string, PinAuthError>& result) {
  return result.ok() ? "accepted as " + *result : result.error().text();
}

TEST(StrictFingerprint, ReadsAndNormalisesTheOneFingerprint) {
  struct Case {
    std::vector<std::string> lines;
    const char* text;
  };
  const Case cases[] = {
      {{std::string(kFingerprint)}, kFingerprintText.data()},
      {{"a=fingerprint:sha-256 ab:cd"}, "sha-256 AB:CD"},
      {{"a=fingerprint:SHA-256 AB:cd"}, "sha-256 AB:CD"},
      {{"a=fingerprint:md5 AB"}, "md5 AB"},  // the hash name is judged by the DTLS check
      {{"a=fingerprint:sha-256 ab:cd", "a=fingerprint:SHA-256 AB:CD"}, "sha-256 AB:CD"},
      {{"", "a=fingerprint:sha-256 AB", "", ""}, "sha-256 AB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(sdp_with(c.lines))),
              std::string("accepted as ") + c.text);
  }
  // LF alone reads exactly as CRLF; a lone CR as the last byte is a line end too.
  const std::string crlf = sdp_with({std::string(kFingerprint)});
  const std::string lf = sdp_with({std::string(kFingerprint)}, "\n");
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(lf)), refusal(parse_sdp_fingerprint_strict(crlf)));
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(lf + "a=sendrecv\r")),
            std::string("accepted as ") + std::string(kFingerprintText));
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(crlf.substr(0, crlf.size() - 2))),
            std::string("accepted as ") + std::string(kFingerprintText));

  // The same fingerprint at session level and in two media sections.
  std::string three = sdp_with({std::string(kFingerprint), "m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                "c=IN IP4 0.0.0.0", "a=mid:1", std::string(kFingerprint)});
  three.insert(three.find("a=group"), std::string(kFingerprint) + "\r\n");
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(three)),
            std::string("accepted as ") + std::string(kFingerprintText));
}

TEST(StrictFingerprint, RefusesEveryAmbiguityWithItsReason) {
  const std::string prefix = "the SDP's DTLS fingerprint is ambiguous: ";
  const std::string strict_form = prefix + "an a=fingerprint line not in the strict form";
  const std::string start = prefix + "a line that does not start <lowercase letter>=";
  const std::string after = prefix + "an a= line with a space or nothing after the =";
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  };
  const std::string fp(kFingerprint);
  const Case cases[] = {
      {{"a=Fingerprint:sha-256 AB"}, strict_form},
      {{"a=finger-print:sha-256 AB"}, strict_form},
      {{"a=fingerprint"}, strict_form},
      {{"a=fingerprint: sha-256 AB"}, strict_form},
      {{"a=fingerprint:sha-256 AB:CD "}, strict_form},
      {{"a=fingerprint:sha-256 AB::CD"}, strict_form},
      {{"a=fingerprint:sha-256 AB:CD:"}, strict_form},
      {{"a=fingerprint:sha-256 :AB"}, strict_form},
      {{"a=fingerprint:sha-256 ABC"}, strict_form},
      {{"a=fingerprint:sha-256 AB CD"}, strict_form},
      {{"a=fingerprint:sha-256 GG"}, strict_form},
      {{"a=fingerprint:sha_256 AB"}, strict_form},
      {{"a=fingerprint:sha-256"}, strict_form},
      {{"a=fingerprint:sha-256 "}, strict_form},
      {{"a=fingerprint-alt:sha-256 AB"}, strict_form},
      {{"a=x-fingerprint:sha-256 AB"}, "no a=fingerprint in the SDP"},
      {{fp, "A=foo"}, start},
      {{fp, "v"}, start},
      {{fp, "=x"}, start},
      {{fp, "1=x"}, start},
      {{fp, "a="}, after},
      {{fp, "a= fingerprint:sha-256 AB"}, after},
      {{fp, std::string("a=\x7f")}, after},
      {{fp, "a=mid:0\rx"}, prefix + "a CR not right before an LF"},
      {{"a=mid:0\r\r", fp}, prefix + "a CR not right before an LF"},
      {{fp, std::string("a=tls-id:1\0002", 12)}, prefix + "a NUL"},
      {{fp, std::string(kOtherFingerprint)}, prefix + "more than one fingerprint"},
      {{"a=ice-ufrag:Kv3x"}, "no a=fingerprint in the SDP"},
      // Lines the stack cannot read, after the strict steps passed.
      {{fp, "y=unknown"}, prefix + "the rtc SDP reader cannot read it"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& line : c.lines)
      shown += "[" + line + "]";
    EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(sdp_with(c.lines))), c.text) << shown;
  }
  // The first offending line decides.
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(sdp_with({"a= x", "A=y"}))), after);
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(sdp_with({"A=y", "a= x"}))), start);
  // The NUL comes first, wherever it is.
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(std::string("A\0", 2) + "\n")), prefix + "a NUL");
  // No v= line: the strict steps pass, the stack refuses.
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(std::string(kFingerprint) + "\r\n")),
            prefix + "the rtc SDP reader cannot read it");
}

TEST(StrictFingerprint, StackAttributesAreHeldToTheStrictForm) {
  const std::string reason =
      "the SDP's DTLS fingerprint is ambiguous: the rtc SDP reader reads a fingerprint not in the "
      "strict form";
  EXPECT_EQ(refusal(stack_fingerprint_of_attribute(std::nullopt)), reason);
  EXPECT_EQ(refusal(stack_fingerprint_of_attribute(" sha-256 AB")), reason);
  EXPECT_EQ(refusal(stack_fingerprint_of_attribute("sha-256 ab")), "accepted as sha-256 AB");
  EXPECT_EQ(fingerprint_probe("a=Finger-Print: sha-256"), "a=fingerprintsha");
  EXPECT_EQ(strict_fingerprint_line("a=fingerprint:SHA-1 0a"), "sha-1 0A");
  EXPECT_FALSE(strict_fingerprint_line("a=fingerprint:"));
}

TEST(StrictFingerprint, ReadsWhatChromiumWrites) {
  constexpr std::string_view kOfferFingerprint =
      "sha-256 B8:DC:96:A6:1E:50:00:33:1C:FB:FE:77:06:8C:BA:8D:C7:4C:82:15:AB:DB:C2:BA:00:4E:21:19:"
      "9A:9B:CD:FF";
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(chromium_offer())),
            "accepted as " + std::string(kOfferFingerprint));
  std::string lf = chromium_offer();
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;)
    lf.erase(at, 1);
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(lf)),
            "accepted as " + std::string(kOfferFingerprint));
  auto answer = parse_sdp_fingerprint_strict(chromium_answer());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->starts_with("sha-256 ")) << *answer;

  // One section's fingerprint changed, or written with a capital letter, is refused.
  std::string two = chromium_offer();
  const size_t last = two.rfind("a=fingerprint:sha-256 B8");
  two.replace(last + 22, 2, "B9");
  EXPECT_EQ(refusal(parse_sdp_fingerprint_strict(two)),
            "the SDP's DTLS fingerprint is ambiguous: more than one fingerprint");
  std::string capital = chromium_offer();
  capital.replace(capital.rfind("a=fingerprint"), 3, "a=F");
  EXPECT_EQ(
      refusal(parse_sdp_fingerprint_strict(capital)),
      "the SDP's DTLS fingerprint is ambiguous: an a=fingerprint line not in the strict form");

  SessionKeys keys;
  keys.binding = SecretBytes(repeated(0x19, 32));
  auto tag = answer_binding_tag(keys, 3, chromium_answer(), chromium_offer());
  ASSERT_TRUE(tag.ok());
  EXPECT_TRUE(verify_answer_binding(keys, 3, chromium_answer(), chromium_offer(), *tag).ok());
}

TEST(BindingTag, CoversRoleGenerationAndBothFingerprints) {
  SessionKeys keys;
  keys.binding = SecretBytes(repeated(0x77, 32));
  SessionKeys other;
  other.binding = SecretBytes(repeated(0x78, 32));
  const std::string offer = sdp_with({std::string(kFingerprint)});
  const std::string answer = sdp_with({std::string(kOtherFingerprint)});
  const std::string third = sdp_with({"a=fingerprint:sha-256 AB:CD:EE"});

  auto offer_tag = offer_binding_tag(keys, 0, offer);
  ASSERT_TRUE(offer_tag.ok());
  EXPECT_EQ(offer_tag->size(), 32u);
  // The tag is HMAC over LP(role) LP(generation, 4 bytes big-endian) LP(fp1) LP(fp2).
  std::vector<uint8_t> input;
  put_field(input, bytes_of("offer"));
  put_field(input, std::vector<uint8_t>{0, 0, 1, 2});
  put_field(input, bytes_of(kFingerprintText));
  put_field(input, {});
  EXPECT_EQ(hex(*offer_binding_tag(keys, 0x0102, offer)),
            hex(hmac_sha256_parts(keys.binding, {input})));
  EXPECT_NE(hex(*offer_binding_tag(keys, 1, offer)), hex(*offer_tag));
  EXPECT_TRUE(verify_offer_binding(keys, 0, offer, *offer_tag).ok());

  auto answer_tag = answer_binding_tag(keys, 0, answer, offer);
  ASSERT_TRUE(answer_tag.ok());
  EXPECT_EQ(hex(*answer_tag),
            hex(binding_tag(keys, "answer", 0, "sha-256 AB:CD:EF", kFingerprintText)));
  EXPECT_NE(hex(*answer_binding_tag(keys, 0, third, offer)), hex(*answer_tag));
  EXPECT_NE(hex(*answer_binding_tag(keys, 0, answer, third)), hex(*answer_tag));
  EXPECT_TRUE(verify_answer_binding(keys, 0, answer, offer, *answer_tag).ok());

  auto too_short = *answer_tag;
  too_short.pop_back();
  auto too_long = *answer_tag;
  too_long.push_back(0);
  auto flipped = *answer_tag;
  flipped[31] ^= 0x80;
  const std::pair<const char*, Result<void, PinAuthError>> refused[] = {
      {"another session's keys", verify_answer_binding(other, 0, answer, offer, *answer_tag)},
      {"31 bytes", verify_answer_binding(keys, 0, answer, offer, too_short)},
      {"33 bytes", verify_answer_binding(keys, 0, answer, offer, too_long)},
      {"empty", verify_answer_binding(keys, 0, answer, offer, {})},
      {"one bit", verify_answer_binding(keys, 0, answer, offer, flipped)},
      {"another generation", verify_answer_binding(keys, 1, answer, offer, *answer_tag)},
      {"the offer's tag", verify_answer_binding(keys, 0, answer, offer, *offer_tag)},
      {"an offer tag as an offer's check", verify_offer_binding(other, 0, offer, *offer_tag)},
  };
  for (const auto& [name, result] : refused) {
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().text(), "DTLS binding does not match") << name;
  }
  // The parser's error comes through as it is, the answer's first.
  auto no_fingerprint = verify_answer_binding(keys, 0, sdp_with({}), sdp_with({"a=x\r"}), {});
  ASSERT_FALSE(no_fingerprint.ok());
  EXPECT_EQ(no_fingerprint.error().kind(), PinAuthErrorKind::NoFingerprint);
  auto bad_offer = answer_binding_tag(keys, 0, answer, sdp_with({"a=x\ry"}));
  ASSERT_FALSE(bad_offer.ok());
  EXPECT_EQ(bad_offer.error().reason(), "a CR not right before an LF");
}

}  // namespace
}  // namespace kestrovan::pin

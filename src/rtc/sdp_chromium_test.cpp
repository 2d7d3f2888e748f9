// Our offer against the real browser: headless Chromium (Debian's) takes it through
// setRemoteDescription and answers; the answer must pass our answer reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rtc/sdp_jsep.h"
#include "rtc/testing/sdp_test_offer.h"
#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc {
namespace {

std::string source_dir() {
  const char* root = std::getenv("KESTROVAN_SOURCE_DIR");
  return root ? root : KESTROVAN_SOURCE_DIR;
}

// Runs the Chromium driver on an offer; the answer's SDP, or an error text.
Result<std::string, std::string> chromium_answer_to(const std::string& offer) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("kestrovan-sdp-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  const auto offer_path = dir / "offer.sdp";
  std::ofstream(offer_path, std::ios::binary) << offer;
  const std::string command =
      fmt::format("timeout 90 node '{}/tools/test-peers/answer-offer.mjs' '{}' 2>&1", source_dir(),
                  offer_path.string());
  std::string output = testing::command_output(command);
  std::filesystem::remove_all(dir);
  auto json = nlohmann::json::parse(output.substr(0, output.find('\n')), nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return Err{"the driver printed: " + output};
  if (json.contains("error"))
    return Err{json["error"].get<std::string>()};
  return json["answer"].get<std::string>();
}

bool chromium_available() {
  return std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(source_dir() + "/tools/test-peers/node_modules/playwright-core") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

TEST(SdpChromium, ChromiumAcceptsOurOfferAndItsAnswerReads) {
  if (!chromium_available()) {
    // On CI the peers are installed by tools/install-test-peers: missing there is a failure.
    if (std::getenv("CI"))
      FAIL() << "chromium or playwright-core missing: run tools/install-test-peers";
    GTEST_SKIP() << "chromium or playwright-core missing: run tools/install-test-peers";
  }
  const auto offer = write_offer(sdp_testing::session_offer());
  auto answer_text = chromium_answer_to(offer.to_string());
  ASSERT_TRUE(answer_text) << answer_text.error();
  auto answer = SessionDescription::parse(*answer_text);
  ASSERT_TRUE(answer) << answer.error() << "\n" << *answer_text;
  auto view = read_answer(*answer, offer);
  ASSERT_TRUE(view) << view.error() << "\n" << *answer_text;

  EXPECT_EQ(view->bundle_mids(), (std::vector<std::string>{"0", "1", "2"}));
  const auto& video = view->sections[0];
  EXPECT_EQ(video.direction, MediaDirection::RecvOnly);
  ASSERT_GE(video.codecs.size(), 2u) << *answer_text;
  EXPECT_EQ(video.codecs[0].mime_type, "video/AV1");
  EXPECT_EQ(video.codecs[1].mime_type, "video/VP9");
  for (const auto& c : video.codecs) {
    EXPECT_NE(
        std::find(c.rtcp_feedback.begin(), c.rtcp_feedback.end(), RtcpFeedback{"nack", "pli"}),
        c.rtcp_feedback.end())
        << c.mime_type;
  }
  EXPECT_TRUE(video.rtcp_reduced_size);
  EXPECT_EQ(video.setup, DtlsSetup::Active);
  const auto& audio = view->sections[1];
  ASSERT_EQ(audio.codecs.size(), 1u);
  EXPECT_EQ(audio.codecs[0].sdp_fmtp_line.find("useinbandfec=1") != std::string::npos, true);
  EXPECT_EQ(view->sections[2].sctp_port, kDefaultSctpPort);
  // The answer, written by us and read again, is the same description.
  auto again = SessionDescription::parse(answer->to_string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *answer);
}

// Each codec list a session can offer: AV1 with VP9 behind it, VP9 4:2:0 alone, VP9 4:4:4 alone.
TEST(SdpChromium, ChromiumTakesEveryVideoCodecListASessionOffers) {
  if (!chromium_available()) {
    if (std::getenv("CI"))
      FAIL() << "chromium or playwright-core missing";
    GTEST_SKIP() << "chromium or playwright-core missing";
  }
  const RtpCodecParameters vp9_444{
      "video/VP9", 90000, 0, "profile-id=1", sdp_testing::kVideoFeedback, 98};
  const auto base = std::get<OfferRtpSection>(sdp_testing::session_offer().sections[0]).codecs;
  const std::vector<std::vector<RtpCodecParameters>> lists = {base, {base[1]}, {vp9_444}};
  for (const auto& codecs : lists) {
    auto offer = sdp_testing::session_offer();
    std::get<OfferRtpSection>(offer.sections[0]).codecs = codecs;
    const auto offer_sdp = write_offer(offer);
    auto answer_text = chromium_answer_to(offer_sdp.to_string());
    ASSERT_TRUE(answer_text) << answer_text.error();
    auto answer = SessionDescription::parse(*answer_text);
    ASSERT_TRUE(answer) << answer.error();
    auto view = read_answer(*answer, offer_sdp);
    ASSERT_TRUE(view) << view.error();
    const auto& video = view->sections[0].codecs;
    ASSERT_EQ(video.size(), codecs.size()) << *answer_text;
    for (size_t i = 0; i < codecs.size(); ++i) {
      EXPECT_EQ(video[i].mime_type, codecs[i].mime_type);
      EXPECT_EQ(video[i].payload_type, codecs[i].payload_type);
      EXPECT_EQ(video[i].sdp_fmtp_line, codecs[i].sdp_fmtp_line);
    }
  }
}

TEST(SdpChromium, ChromiumRefusesAnOfferWithoutFingerprint) {
  if (!chromium_available())
    GTEST_SKIP() << "chromium or playwright-core missing";
  auto offer = sdp_testing::session_offer();
  offer.fingerprints.clear();
  auto answer = chromium_answer_to(write_offer(offer).to_string());
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace kestrovan::rtc

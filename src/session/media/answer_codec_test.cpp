#include "session/media/answer_codec.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrovan::session {
namespace {

const VideoCodec kAv1 = VideoCodec::Av1{false};
const VideoCodec kVp9 = VideoCodec::Vp9{media::ChromaFormat::I420, false};

std::string answer(std::string_view video_line, std::string_view eol = "\r\n") {
  return "v=0" + std::string(eol) + "s=-" + std::string(eol) +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111" + std::string(eol) + std::string(video_line) +
         std::string(eol) + "a=rtpmap:45 AV1/90000" + std::string(eol);
}

TEST(AnswerCodecPick, TheAnswersOrderOfPayloadTypesDecides) {
  const std::vector<VideoCodec> both = {kAv1, kVp9};
  struct Case {
    const char* what;
    std::string sdp;
    std::vector<VideoCodec> codecs;
    std::optional<VideoCodec> picked;
    std::string error;
  } cases[] = {
      {"the first offered", answer("m=video 9 UDP/TLS/RTP/SAVPF 45 98"), both, kAv1, ""},
      {"second then first", answer("m=video 9 UDP/TLS/RTP/SAVPF 98 45"), both, kVp9, ""},
      {"only VP9 with rtx", answer("m=video 9 UDP/TLS/RTP/SAVPF 98 99"), both, kVp9, ""},
      {"line feeds only", answer("m=video 9 UDP/TLS/RTP/SAVPF 98", "\n"), both, kVp9, ""},
      {"unknown types first", answer("m=video 9 UDP/TLS/RTP/SAVPF 96 97 45"), both, kAv1, ""},
      {"port 0", answer("m=video 0 UDP/TLS/RTP/SAVPF 45 98"), both, std::nullopt,
       "the viewer accepted none of the offered codecs (AV1, VP9)"},
      {"no match", answer("m=video 9 UDP/TLS/RTP/SAVPF 96 97"), {kVp9}, std::nullopt,
       "the viewer accepted none of the offered codecs (VP9)"},
      {"a type of a codec not offered", answer("m=video 9 UDP/TLS/RTP/SAVPF 45"), {kVp9},
       std::nullopt, "the viewer accepted none of the offered codecs (VP9)"},
      {"no video section", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", both, std::nullopt,
       "the answer has no video media section"},
      {"a line that only mentions m=video", "v=0\r\na=x m=video 9 RTP 98\r\n", both,
       std::nullopt, "the answer has no video media section"},
  };
  for (const auto& c : cases) {
    try {
      const auto picked = answer_codec_pick(c.sdp, c.codecs);
      ASSERT_TRUE(c.picked) << c.what;
      EXPECT_TRUE(picked == *c.picked) << c.what;
    } catch (const Error& e) {
      EXPECT_FALSE(c.picked) << c.what << ": " << e.what();
      EXPECT_EQ(e.joined(), c.error) << c.what;
    }
  }
}

TEST(AnswerCodecPick, NamesEveryCodecOfTheList) {
  const std::vector<VideoCodec> all = {VideoCodec::Av1{true}, kAv1, kVp9,
                                       VideoCodec::Vp9{media::ChromaFormat::I444, false},
                                       VideoCodec::Vp9{media::ChromaFormat::I420, true}};
  EXPECT_EQ(codec_names(all), "AV1 (hardware), AV1, VP9, VP9 4:4:4, VP9 lossless");
}

}  // namespace
}  // namespace kestrovan::session

// The consent and upload flow against the HTTPS double of the hub, with python3's gzip module as
// the reader of what was sent.
#include "diagnostics/upload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "hub/testing/https_double.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::diagnostics {
namespace {

namespace fs = std::filesystem;
using hub::testing::DoubleReply;
using hub::testing::HttpsDouble;
using hub::testing::LogCapture;
using hub::testing::ScriptedHub;
using hub::testing::TestAuthority;
using Kind = DiagnosticsFailure::Kind;

constexpr char kPath[] = "/api/streamers/self/diagnostics";
constexpr char kToken[] = "tok-6b1d9e07-aa";

void write_upload_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What python3's gzip module reads from `body`.
std::string gunzip_with_python(const std::string& body, const fs::path& scratch) {
  const fs::path in = scratch / "body.gz", out = scratch / "body.txt";
  write_upload_file(in, body);
  const std::string command =
      "/usr/bin/python3 -c \"import gzip,sys; "
      "open(sys.argv[2],'wb').write(gzip.open(sys.argv[1]).read())\" '" +
      in.string() + "' '" + out.string() + "'";
  if (std::system(command.c_str()) != 0)
    return "<python could not read it>";
  std::ifstream read(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest()
      : authority_(machine_.root() / "tls"),
        hub_(authority_.issue("hub", "DNS:localhost"), scripted_.handler()) {
    setenv("SSL_CERT_FILE", authority_.ca_file().c_str(), 1);
    config_.server = hub_.base_url();
    config_.streamer_id = *protocol::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    config_.token = kToken;
    config_.name = "Den PC";
    context_.pairing_file = machine_.root() / "state" / "streamer.json";
    context_.settings_file = machine_.root() / "state" / "streamer.toml";
  }
  ~UploadTest() override { unsetenv("SSL_CERT_FILE"); }
  void pair() { write_upload_file(context_.pairing_file, state::encode_streamer_config(config_)); }
  std::vector<nlohmann::json> boxes() const { return machine_.boxes_shown(); }

  platform::sim::TestMachine machine_;
  TestAuthority authority_;
  ScriptedHub scripted_;
  HttpsDouble hub_;
  LogCapture logs_;
  state::StreamerConfig config_;
  DiagnosticsContext context_;
};

TEST(RetryAfterSeconds, PlainDigitsOnly) {
  EXPECT_EQ(retry_after_seconds(std::string("90")), 90u);
  EXPECT_EQ(retry_after_seconds(std::string("+0")), 0u);
  for (const char* bad : {"", "+", "1 ", " 1", "-1", "1.5", "Wed, 21 Oct 2026 07:28:00 GMT",
                          "99999999999999999999", "++1"})
    EXPECT_EQ(retry_after_seconds(std::string(bad)), 3600u) << bad;
  EXPECT_EQ(retry_after_seconds(std::nullopt), 3600u);
}

TEST(GzipReport, OneStreamWithModificationTimeZeroAndUnknownSystem) {
  const std::string body = gzip_report("hello hello hello\n");
  ASSERT_GE(body.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(body[1]), 0x8b);
  EXPECT_EQ(body[3], 0);  // no name, comment or extra field
  EXPECT_EQ(body.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<uint8_t>(body[9]), 255);
}

TEST(OutcomeText, MinutesRoundUpAndAreAtLeastOne) {
  const auto too_many = [](uint64_t s) {
    DiagnosticsFailure f;
    f.kind = Kind::TooMany;
    f.seconds = s;
    return outcome_text(Err{f}, false);
  };
  EXPECT_EQ(too_many(90), "Diagnostics were sent several times already. Try again in 2 min.");
  EXPECT_EQ(too_many(0), "Diagnostics were sent several times already. Try again in 1 min.");
  EXPECT_EQ(too_many(3600), "Diagnostics were sent several times already. Try again in 60 min.");
  DiagnosticsFailure f;
  f.kind = Kind::TooMany;
  f.seconds = 61;
  EXPECT_EQ(outcome_text(Err{f}, true), "이미 여러 번 보냈습니다. 2분 뒤에 다시 해 보세요.");
  EXPECT_EQ(outcome_text(UploadOutcome(int64_t{42}), true),
            "진단을 보냈습니다. 진단 번호는 D-42입니다. 지원팀이 물으면 이 번호를 알려 주세요.");
  f.kind = Kind::Collect;
  f.text = "x \"y\"";
  EXPECT_EQ(f.debug(), R"(Collect("x \"y\""))");
}

TEST_F(UploadTest, PostsTheGzippedReportAsThisPcAndReadsEachAnswer) {
  struct Case {
    DoubleReply reply;
    std::string outcome;  // the id, or the failure's debug form
  };
  const Case cases[] = {
      {{201, R"({"id":42})", {}}, "42"}, {{429, "", {{"Retry-After", "90"}}}, "TooMany(90)"},
      {{429, "", {}}, "TooMany(3600)"},  {{413, "", {}}, "TooLarge"},
      {{401, "", {}}, "Refused"},        {{200, "", {}}, "Server(200)"},
      {{503, "", {}}, "Server(503)"},
  };
  const std::string report = "Kestrovan diagnostics\nversion: 0.5.11\n";
  for (const auto& c : cases)
    scripted_.add(kPath, c.reply);
  for (const auto& c : cases) {
    const UploadOutcome got = upload_diagnostics(config_, gzip_report(report));
    EXPECT_EQ(got ? std::to_string(*got) : got.error().debug(), c.outcome);
  }
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/streamers/self/diagnostics?version=0.5.11");
  EXPECT_EQ(first.headers.at("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(first.headers.at("content-type"), "application/gzip");
  EXPECT_EQ(gunzip_with_python(first.body, machine_.root()), report);
}

TEST_F(UploadTest, ABadServerAddressIsUnreachable) {
  config_.server = "ftp://hub.test/";
  const auto got = upload_diagnostics(config_, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Unreachable);
  EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(UploadTest, TheUserSaysNoAndNothingIsBuiltOrSent) {
  pair();
  send_diagnostics(context_, false);  // the box's default button is No
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Kestrovan \u00b7 Send diagnostics");
  EXPECT_EQ(shown[0]["buttons"], "yes_no");
  EXPECT_EQ(shown[0]["icon"], "question");
  EXPECT_EQ(shown[0]["default"], 1);
  EXPECT_EQ(shown[0]["topmost"], true);
  EXPECT_NE(shown[0]["text"].get<std::string>().find("\n\nSent to localhost. Only support"),
            std::string::npos);
  EXPECT_EQ(hub_.requests().size(), 0u);
  EXPECT_EQ(logs_.matching("diagnostics: the user said no; nothing collected or sent").size(), 1u);
}

TEST_F(UploadTest, WithoutPairingThereIsNowhereToSend) {
  machine_.answer_boxes({.contains = "Send diagnostics now?", .answer = platform::Answer::Yes});
  send_diagnostics(context_, false);
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0]["text"].get<std::string>().find("\n\nSent to . Only support"),
            std::string::npos);
  EXPECT_EQ(shown[1]["text"],
            "This PC is not connected to an account yet, so there is nowhere to send diagnostics.");
  EXPECT_EQ(shown[1]["icon"], "warning");
  EXPECT_EQ(hub_.requests().size(), 0u);
  EXPECT_EQ(logs_.matching("diagnostics not sent: NotPaired").size(), 1u);
}

TEST_F(UploadTest, SentReportsTheNumberAndHoldsNoUserInformationOfTheServer) {
  config_.server = "https://u:p@localhost:" + std::to_string(hub_.port()) + "/";
  pair();
  scripted_.add(kPath, {201, R"({"id":42})", {}});
  machine_.answer_boxes({.contains = "진단을 보낼까요?", .answer = platform::Answer::Yes});
  send_diagnostics(context_, true);
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["title"], "Kestrovan \u00b7 진단 보내기");
  EXPECT_NE(shown[0]["text"].get<std::string>().find("보내는 곳: localhost."), std::string::npos);
  EXPECT_EQ(shown[1]["text"],
            "진단을 보냈습니다. 진단 번호는 D-42입니다. 지원팀이 물으면 이 번호를 알려 주세요.");
  EXPECT_EQ(shown[1]["icon"], "information");
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string report = gunzip_with_python(requests[0].body, machine_.root());
  EXPECT_TRUE(report.starts_with("Kestrovan diagnostics\n")) << report;
  EXPECT_NE(report.find("\nserver: https://localhost:"), std::string::npos) << report;
  EXPECT_EQ(report.find("u:p"), std::string::npos);
  EXPECT_EQ(report.find(kToken), std::string::npos);
  EXPECT_EQ(logs_.matching("diagnostics sent, as the user asked").size(), 1u);
  EXPECT_EQ(logs_.matching("diagnostics collected, as the user asked; sending").size(), 1u);
}

TEST_F(UploadTest, AnUntrustedCertificateIsLoggedAndTheServerCouldNotBeReached) {
  HttpsDouble untrusted(authority_.self_signed("self"), scripted_.handler());
  config_.server = untrusted.base_url();
  pair();
  machine_.answer_boxes({.contains = "Send diagnostics now?", .answer = platform::Answer::Yes});
  send_diagnostics(context_, false);
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["text"],
            "The server could not be reached, so nothing was sent. Check the internet connection "
            "and try again.");
  EXPECT_EQ(logs_
                .matching("diagnostics not sent: Unreachable(\"the server's certificate is not "
                          "trusted on this PC: it is self-signed")
                .size(),
            1u)
      << logs_.all();
}

TEST_F(UploadTest, AReportTooLargeEvenWithTheLogCutDownIsNotSent) {
  // A name of random Hangul syllables that no compressor can shrink below the limit.
  std::string name;
  uint32_t state = 12345;
  while (name.size() < 4'500'000) {
    state = state * 1664525u + 1013904223u;
    std::string syllable;
    const char32_t c = 0xAC00 + (state >> 8) % 11172;
    syllable += static_cast<char>(0xE0 | (c >> 12));
    syllable += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    syllable += static_cast<char>(0x80 | (c & 0x3F));
    name += syllable;
  }
  config_.name = name;
  pair();
  machine_.answer_boxes({.contains = "Send diagnostics now?", .answer = platform::Answer::Yes});
  send_diagnostics(context_, false);
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  const std::string text = shown[1]["text"];
  EXPECT_TRUE(text.starts_with("The diagnostics could not be put together: ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes even with the log cut down")) << text;
  EXPECT_EQ(hub_.requests().size(), 0u);
}

}  // namespace
}  // namespace kestrovan::diagnostics

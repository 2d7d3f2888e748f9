// The offer's bind and the answer's check, the phone's candidates and the grace wait.
#include "session/signalling.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "pin/dtls_binding.h"
#include "protocol/base64.h"
#include "session/paths/udp_check.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string sdp_with_fingerprint(std::string_view hexes) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
         "a=setup:actpass\r\na=fingerprint:sha-256 " +
         std::string(hexes) + "\r\n";
}
const std::string kPcFp =
    "5C:13:A9:1E:88:0F:4B:7D:22:E6:93:C1:0A:5F:B8:34:D2:71:6E:9C:03:AB:58:F4:27:80:1D:C6:E9:3B:72:A5";
const std::string kViewerFp =
    "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00";

SessionBinding bound() {
  auto keys = std::make_shared<pin::SessionKeys>();
  keys->binding = pin::SecretBytes(std::vector<uint8_t>(32, 0x42));
  return SessionBinding{keys, {}};
}

protocol::Uuid some_uuid() {
  protocol::Uuid u;
  u.bytes[15] = 9;
  return u;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.joined();
  }
  return "<no error>";
}

TEST(OfferText, WithoutABindingNothingIsBoundOrRecorded) {
  SessionBinding none;
  const auto offer = sdp_with_fingerprint(kPcFp);
  EXPECT_EQ(offer_text(none, 0, offer), std::nullopt);
  // An answer with or without bind, even one whose fingerprint is unreadable, is taken.
  answer_check(none, 0, "garbage", offer, std::nullopt);
  answer_check(none, 0, "garbage", offer, std::string("not base64!"));
  EXPECT_FALSE(none.record.pc);
  EXPECT_FALSE(none.record.viewer);
}

TEST(OfferText, BindsTheOfferAndTheAnswerChecksAgainstIt) {
  auto binding = bound();
  const auto offer = sdp_with_fingerprint(kPcFp);
  const auto answer = sdp_with_fingerprint(kViewerFp);
  const auto bind = offer_text(binding, 0, offer);
  ASSERT_TRUE(bind);
  auto expected = pin::offer_binding_tag(*binding.keys, 0, offer);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*bind, protocol::base64_encode(std::span<const uint8_t>(expected.value())));
  EXPECT_EQ(binding.record.pc, "sha-256 " + kPcFp);

  auto tag = pin::answer_binding_tag(*binding.keys, 0, answer, offer);
  ASSERT_TRUE(tag.ok());
  const auto good = protocol::base64_encode(std::span<const uint8_t>(tag.value()));
  answer_check(binding, 0, answer, offer, good);
  EXPECT_EQ(binding.record.viewer, "sha-256 " + kViewerFp);
  // The same answer for another generation has another tag.
  EXPECT_EQ(error_of([&] { answer_check(binding, 1, answer, offer, good); }).rfind(
                "the answer's bind: ", 0),
            0u);
}

TEST(AnswerCheck, RefusesInTheOrderOfItsChecks) {
  const auto offer = sdp_with_fingerprint(kPcFp);
  const auto answer = sdp_with_fingerprint(kViewerFp);
  const auto other_answer = sdp_with_fingerprint(kPcFp);
  auto binding = bound();
  auto tag = pin::answer_binding_tag(*binding.keys, 0, answer, offer);
  auto other_tag = pin::answer_binding_tag(*binding.keys, 0, other_answer, offer);
  ASSERT_TRUE(tag.ok() && other_tag.ok());
  const auto good = protocol::base64_encode(std::span<const uint8_t>(tag.value()));
  const std::vector<uint8_t> short_tag(tag.value().begin(), tag.value().begin() + 31);
  struct Case {
    const char* what;
    std::optional<std::string> bind;
    std::string expected_start;
  } cases[] = {
      {"no bind", std::nullopt, "the answer has no bind"},
      {"not base64", std::string("%%%%"), "its bind: "},
      {"unpadded base64", good.substr(0, good.size() - 1), "its bind: "},
      {"31 bytes", protocol::base64_encode(std::span<const uint8_t>(short_tag)),
       "the answer's bind: "},
      {"the tag of another answer",
       protocol::base64_encode(std::span<const uint8_t>(other_tag.value())),
       "the answer's bind: "},
  };
  for (const auto& c : cases) {
    auto b = bound();
    const auto text = error_of([&] { answer_check(b, 0, answer, offer, c.bind); });
    EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << c.what << ": " << text;
    EXPECT_FALSE(b.record.viewer) << c.what;
  }
  // A later answer (a restart's) must repeat the recorded fingerprint.
  auto b = bound();
  b.record.viewer = "sha-256 " + kPcFp;
  EXPECT_EQ(error_of([&] { answer_check(b, 0, answer, offer, good); }),
            "the viewer's answer: its DTLS fingerprints changed in an ICE restart");
}

TEST(OfferText, AnOfferWithoutAFingerprintFailsAndEndsWithPinWrong) {
  auto binding = bound();
  const auto text = error_of([&] { offer_text(binding, 0, "v=0\r\n"); });
  EXPECT_EQ(text.rfind("this PC's offer: its DTLS fingerprint: ", 0), 0u) << text;
  RecordedLog log;
  EXPECT_EQ(binding_failure_reason(Error("the answer has no bind"), some_uuid()), "pin wrong");
  EXPECT_EQ(log.count("the session's DTLS binding does not hold: the answer has no bind",
                      log::Level::Warn),
            1u);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

TEST(RemoteCandidateAdd, BlankLinesAddNothingAndRefusalsOnlyLog) {
  asio::io_context io;
  RecordedLog log;
  std::vector<webrtc::RTCIceCandidateInit> added;
  bool refuse = false;
  AddRemoteCandidate add =
      [&](webrtc::RTCIceCandidateInit c) -> asio::awaitable<Result<void, webrtc::WebrtcError>> {
    added.push_back(std::move(c));
    if (refuse)
      co_return Err{webrtc::WebrtcError::general("no such address")};
    co_return Result<void, webrtc::WebrtcError>();
  };
  const auto id = some_uuid();
  auto call = [&](std::string line) -> asio::awaitable<int> {
    protocol::signal_payload::Ice ice{line, "0", uint16_t{0}};
    auto adding = remote_candidate_add(add, std::move(ice), id);
    co_await std::move(adding);
    co_return 0;
  };
  run(io, call(""));
  run(io, call(" \t\r\n"));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(log.count("the phone has no more candidates", log::Level::Debug), 2u);

  const std::string host = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";
  run(io, call(host));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].candidate, host);
  EXPECT_EQ(added[0].sdp_mid, "0");
  EXPECT_EQ(log.count("a candidate of the phone: " + candidate_summary(host),
                      log::Level::Info),
            1u);
  refuse = true;
  run(io, call(host));
  EXPECT_EQ(log.count("a candidate of the phone not taken (" + candidate_summary(host) +
                          "): no such address",
                      log::Level::Info),
            1u);
}

TEST(EndAfterGrace, AnEndEndsItAtOnceSignalsAreDroppedTheTimeGivesTheReason) {
  platform::ManualClock clock;
  asio::io_context io;
  {
    auto channel = session_command_channel();
    channel.sender.send(SessionSignal{protocol::signal_payload::Ice{"x", {}, {}}});
    channel.sender.send(SessionEnd{false});
    auto outcome = run(io, end_after_grace("connection closed", 2s, channel.receiver, clock));
    ASSERT_TRUE(std::holds_alternative<NegotiationEnded>(outcome));
    EXPECT_FALSE(std::get<NegotiationEnded>(outcome).may_return);
  }
  {
    auto channel = session_command_channel();
    auto f = asio::co_spawn(io, end_after_grace("connection closed", 2s, channel.receiver, clock),
                            asio::use_future);
    // Handlers run in order: once this one ran, the wait has taken its start time.
    std::promise<void> began;
    asio::post(io, [&] { began.set_value(); });
    std::thread runner([&] { io.run(); });
    began.get_future().wait();
    channel.sender.send(SessionSignal{protocol::signal_payload::Ice{"x", {}, {}}});
    clock.advance(1999ms);
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    auto outcome = f.get();
    runner.join();
    io.restart();
    ASSERT_TRUE(std::holds_alternative<NegotiationReason>(outcome));
    EXPECT_EQ(std::get<NegotiationReason>(outcome).text, "connection closed");
  }
  {
    // A closed channel gives the reason at once.
    auto channel = session_command_channel();
    channel.sender = SessionCommandSender();
    auto outcome = run(io, end_after_grace("input channel closed", 2s, channel.receiver, clock));
    ASSERT_TRUE(std::holds_alternative<NegotiationReason>(outcome));
    EXPECT_EQ(std::get<NegotiationReason>(outcome).text, "input channel closed");
  }
}

}  // namespace
}  // namespace kestrovan::session

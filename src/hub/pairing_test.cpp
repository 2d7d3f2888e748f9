// Pairing by code against the hub double over real TLS, and the helpers every hub request shares.
#include "hub/pairing.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "hub/testing/https_double.h"
#include "hub/pairing_console.h"
#include "hub/pairing_helpers.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;
using testing::DoubleReply;
using testing::error_of;
using testing::HttpsDouble;
using testing::LogCapture;
using testing::ScriptedHub;
using testing::TestAuthority;

constexpr char kId[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr char kPairedToken[] = "tok-secret-1";

TEST(ServerBase, NormalisesSchemePathAndQuery) {
  EXPECT_EQ(ServerBase::parse("HTTPS://hub.example/base?x=1").text(), "https://hub.example/base/");
  EXPECT_EQ(ServerBase::parse("https://hub.example").join("api/pairing"),
            "https://hub.example/api/pairing");
  EXPECT_EQ(ServerBase::parse("https://hub.example/k/").join("api/pairing/poll"),
            "https://hub.example/k/api/pairing/poll");
  EXPECT_EQ(error_of([] { ServerBase::parse("ftp://hub.example/"); }),
            "server URL must start with http:// or https://");
  EXPECT_EQ(error_of([] {
              ServerBase::parse("not a url");
            }).rfind("invalid server URL \"not a url\": ", 0),
            0u);
  EXPECT_EQ(without_trailing_slashes("https://hub.example/x///"), "https://hub.example/x");
}

TEST(DurationWords, RoundsUpToTheUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 seconds"},   {1, "1 second"},  {59, "59 seconds"}, {60, "1 minute"}, {61, "2 minutes"},
      {119, "2 minutes"}, {3600, "1 hour"}, {3601, "2 hours"},  {5400, "2 hours"}};
  for (auto [secs, words] : cases)
    EXPECT_EQ(duration_words(secs), words) << secs;
}

TEST(ServerRefusal, BuildsTheBlockedAddressSentence) {
  EXPECT_EQ(server_refusal_from_response(
                429, R"({"code":"blocked","reason":" too many tries ","retry_after_secs":90})"),
            "this network address is blocked for now: too many tries It lifts by itself in about "
            "2 minutes. To have it lifted sooner, contact the operator of this service.");
  EXPECT_EQ(server_refusal_from_response(
                429, R"({"code":"blocked","reason":"  ","retry_after_secs":0,"contact":"ops@x"})"),
            "this network address is blocked for now To have it lifted sooner, contact: ops@x");
  EXPECT_EQ(server_refusal_from_response(429, R"({"code":"blocked","retry_after_secs":-5})"),
            "this network address is blocked for now To have it lifted sooner, contact the "
            "operator of this service.");
  EXPECT_FALSE(server_refusal_from_response(429, R"({"code":"slow"})"));
  EXPECT_FALSE(server_refusal_from_response(429, "busy"));
  EXPECT_FALSE(server_refusal_from_response(403, R"({"code":"blocked"})"));
}

TEST(PairingConsole, CodeDisplayAndAnswers) {
  EXPECT_EQ(pairing_code_display("123456"), "123 456");
  EXPECT_EQ(pairing_code_display("12"), "12");
  EXPECT_EQ(pairing_code_display("123"), "123 ");
  EXPECT_EQ(pairing_code_display("12\xea\xb0\x80"),
            "12\xea\xb0\x80");  // no split inside a character
  for (const char* yes : {"y", " YES ", "예", "네\r"})
    EXPECT_TRUE(is_yes_answer(yes)) << yes;
  for (const char* no : {"", "yep", "n", "no"})
    EXPECT_FALSE(is_yes_answer(no)) << no;
}

// The hub double on https://localhost with a certificate of a test authority this process trusts.
class PairingFlow : public ::testing::Test {
 protected:
  PairingFlow()
      : machine_({.manual_clock = true}),
        authority_(machine_.root() / "tls"),
        hub_(authority_.issue("hub", "DNS:localhost,IP:127.0.0.1"), scripted_.handler()) {
    setenv("SSL_CERT_FILE", authority_.ca_file().c_str(), 1);
    options_.wait = [this](std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      machine_.clock().advance(d);
      return true;
    };
  }
  ~PairingFlow() override { unsetenv("SSL_CERT_FILE"); }

  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::clock().system_now().time_since_epoch())
        .count();
  }
  void code(const std::string& code, int64_t expires_in = 600) {
    scripted_.add("/api/pairing",
                  {200, fmt::format(R"({{"code":"{}","poll_key":"pk-{}","expires_at":{}}})", code,
                                    code, now() + expires_in)});
  }
  void poll(unsigned status, std::string body) {
    scripted_.add("/api/pairing/poll", {status, std::move(body)});
  }
  void paired(const std::string& owner, const std::string& token = kPairedToken) {
    poll(200, fmt::format(R"({{"state":"paired","streamer_id":"{}","token":"{}","owner":"{}"}})",
                          kId, token, owner));
  }
  void confirm(const std::string& owner, int64_t answer_in = 120) {
    poll(200, fmt::format(R"({{"state":"confirm","owner":"{}","claim":"c-{}","answer_by":{}}})",
                          owner, owner, now() + answer_in));
  }
  // An asker that answers from `answers` in turn and records what it was asked.
  PairingAsker asker(std::vector<bool> answers) {
    return [this, answers](const std::string& owner, std::chrono::nanoseconds limit) {
      asked_.push_back({owner, std::chrono::duration_cast<std::chrono::seconds>(limit)});
      return asked_.size() <= answers.size() && answers[asked_.size() - 1];
    };
  }
  std::vector<testing::DoubleRequest> requests_to(const std::string& path) {
    std::vector<testing::DoubleRequest> out;
    for (auto& r : hub_.requests())
      if (r.target.substr(0, r.target.find('?')) == path)
        out.push_back(r);
    return out;
  }

  platform::sim::TestMachine machine_;
  TestAuthority authority_;
  ScriptedHub scripted_;
  HttpsDouble hub_;
  PairingOptions options_;
  std::vector<std::chrono::seconds> waits_;
  std::vector<std::pair<std::string, std::chrono::seconds>> asked_;
  LogCapture logs_;
};

TEST_F(PairingFlow, ConfirmedOwnerJoinsWithoutASecondQuestion) {
  code("123456");
  poll(200, R"({"state":"waiting"})");
  confirm("alice");
  paired("alice");
  auto config = pairing_over_http(hub_.base_url(), "Den PC", asker({true}), options_);

  EXPECT_EQ(config.server, hub_.base_url().substr(0, hub_.base_url().size() - 1));
  EXPECT_EQ(config.streamer_id.to_string(), kId);
  EXPECT_EQ(config.token, kPairedToken);
  EXPECT_EQ(config.name, "Den PC");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].first, "alice");
  EXPECT_EQ(asked_[0].second, 116s);  // 120 s from the script, less the two 2 s poll waits

  auto starts = requests_to("/api/pairing");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].method, "POST");
  EXPECT_EQ(starts[0].body, R"({"name":"Den PC","confirms":true})");
  EXPECT_EQ(starts[0].headers["content-type"], "application/json");
  auto polls = requests_to("/api/pairing/poll");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].body, R"({"code":"123456","poll_key":"pk-123456"})");
  // The answer goes out once, at once after the question (no 2 s wait before it).
  EXPECT_EQ(
      polls[2].body,
      R"({"code":"123456","poll_key":"pk-123456","answer":{"claim":"c-alice","accept":true}})");
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{2s, 2s}));
  EXPECT_EQ(logs_.matching("pairing code").size(), 1u);
  EXPECT_NE(logs_.all().find("code=123 456"), std::string::npos);
  EXPECT_EQ(logs_.all().find(kPairedToken), std::string::npos);
}

TEST_F(PairingFlow, AnUnwantedOwnerIsRemovedWithTheNewTokenAndANewCodeShown) {
  code("111111");
  code("222222");
  paired("mallory", "tok-of-mallory");  // no confirm step: asked with 300 s, answered no
  confirm("alice", -30);                // answer_by already past: asked with 0 s
  confirm("alice");
  paired("alice");
  auto config = pairing_over_http(hub_.base_url(), "Den", asker({false, false, true}), options_);
  EXPECT_EQ(config.token, kPairedToken);

  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_EQ(asked_[0], std::make_pair(std::string("mallory"), std::chrono::seconds(300)));
  EXPECT_EQ(asked_[1], std::make_pair(std::string("alice"), std::chrono::seconds(0)));
  auto removals = requests_to("/api/streamers/self");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_EQ(removals[0].headers["authorization"], "Bearer tok-of-mallory");
  EXPECT_EQ(requests_to("/api/pairing").size(), 2u);
  auto polls = requests_to("/api/pairing/poll");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_NE(polls[1].body.find(R"("code":"222222")"), std::string::npos);
  EXPECT_NE(polls[2].body.find(R"("answer":{"claim":"c-alice","accept":false})"),
            std::string::npos);
  // The double answers 404 to the removal: any answer counts as done.
  EXPECT_EQ(logs_.matching("took this PC off the account it was not to go to status=404").size(),
            1u);
  EXPECT_EQ(logs_.all().find("tok-of-mallory"), std::string::npos);
}

TEST_F(PairingFlow, RefusalsEndTheFlowOrAreRetriedByStatus) {
  struct Case {
    unsigned status;
    const char* body;
    const char* error;  // empty: retried
  };
  const Case cases[] = {
      {403, R"({"error":"this account may not add PCs"})",
       "the server refused (403 Forbidden): this account may not add PCs"},
      {401, "", "the server refused (401 Unauthorized): "},
      {429, R"({"error":"slow down","code":"blocked","retry_after_secs":61})", ""},
      {500, "oops", ""},
  };
  for (const auto& c : cases) {
    ScriptedHub scripted;
    HttpsDouble hub(authority_.issue("hub" + std::to_string(c.status), "DNS:localhost"),
                    scripted.handler());
    scripted.add("/api/pairing", {c.status, c.body});
    scripted.add("/api/pairing", {200, R"({"code":"123456","poll_key":"k","expires_at":1})"});
    scripted.add("/api/pairing/poll",
                 {200, fmt::format(R"({{"state":"paired","streamer_id":"{}","token":"t"}})", kId)});
    waits_.clear();
    const std::string error = error_of([&] {
      pairing_over_http(hub.base_url(), "Den", automatic_confirmer("pair --yes"), options_);
    });
    if (*c.error) {
      EXPECT_EQ(error, c.error) << c.status;
    } else {
      EXPECT_EQ(error, "(no error)") << c.status;
      EXPECT_EQ(waits_.front(), 1s) << c.status;
    }
  }
  auto retried = logs_.matching(
      "pairing: the server refused (429 Too Many Requests): slow down; "
      "this network address is blocked for now It lifts by itself in "
      "about 2 minutes.");
  EXPECT_EQ(retried.size(), 1u);
  EXPECT_NE(retried[0].find("; trying again in 1s"), std::string::npos);
  EXPECT_EQ(
      logs_
          .matching("pairing: the server refused (500 Internal Server Error): ; trying again in 1s")
          .size(),
      1u);
}

TEST_F(PairingFlow, GoneStartsBackOffAndAGonePollAsksForANewCodeAtOnce) {
  for (int i = 0; i < 7; ++i)
    scripted_.add("/api/pairing", {410, ""});
  code("123456");
  code("654321");
  poll(410, "");
  paired("alice");
  pairing_over_http(hub_.base_url(), "Den", asker({true}), options_);
  // Seven refused starts: 1, 2, 4, 8, 16, 30, 30; then the 2 s before each poll.
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 2s, 2s}));
  EXPECT_EQ(logs_.matching("pairing: the server has no pairing to offer; trying again in").size(),
            7u);
  EXPECT_EQ(logs_.matching("the pairing code expired; asking for a new one").size(), 1u);
  EXPECT_EQ(requests_to("/api/pairing").size(), 9u);
}

TEST_F(PairingFlow, FailingPollsAreRetriedUntilAnHourPastTheExpiry) {
  code("111111", -3601);  // expired over an hour ago: a failing poll means a new code, silently
  code("222222");
  poll(503, "");
  poll(200, R"({"state":"nonsense"})");
  paired("alice");
  pairing_over_http(hub_.base_url(), "Den", asker({true}), options_);
  // 2 (poll, 503, new code) 2 (poll, bad answer) 1 (retry) 2 (poll, paired).
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{2s, 2s, 1s, 2s}));
  auto retried = logs_.matching("pairing: reading the server's answer: unknown variant `nonsense`");
  EXPECT_EQ(retried.size(), 1u);
  EXPECT_EQ(logs_.matching("503").size(), 0u);
}

TEST_F(PairingFlow, AnExpiryAtTheEndOfTimeKeepsRetrying) {
  scripted_.add("/api/pairing",
                {200, R"({"code":"123456","poll_key":"k","expires_at":9223372036854775807})"});
  poll(503, "");
  paired("alice");
  pairing_over_http(hub_.base_url(), "Den", asker({true}), options_);
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{2s, 1s, 2s}));
}

TEST_F(PairingFlow, CertificateProblemsAreFinal) {
  ScriptedHub scripted;
  scripted.add("/api/pairing", {200, "{}"});
  HttpsDouble self_signed(authority_.self_signed("stranger"), scripted.handler());
  EXPECT_EQ(error_of([&] {
              pairing_over_http(self_signed.base_url(), "Den", {}, options_);
            }).rfind("the server's certificate is not trusted on this PC: it is self-signed", 0),
            0u);
  HttpsDouble other_name(authority_.issue("other", "DNS:other.example"), scripted.handler());
  EXPECT_EQ(error_of([&] { pairing_over_http(other_name.base_url(), "Den", {}, options_); })
                .rfind("the server's certificate is for another name than the one in the server "
                       "address; use the name the certificate was issued for: ",
                       0),
            0u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PairingFlow, AStopEndsTheWait) {
  scripted_.add("/api/pairing", {500, ""});
  std::stop_source stop;
  options_.stop = stop.get_token();
  options_.wait = [&](std::chrono::nanoseconds) {
    stop.request_stop();
    return false;
  };
  EXPECT_THROW(pairing_over_http(hub_.base_url(), "Den", {}, options_), PairingCancelled);
}

}  // namespace
}  // namespace kestrovan::hub

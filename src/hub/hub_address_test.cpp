#include "hub/hub_address.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "hub/connect_loop.h"
#include "hub/pairing_helpers.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

TEST(HubWsUrl, SchemePathAndTokenFollowTheServerAddress) {
  struct Case {
    const char* server;
    const char* token;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"https://hub.example/base/", "abc", true, "hub.example", "443", "/base/ws?token=abc"},
      {"http://hub.example", "abc", false, "hub.example", "80", "/ws?token=abc"},
      {"HTTPS://hub.example:8443//?x=1&token=old", "a b&c=d", true, "hub.example", "8443",
       "/ws?token=a+b%26c%3Dd"},
      {"http://[::1]:9/k", "t", false, "::1", "9", "/k/ws?token=t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto url = hub_ws_url({c.server, {}, c.token, "pc"});
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
  }
}

TEST(HubWsUrl, RefusesOtherSchemesAndNonUrls) {
  try {
    (void)hub_ws_url({"ftp://hub.example/", {}, "t", "pc"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "server URL must start with http:// or https://");
  }
  try {
    (void)hub_ws_url({"hub example", {}, "t", "pc"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "invalid server URL \"hub example\"");
  }
}

TEST(ServerRefusal, OnlyABlocked429HasAText) {
  EXPECT_EQ(server_refusal_from_response(429u, R"({"code":"blocked","contact":" ops@x "})"),
            "this network address is blocked for now To have it lifted sooner, contact: ops@x");
  EXPECT_EQ(
      server_refusal_from_response(429u, R"({"code":"blocked","retry_after_secs":3600})"),
      "this network address is blocked for now It lifts by itself in about 1 hour. To have it "
      "lifted sooner, contact the operator of this service.");
  EXPECT_FALSE(server_refusal_from_response(429u, R"({"code":"busy"})"));
  EXPECT_FALSE(server_refusal_from_response(429u, "[1]"));
  EXPECT_FALSE(server_refusal_from_response(503u, R"({"code":"blocked"})"));
  EXPECT_EQ(server_refusal_from_response(429u, R"({"code":"blocked","retry_after_secs":0})")
                ->find("lifts by itself"),
            std::string::npos);
}

TEST(DurationWords, RoundsUpToWholeUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 seconds"},   {1, "1 second"},  {60, "1 minute"}, {61, "2 minutes"},
      {119, "2 minutes"}, {3600, "1 hour"}, {5400, "2 hours"}};
  for (const auto& [secs, words] : cases)
    EXPECT_EQ(duration_words(secs), words) << secs;
}

TEST(ReconnectWaits, JitterStaysInItsRange) {
  for (const auto d : {std::chrono::nanoseconds(1s), std::chrono::nanoseconds(30s)}) {
    for (int i = 0; i < 200; ++i) {
      const auto w = hub_reconnect_jitter(d);
      EXPECT_GE(w, d / 2);
      EXPECT_LT(w, d * 3 / 2);
    }
  }
  for (int i = 0; i < 200; ++i) {
    const auto w = hub_reconnect_soon();
    EXPECT_GE(w, 1s);
    EXPECT_LT(w, 10s);
  }
  auto b = std::chrono::nanoseconds(1s);
  for (const auto want : {2s, 4s, 8s, 16s, 30s, 30s}) {
    b = backoff_doubled(b);
    EXPECT_EQ(b, want);
  }
}

TEST(ReconnectWaits, SuspendedRetrySecondsFromTheEnvironment) {
  const std::pair<const char*, uint64_t> cases[] = {{"120", 120},
                                                    {"+7", 7},
                                                    {"abc", 3600},
                                                    {"-5", 3600},
                                                    {"", 3600},
                                                    {"+", 3600},
                                                    {"18446744073709551615", UINT64_MAX},
                                                    {"18446744073709551616", 3600},
                                                    {" 5", 3600}};
  for (const auto& [text, secs] : cases)
    EXPECT_EQ(suspended_retry_secs_from(text), secs) << text;
  EXPECT_EQ(suspended_retry_secs_from(nullptr), 3600u);
}

}  // namespace
}  // namespace kestrovan::hub

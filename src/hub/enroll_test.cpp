// Enrolment against the hub double over real TLS.
#include "hub/enroll.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/error.h"
#include "hub/testing/https_double.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

using testing::HttpsDouble;
using testing::LogCapture;
using testing::ScriptedHub;
using testing::TestAuthority;

class Enrolment : public ::testing::Test {
 protected:
  Enrolment()
      : authority_(machine_.root() / "tls"),
        hub_(authority_.issue("hub", "DNS:localhost"), scripted_.handler()) {
    setenv("SSL_CERT_FILE", authority_.ca_file().c_str(), 1);
  }
  ~Enrolment() override { unsetenv("SSL_CERT_FILE"); }
  std::string error_of(const std::string& server) {
    try {
      enroll_over_http(server, "ann", "pw-secret", "Den");
    } catch (const Error& e) {
      return e.joined();
    }
    return "(no error)";
  }

  platform::sim::TestMachine machine_;
  TestAuthority authority_;
  ScriptedHub scripted_;
  HttpsDouble hub_;
  LogCapture logs_;
};

TEST_F(Enrolment, SendsTheAccountAndKeepsTheServerWithoutTrailingSlash) {
  scripted_.add("/api/streamers/enroll",
                {200, R"({"streamer_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","token":"tk"})"});
  auto config = enroll_over_http(hub_.base_url(), "ann", "pw-secret", "Den");
  EXPECT_EQ(config.server + "/", hub_.base_url());
  EXPECT_EQ(config.streamer_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(config.token, "tk");
  auto seen = hub_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"username":"ann","password":"pw-secret","name":"Den"})");
  EXPECT_EQ(logs_.all().find("pw-secret"), std::string::npos);
}

TEST_F(Enrolment, RefusalsAndBadAnswers) {
  scripted_.add("/api/streamers/enroll",
                {429, R"({"error":"slow down","code":"blocked","contact":"ops@hub"})"});
  scripted_.add("/api/streamers/enroll", {401, R"({"error":"wrong password"})"});
  scripted_.add("/api/streamers/enroll", {200, R"({"token":"tk"})"});
  EXPECT_EQ(error_of(hub_.base_url()),
            "enrollment failed (429 Too Many Requests): slow down; this network address is "
            "blocked for now To have it lifted sooner, contact: ops@hub");
  EXPECT_EQ(error_of(hub_.base_url()), "enrollment failed (401 Unauthorized): wrong password");
  EXPECT_EQ(error_of(hub_.base_url())
                .rfind("parsing enrollment response: missing field `streamer_id`", 0),
            0u);
  EXPECT_EQ(error_of("https://127.0.0.1:1/").rfind("contacting server: ", 0), 0u);
}

}  // namespace
}  // namespace kestrovan::hub

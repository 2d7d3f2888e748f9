// The HTTPS client against real TLS peers: time limits, redirects and status texts.
#include "hub/http_client.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "hub/testing/https_double.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;
using testing::HttpsDouble;
using testing::ScriptedHub;
using testing::TestAuthority;

class HttpClient : public ::testing::Test {
 protected:
  HttpClient() : authority_(machine_.root() / "tls") {
    setenv("SSL_CERT_FILE", authority_.ca_file().c_str(), 1);
  }
  ~HttpClient() override { unsetenv("SSL_CERT_FILE"); }
  platform::sim::TestMachine machine_;
  TestAuthority authority_;
};

TEST_F(HttpClient, APeerThatNeverAnswersEndsAtTheTimeLimit) {
  // Connections complete in the kernel's backlog, but nothing ever speaks TLS.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  request.time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto sent = http_send(request);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().timed_out);
  EXPECT_FALSE(sent.error().certificate);
  EXPECT_EQ(sent.error().error.root_cause(), "the request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpClient, RedirectsOnlyForGetAndNeverDownToPlainHttp) {
  ScriptedHub plain_script;
  plain_script.add("/file", {200, "plain"});
  HttpsDouble plain({}, plain_script.handler());
  ScriptedHub script;
  script.add("/download/windows", {302, "", {{"location", "/files/v2.exe"}}});
  script.add("/files/v2.exe", {200, "MZ-bytes"});
  script.add("/down", {301, "", {{"location", plain.base_url("127.0.0.1") + "file"}}});
  HttpsDouble hub(authority_.issue("hub", "DNS:localhost"), script.handler());

  HttpRequest get;
  get.url = hub.base_url() + "download/windows";
  get.redirects = 5;
  auto got = http_send(get);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "MZ-bytes");

  HttpRequest post = get;
  post.method = "POST";
  auto posted = http_send(post);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 302u);

  get.url = hub.base_url() + "down";
  auto down = http_send(get);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 301u) << down->body;
  EXPECT_TRUE(plain.requests().empty());

  // Plain HTTP itself works when the address says so.
  HttpRequest direct;
  direct.url = plain.base_url("127.0.0.1") + "file";
  EXPECT_EQ(http_send(direct)->body, "plain");
}

TEST(HttpStatusText, StandardPhrasesAndUnknownOnes) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kestrovan::hub

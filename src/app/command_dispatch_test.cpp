// The dispatch of the real kestrovan-streamer binary for pairing and enrolment, against the hub
// double over real TLS (the binary trusts the test authority through SSL_CERT_FILE).
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "hub/testing/https_double.h"
#include "platform/sim/testing/testing.h"
#include "state/streamer_config.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using hub::testing::HttpsDouble;
using hub::testing::ScriptedHub;
using hub::testing::TestAuthority;

constexpr char kId[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
      : authority_(machine_.root() / "tls"),
        hub_(authority_.issue("hub", "DNS:localhost"), scripted_.handler()) {}

  // `args` are plain words; `input` becomes standard input (a file, so no terminal).
  Ran run(const std::string& args, const std::string& input = "", const std::string& env = "") {
    const fs::path in = machine_.root() / "in.txt", out = machine_.root() / "out.txt",
                   err = machine_.root() / "err.txt";
    std::ofstream(in, std::ios::binary) << input;
    const std::string line = env + " SSL_CERT_FILE=" + authority_.ca_file().string() + " " +
                             std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer " +
                             args + " <" + in.string() + " >" + out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    Ran ran;
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_file(out);
    ran.err = read_file(err);
    return ran;
  }
  fs::path config() const { return machine_.root() / "cfg" / "streamer.json"; }

  platform::sim::TestMachine machine_;
  TestAuthority authority_;
  ScriptedHub scripted_;
  HttpsDouble hub_;
};

TEST_F(Dispatch, EnrollReadsOnePasswordLineFromStandardInput) {
  fs::create_directories(config().parent_path());
  scripted_.add("/api/streamers/enroll",
                {200, std::string(R"({"streamer_id":")") + kId + R"(","token":"tk-1"})"});
  Ran ran = run(
      "enroll --server " + hub_.base_url() + " --user ann --name Den --config " + config().string(),
      "pw-secret\r\nsecond line\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out.find("Password for"), std::string::npos);
  EXPECT_NE(ran.out.find(std::string("Enrolled Den as ") + kId + ". Saved to " + config().string() +
                         "\n"),
            std::string::npos);
  EXPECT_EQ(ran.out.find("pw-secret"), std::string::npos);
  EXPECT_EQ(ran.out.find("tk-1"), std::string::npos);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].body, R"({"username":"ann","password":"pw-secret","name":"Den"})");
  auto saved = state::load_streamer_config(config());
  EXPECT_EQ(saved.token, "tk-1");
  EXPECT_EQ(saved.server + "/", hub_.base_url());
}

TEST_F(Dispatch, PairWithYesShowsTheCodeAndSaves) {
  fs::create_directories(config().parent_path());
  scripted_.add("/api/pairing",
                {200, R"({"code":"123456","poll_key":"k","expires_at":9999999999})"});
  scripted_.add("/api/pairing/poll", {200, std::string(R"({"state":"paired","streamer_id":")") +
                                               kId + R"(","token":"tk-2","owner":"alice"})"});
  Ran ran =
      run("pair --yes --server " + hub_.base_url() + " --name Den --config " + config().string());
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("enter this code under 'Add PC' in the web console:\n\n      123 456\n"),
            std::string::npos);
  EXPECT_NE(ran.out.find("connecting to alice's account: confirmed by starting `pair --yes`"),
            std::string::npos);
  EXPECT_NE(ran.out.find(std::string("Connected Den as ") + kId + ". Saved to "),
            std::string::npos);
  EXPECT_EQ(state::load_streamer_config(config()).token, "tk-2");
  EXPECT_EQ(ran.out.find("tk-2"), std::string::npos);
  // The setup window follows pairing through pairing-now.json beside streamer.json.
  std::ifstream now(config().parent_path() / "pairing-now.json");
  std::string text((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("state":"paired")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("owner":"alice")"), std::string::npos) << text;
}

TEST_F(Dispatch, PairWithNobodyToAnswerRemovesThePcAndARefusalEndsIt) {
  scripted_.add("/api/pairing",
                {200, R"({"code":"123456","poll_key":"k","expires_at":9999999999})"});
  scripted_.add("/api/pairing", {403, R"({"error":"no more PCs on this account"})"});
  scripted_.add("/api/pairing/poll", {200, std::string(R"({"state":"paired","streamer_id":")") +
                                               kId + R"(","token":"tk-3","owner":"mallory"})"});
  Ran ran = run("pair --server " + hub_.base_url() + " --config " + config().string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.out.find("Connect this PC to account mallory?\n\nThis account will be able to "
                         "control this PC remotely at any time."),
            std::string::npos);
  EXPECT_NE(ran.out.find("  Nobody can answer here: not connected. (Run with --yes to connect "
                         "without asking.)\n"),
            std::string::npos);
  EXPECT_EQ(ran.err, "Error: the server refused (403 Forbidden): no more PCs on this account\n");
  bool removed = false;
  for (auto& r : hub_.requests())
    removed |= r.method == "DELETE" && r.headers["authorization"] == "Bearer tk-3";
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(Dispatch, PairSpeaksKoreanWhenAsked) {
  scripted_.add("/api/pairing",
                {200, R"({"code":"123456","poll_key":"k","expires_at":9999999999})"});
  scripted_.add("/api/pairing", {403, R"({"error":"no"})"});
  scripted_.add("/api/pairing/poll", {200, std::string(R"({"state":"paired","streamer_id":")") +
                                               kId + R"(","token":"tk-4","owner":"mallory"})"});
  Ran ran = run("pair --server " + hub_.base_url() + " --config " + config().string(), "",
                "KESTROVAN_LANG=ko");
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.out.find("  이 PC를 Kestrovan 계정에 연결하려면, 웹 관리 페이지의 'PC 추가'에 이 "
                         "코드를 넣으세요:\n\n      123 456\n\n  10분 동안 쓸 수 있습니다."),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("이 PC를 계정 mallory에 연결할까요?\n\n이 계정은 언제든"),
            std::string::npos);
  EXPECT_NE(ran.out.find("  여기서는 답할 수 없어 연결하지 않습니다."), std::string::npos);
}

TEST_F(Dispatch, UninstallWithNothingInstalledEndsWell) {
  Ran ran = run("uninstall --quiet");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err.find("not built"), std::string::npos) << ran.err;
  Ran example = run("example-settings");
  EXPECT_EQ(example.code, 0);
  EXPECT_FALSE(example.out.empty());
}

}  // namespace
}  // namespace kestrovan

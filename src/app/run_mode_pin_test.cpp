// The real program's `run` mode on a PC with a PIN, against the hub double over TLS, with the
// phone played by an independent implementation (tests/peers/pin_hub_phone.py) whose messages
// the test relays as the hub would: a wrong PIN, a correct one with a request to be remembered
// and the session's first offer bound to the exchange's keys, the remembered phone's proof (to the
// program started again over the same state), its refusal once the PIN is set again, and the
// lock after five wrong PINs in a row.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/viewer_test_harness.h"
#include "pin/testing/pin_hub_phone.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kPin[] = "582093";
constexpr char kViewer[] = "viewer-7";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RunModePin : public ::testing::Test {
 protected:
  std::string streamer_id() const { return pc_.streamer_id(); }
  std::string program() const {
    return std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
  }
  // `pin set --stdin` beside the running program; its exit code.
  int set_pin(const std::string& pin) {
    const fs::path in = pc_.root() / "pin-in.txt";
    std::ofstream(in) << pin << "\n";
    const std::string line = program() + " --config " + pc_.config_path().string() +
                             " pin set --stdin <" + in.string() + " >/dev/null 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Starts the program (again, after a kill) and reads its about message, which carries the
  // PIN's salt, and the apps message that lists Acme.
  void start() {
    if (!acme_listed_) {
      pc_.add_app("Acme");
      acme_listed_ = true;
    }
    pc_.start();
    bool connected = pc_.connect(60s);
    // A connection of the killed program that came in late has ended: it is not this one's.
    while (connected && pc_.link().wait_ended(100ms))
      connected = pc_.connect(60s);
    ASSERT_TRUE(connected);
    const auto about = next([](const json& m) { return m.value("type", "") == "about"; });
    ASSERT_TRUE(about) << pc_.log();
    salt_ = about->contains("pin") ? (*about)["pin"].value("salt", "") : "";
    const auto apps = next([](const json& m) {
      if (m.value("type", "") != "apps")
        return false;
      for (const auto& a : m["apps"])
        if (a.value("title", "") == "Acme")
          return true;
      return false;
    });
    ASSERT_TRUE(apps);
    for (const auto& a : (*apps)["apps"])
      if (a.value("title", "") == "Acme")
        acme_ = a.value("id", uint64_t{0});
  }
  // Ends the program at once; its state files stay for the next start.
  void kill_program() {
    (void)pc_.stop(10s, SIGKILL);
    // A connection the ended program opened before it went (its reconnect after a PIN change)
    // is not the next program's.
    while (pc_.hub().next_peer(std::chrono::milliseconds(200))) {
    }
  }
  // The next message the streamer sent that `wanted` takes; messages for sessions are kept as
  // "<type>[ <kind>|<reason>]" texts in `seen_` by session id.
  std::optional<json> next(const std::function<bool(const json&)>& wanted,
                           std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto text = pc_.link().next_text(1s);
      if (!text)
        continue;
      json m = json::parse(*text, nullptr, false);
      if (std::getenv("RUN_MODE_PIN_TRACE"))
        fprintf(stderr, "hub got: %s\n", text->substr(0, 300).c_str());
      if (!m.is_object())
        continue;
      const std::string type = m.value("type", "");
      if (m.contains("session_id") && m["session_id"].is_string()) {
        std::string seen = type;
        if (type == "signal")
          seen += " " + m["payload"].value("kind", "");
        if (type == "end_session" || type == "session_reject")
          seen += " " + m.value("reason", "");
        seen_[m["session_id"].get<std::string>()].push_back(seen);
      }
      if (wanted(m))
        return m;
    }
    return std::nullopt;
  }
  std::optional<json> next_for(const std::string& session,
                               const std::string& type,
                               const std::string& kind = "") {
    return next([&](const json& m) {
      return m.value("type", "") == type && m.value("session_id", "") == session &&
             (kind.empty() || m["payload"].value("kind", "") == kind);
    });
  }
  void request(const std::string& session) {
    pc_.link().send_text(json{{"type", "session_request"},
                              {"session_id", session},
                              {"viewer", kViewer},
                              {"app", acme_},
                              {"viewport", {{"width", 1080}, {"height", 2340}}},
                              {"ice", {{"servers", json::array()}, {"relay_only", false}}}}
                             .dump());
  }
  void relay(const std::string& session, const json& payload) {
    pc_.link().send_text(
        json{{"type", "signal"}, {"session_id", session}, {"payload", payload}}.dump());
  }
  // A new request's context for the phone, with the PIN it believes in.
  void phone_start(const std::string& session, const std::string& pin) {
    EXPECT_EQ(phone_.ask({{"op", "start"},
                          {"pin", pin},
                          {"salt", salt_},
                          {"viewer", kViewer},
                          {"streamer", streamer_id()},
                          {"session", session},
                          {"app", acme_}}),
              json::object());
  }
  std::string audit() const { return file_text(direct_ / "audit.log"); }
  // Waits until `text` is in the log.
  bool logged(const std::string& text, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pc_.logged(text)) {
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  hub::testing::StreamerUnderTest pc_;
  const fs::path direct_ = pc_.root() / "direct";
  bool acme_listed_ = false;
  pin::testing::PinHubPhone phone_;
  std::string salt_;
  uint64_t acme_ = 0;
  std::map<std::string, std::vector<std::string>> seen_;
};

using V = std::vector<std::string>;

TEST_F(RunModePin, ThePhoneProvesThePinIsRememberedAndComesBackWithItsCredential) {
  // A phone that runs answers an unknown request with its error.
  if (phone_.ask({{"op", "noop"}}).value("error", "").find("AttributeError") == std::string::npos) {
    if (std::getenv("CI"))
      FAIL() << "the python phone does not run";
    GTEST_SKIP() << "the python phone does not run here";
  }
  ASSERT_EQ(set_pin(kPin), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(salt_.empty());

  // A wrong PIN: the phone's cB check fails, its confirmation is refused.
  const std::string s1 = "67e55044-10b1-426f-9247-bb680e5f0001";
  request(s1);
  ASSERT_TRUE(next_for(s1, "session_accept"));
  phone_start(s1, "794013");
  relay(s1, phone_.ask({{"op", "pin_a"}})["payload"]);
  const auto b1 = next_for(s1, "signal", "pin_b");
  ASSERT_TRUE(b1);
  const json confirm1 = phone_.ask({{"op", "pin_b"}, {"payload", (*b1)["payload"]}});
  EXPECT_FALSE(confirm1.value("cb_ok", true));
  relay(s1, confirm1["payload"]);
  ASSERT_TRUE(next_for(s1, "end_session"));
  EXPECT_EQ(seen_[s1], V({"session_accept", "signal pin_b", "end_session pin wrong"}));
  EXPECT_EQ(file_text(direct_ / "pin_attempts.json").find(R"("failures":1)") != std::string::npos,
            true)
      << file_text(direct_ / "pin_attempts.json");
  EXPECT_NE(audit().find(fmt::format("{} path=server count=1 locked_until=-", s1)),
            std::string::npos)
      << audit();

  // The right PIN, with a request to be remembered.
  const std::string s2 = "67e55044-10b1-426f-9247-bb680e5f0002";
  request(s2);
  ASSERT_TRUE(next_for(s2, "session_accept"));
  phone_start(s2, kPin);
  relay(s2, phone_.ask({{"op", "pin_a"}})["payload"]);
  const auto b2 = next_for(s2, "signal", "pin_b");
  ASSERT_TRUE(b2);
  const json confirm2 =
      phone_.ask({{"op", "pin_b"}, {"payload", (*b2)["payload"]}, {"remember", "Test phone"}});
  EXPECT_TRUE(confirm2.value("cb_ok", false)) << confirm2.dump();
  relay(s2, confirm2["payload"]);
  const auto remembered = next_for(s2, "signal", "pin_remembered");
  ASSERT_TRUE(remembered) << pc_.log();
  const json grant = phone_.ask({{"op", "pin_remembered"}, {"payload", (*remembered)["payload"]}});
  ASSERT_TRUE(grant.contains("key")) << grant.dump();
  const auto offer = next_for(s2, "signal", "offer");
  ASSERT_TRUE(offer) << pc_.log();
  EXPECT_TRUE(
      phone_.ask({{"op", "offer"}, {"payload", (*offer)["payload"]}}).value("bind_ok", false))
      << offer->dump();
  ASSERT_GE(seen_[s2].size(), 4u);
  EXPECT_EQ(V(seen_[s2].begin(), seen_[s2].begin() + 4),
            V({"session_accept", "signal pin_b", "signal pin_remembered", "signal offer"}));
  EXPECT_TRUE(logged("the PIN is proven"));
  EXPECT_TRUE(logged("a phone is remembered: it is not asked for the PIN again"));
  EXPECT_FALSE(fs::exists(direct_ / "pin_attempts.json"));
  const json phones = json::parse(file_text(direct_ / "pin_phones.json"), nullptr, false);
  ASSERT_TRUE(phones.is_object()) << file_text(direct_ / "pin_phones.json");
  ASSERT_EQ(phones["phones"].size(), 1u);
  const json kept = phones["phones"][0];
  EXPECT_EQ(kept.value("key", ""), grant.value("key", ""));
  EXPECT_EQ(kept.value("id", ""), grant.value("id", ""));
  EXPECT_EQ(kept.value("label", ""), "Test phone");
  const int64_t created = kept.value("last_used_at", int64_t{0});
  EXPECT_NE(audit().find(fmt::format("{} path=server", s2)), std::string::npos);
  // An answer without its bind does not hold in this bound session: it is refused before it is
  // applied.
  relay(s2, json{{"kind", "answer"}, {"sdp", "v=0\r\n"}});
  const auto unbound = next_for(s2, "end_session");
  ASSERT_TRUE(unbound) << pc_.log();
  EXPECT_EQ(unbound->value("reason", ""), "pin wrong");
  EXPECT_TRUE(logged("the session's DTLS binding does not hold: the answer has no bind"))
      << pc_.log();

  // A second later the phone comes back with its credential, to the program started again (the
  // session's own end is not what this test is about).
  kill_program();
  std::this_thread::sleep_for(1100ms);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string s3 = "67e55044-10b1-426f-9247-bb680e5f0003";
  request(s3);
  ASSERT_TRUE(next_for(s3, "session_accept"));
  phone_start(s3, kPin);
  relay(s3, phone_.ask({{"op", "pin_cred_a"}})["payload"]);
  const auto cb = next_for(s3, "signal", "pin_cred_b");
  ASSERT_TRUE(cb) << pc_.log();
  const json cred_confirm = phone_.ask({{"op", "pin_cred_b"}, {"payload", (*cb)["payload"]}});
  EXPECT_TRUE(cred_confirm.value("cb_ok", false)) << cred_confirm.dump();
  relay(s3, cred_confirm["payload"]);
  const auto offer3 = next_for(s3, "signal", "offer");
  ASSERT_TRUE(offer3) << pc_.log();
  EXPECT_TRUE(
      phone_.ask({{"op", "offer"}, {"payload", (*offer3)["payload"]}}).value("bind_ok", false));
  EXPECT_TRUE(logged("a remembered phone is proven"));
  EXPECT_NE(audit().find(fmt::format("{} label=Test phone", s3)), std::string::npos) << audit();
  const json used = json::parse(file_text(direct_ / "pin_phones.json"), nullptr, false);
  EXPECT_GT(used["phones"][0].value("last_used_at", int64_t{0}), created);

  // The PIN set again forgets the phone and ends the session; its credential is refused.
  ASSERT_EQ(set_pin("730519"), 0);
  const auto changed = next_for(s3, "end_session");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value("reason", ""), "pin changed");
  kill_program();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string s4 = "67e55044-10b1-426f-9247-bb680e5f0004";
  request(s4);
  ASSERT_TRUE(next_for(s4, "session_accept"));
  phone_start(s4, kPin);
  relay(s4, phone_.ask({{"op", "pin_cred_a"}})["payload"]);
  ASSERT_TRUE(next_for(s4, "end_session"));
  EXPECT_EQ(seen_[s4], V({"session_accept", "end_session pin forgotten"}));
  EXPECT_NE(audit().find(fmt::format("{} unknown", s4)), std::string::npos) << audit();

  // Four more wrong PINs make five in a row: the next request meets the lock.
  std::chrono::steady_clock::time_point fifth_sent;
  for (int n = 5; n <= 8; ++n) {
    const std::string s = fmt::format("67e55044-10b1-426f-9247-bb680e5f000{}", n);
    request(s);
    ASSERT_TRUE(next_for(s, "session_accept"));
    fifth_sent = std::chrono::steady_clock::now();
    relay(s, json{{"kind", "pin_a"}, {"v", 1}, {"msg", "AAAA"}});
    ASSERT_TRUE(next_for(s, "end_session"));
    EXPECT_EQ(seen_[s].back(), "end_session pin wrong");
  }
  EXPECT_NE(file_text(direct_ / "pin_attempts.json").find(R"("failures":5)"), std::string::npos);
  const std::string s9 = "67e55044-10b1-426f-9247-bb680e5f0009";
  request(s9);
  const auto result = next_for(s9, "signal", "pin_result");
  ASSERT_TRUE(result);
  // The minute's lock began after the fifth wrong PIN was sent; what is left of it is that minute
  // less the time this exchange took at the most (a second more for the rounding).
  const auto since_fifth =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - fifth_sent)
          .count();
  const uint64_t retry = (*result)["payload"].value("retry_after_secs", uint64_t{0});
  EXPECT_GE(static_cast<int64_t>(retry) + since_fifth + 1, 60) << since_fifth;
  EXPECT_LE(retry, 60u);
  ASSERT_TRUE(next_for(s9, "end_session"));
  EXPECT_EQ(seen_[s9], V({"session_accept", "signal pin_result", "end_session pin locked"}));

  // Nothing of the exchange in the log.
  const std::string log = pc_.log();
  for (const json* m : {&*b2, &*remembered, &*cb}) {
    for (const auto& [name, value] : (*m)["payload"].items()) {
      if (name != "kind") {
        EXPECT_EQ(log.find(value.get<std::string>()), std::string::npos) << name;
      }
    }
  }
  EXPECT_EQ(log.find(kPin), std::string::npos);
}

}  // namespace
}  // namespace kestrovan

// The admission gate on the manual clock, with a scripted session start and PIN timer: every
// message to the hub in order, the refused-request rule's windows, the ends and the notices.
#include "pin/session_gate.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "pin/pin_attempts.h"
#include "pin/testing/pin_state_test_support.h"
#include "pin/testing/scripted_gate_sessions.h"
#include "pin/remember.h"
#include "pin/remembered_phones.h"
#include "protocol/base64.h"

namespace kestrovan::pin {
namespace {

using namespace std::chrono_literals;
using protocol::Uuid;

class Capture final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(r.message));
    std::string line = std::string(r.message);
    for (const auto& f : r.fields)
      line += fmt::format(" {}={}", f.name, f.value);
    full.push_back(std::move(line));
  }
  // The line of `message` with its fields ("message name=value ..."), or "" when none.
  std::string line_of(std::string_view message) {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == message)
        return full[i];
    return "";
  }
  bool any_contains(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& l : full)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  bool has(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l == text)
        return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> full;
};

class SessionGateTest : public testing::PinFolderTest {
 protected:
  void SetUp() override {
    PinFolderTest::SetUp();
    previous_sink_ = log::replace_sink_for_testing(&capture_);
    queue_ = std::make_shared<hub::OutboxQueue>();
    GateServices s;
    s.resolve_app = [](uint64_t app, const std::vector<protocol::AppInfo>&) { return app != 99; };
    s.spawner = spawner_;
    s.status_in_use = [this](const Uuid&, const std::string& label, const std::string&) {
      labels_.push_back(label);
    };
    s.start_pin_timer = [this](std::weak_ptr<SessionGate>, Uuid id) {
      timers_.push_back(id);
      return std::function<void()>([this] { ++aborted_; });
    };
    s.publish_pin_info = [this](const std::optional<PinInfo>& info) { published_.push_back(info); };
    s.lang = lang();
    s.window_chosen = [this](const Uuid& session, std::optional<std::string> window) {
      chosen_.push_back(session.to_string() + " " + window.value_or("(none)"));
    };
    gate_ = make_session_gate(state_, Uuid{}, std::move(s), std::nullopt);
  }
  void TearDown() override {
    gate_.reset();
    log::replace_sink_for_testing(previous_sink_);
    PinFolderTest::TearDown();
  }

  virtual core::UiLang lang() const { return core::UiLang::English; }
  static Uuid id(uint8_t n) {
    Uuid u{};
    u.bytes[15] = n;
    return u;
  }
  static protocol::to_streamer::SessionRequest request(uint8_t n, std::string viewer = "v1",
                                                       uint64_t app = 1) {
    protocol::to_streamer::SessionRequest r;
    r.session_id = id(n);
    r.viewer = std::move(viewer);
    r.app = app;
    return r;
  }
  void admit(uint8_t n, std::string viewer = "v1", uint64_t app = 1) {
    gate_->admit_session_with_pin(hub::OutboxSender(queue_), request(n, std::move(viewer), app));
  }
  // The messages sent since the last call, as short texts.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& m : queue_->take_all()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, protocol::to_server::SessionAccept>)
              out.push_back("accept");
            else if constexpr (std::is_same_v<T, protocol::to_server::SessionReject>)
              out.push_back("reject: " + v.reason);
            else if constexpr (std::is_same_v<T, protocol::to_server::EndSession>)
              out.push_back("end: " + v.reason);
            else if constexpr (std::is_same_v<T, protocol::to_server::Signal>) {
              if (const auto* r = std::get_if<protocol::signal_payload::PinResult>(&v.payload))
                out.push_back(fmt::format("pin_result: {}", r->retry_after_secs));
              else
                out.push_back(std::string(protocol::debug_signal_payload(v.payload)));
              signals_.push_back(v.payload);
            }
            else
              out.push_back("other");
          },
          static_cast<const protocol::to_server::Variant&>(m));
    }
    return out;
  }
  void with_pin() { (void)set_pin(*state_, "582093"); }

  Capture capture_;
  log::Sink* previous_sink_ = nullptr;
  std::shared_ptr<hub::OutboxQueue> queue_;
  std::shared_ptr<testing::ScriptedGateSessions> spawner_ =
      std::make_shared<testing::ScriptedGateSessions>();
  std::vector<std::shared_ptr<testing::ScriptedSession>>& sessions_ = spawner_->sessions;
  std::vector<std::string> labels_;
  std::vector<Uuid> timers_;
  int aborted_ = 0;
  std::vector<std::optional<PinInfo>> published_;
  std::vector<std::string> chosen_;
  std::vector<protocol::SignalPayload> signals_;  // every signal sent, in order
  std::shared_ptr<SessionGate> gate_;
};

using V = std::vector<std::string>;

TEST_F(SessionGateTest, WithoutAPinStartsAndRefusesASecondWhileTheFirstRuns) {
  admit(1);
  EXPECT_EQ(sent(), V({"accept"}));
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(labels_, V({"In use: v1"}));
  admit(2, "v2");
  EXPECT_EQ(sent(), V({"reject: streamer busy"}));
  EXPECT_TRUE(capture_.has("rejecting session: streamer busy"));
  admit(3, "v1", 99);
  EXPECT_EQ(sent(), V({"reject: app not found"}));
  // Viewer signals reach the running session only; its window choice's answer goes to the
  // window choice; a PIN message on a PC without a PIN ends it below.
  const protocol::SignalPayload ice{protocol::signal_payload::Ice{"candidate:1", "0", 0}};
  EXPECT_TRUE(gate_->handle_pin_signal(id(1), ice));
  EXPECT_FALSE(gate_->handle_pin_signal(id(2), ice));
  EXPECT_TRUE(capture_.has("signal for unknown session"));
  EXPECT_EQ(sessions_[0]->signals, 1);
  EXPECT_TRUE(gate_->handle_pin_signal(
      id(1), protocol::SignalPayload{protocol::signal_payload::WindowChosen{"0x2a"}}));
  EXPECT_EQ(chosen_, V({id(1).to_string() + " 0x2a"}));
  EXPECT_EQ(sessions_[0]->signals, 1);

  // Once the first has ended by itself the next one starts and receives its join handle; the old
  // one's end command goes into its closed channel and is dropped.
  sessions_[0]->finished = true;
  sessions_[0]->closed = true;
  admit(4, "v2");
  EXPECT_EQ(sent(), V({"accept"}));
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(sessions_[1]->previous, sessions_[0]->join);
  EXPECT_TRUE(sessions_[0]->ends.empty());
}

class KoreanSessionGateTest : public SessionGateTest {
 protected:
  core::UiLang lang() const override { return core::UiLang::Korean; }
};

TEST_F(KoreanSessionGateTest, TheStatusLabelIsInTheUiLanguage) {
  auto r = request(1);
  r.viewer_email = " kim@example.kr ";
  gate_->admit_session_with_pin(hub::OutboxSender(queue_), r);
  EXPECT_EQ(labels_, V({"사용 중: kim@example.kr"}));
}

TEST(GateViewerText, TrimmedCleanEmailElseTheViewerId) {
  struct Case {
    std::optional<std::string> email;
    std::string want;
  } cases[] = {
      {std::nullopt, "id"},
      {"", "id"},
      {"  a@b.c \t", "a@b.c"},
      {std::string(254, 'x'), std::string(254, 'x')},
      {std::string(255, 'x'), "id"},
      {"a\x01@b", "id"},
      {"a\x7f@b", "id"},
      {"a\xc2\x85@b", "id"},   // U+0085, a C1 control
      {"김@b.kr", "김@b.kr"},
  };
  for (const auto& c : cases) {
    protocol::to_streamer::SessionRequest r;
    r.viewer = "id";
    r.viewer_email = c.email;
    EXPECT_EQ(gate_viewer_text(r), c.want) << c.email.value_or("(none)");
  }
}

TEST_F(SessionGateTest, WithAPinWaitsThenRefusesAtOnceAfterThreeSilentWaits) {
  with_pin();
  for (uint8_t n = 1; n <= 3; ++n) {
    admit(n);
    EXPECT_EQ(sent(), V({"accept"}));
    ASSERT_TRUE(gate_->waiting());
    admit(50 + n, "someone else");
    EXPECT_EQ(sent(), V({"reject: another device is entering the PIN"}));
    clock_->advance(20s);
    gate_->pin_gate_require_proof(id(n));
    EXPECT_EQ(sent(), V({"end: pin required"}));
    EXPECT_FALSE(gate_->waiting());
  }
  EXPECT_EQ(gate_->refused_points("v1"), 3u);
  EXPECT_EQ(aborted_, 3);

  clock_->advance(59s);  // 59 s after the third end
  admit(10);
  EXPECT_EQ(sent(), V({"accept", "end: pin required"}));
  EXPECT_TRUE(capture_.has("refusing at once: its last requests sent no PIN"));
  EXPECT_EQ(gate_->refused_points("v1"), 3u);  // nothing added by a refusal

  clock_->advance(1s);  // 60 s: waits again
  admit(11);
  EXPECT_EQ(sent(), V({"accept"}));
  EXPECT_TRUE(gate_->waiting());
  gate_->pin_gate_require_proof(id(11));
  EXPECT_EQ(sent(), V({"end: pin required"}));
  EXPECT_EQ(gate_->refused_points("v1"), 3u);  // the three newest kept

  // Another viewer is not refused by v1's queue; a timer for a session that no longer waits does
  // nothing.
  admit(12, "v2");
  EXPECT_EQ(sent(), V({"accept"}));
  gate_->pin_gate_require_proof(id(11));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(gate_->waiting());
}

TEST_F(SessionGateTest, OldPointsAgeOutOfTheRule) {
  with_pin();
  for (uint8_t n = 1; n <= 3; ++n) {
    admit(n);
    gate_->pin_gate_require_proof(id(n));
    clock_->advance(n == 1 ? 550s : 1s);
  }
  (void)sent();
  // Now 552 s after the first point: three under 600 s, the newest under 60 s.
  admit(4);
  EXPECT_EQ(sent(), V({"accept", "end: pin required"}));
  clock_->advance(48s);  // the first is 600 s old
  admit(5);
  EXPECT_EQ(sent(), V({"accept"}));
}

TEST_F(SessionGateTest, ATimerAfterAPinMessageEndsWithPinWrongAndAudits) {
  with_pin();
  admit(1);
  ASSERT_TRUE(gate_->note_pin_message(id(1)));
  gate_->pin_gate_require_proof(id(1));
  EXPECT_EQ(sent(), V({"accept", "end: pin wrong"}));
  EXPECT_EQ(gate_->refused_points("v1"), 0u);
  const auto lines = audit();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            fmt::format("pc_pin_failed {} path=server count=1 locked_until=- (with a user)",
                        id(1).to_string()));
  EXPECT_TRUE(gate_->notices().empty());
}

TEST_F(SessionGateTest, ALockInForceSendsItsSecondsThenPinLocked) {
  with_pin();
  for (int i = 0; i < 5; ++i)
    (void)record_wrong_pin(*state_, kStart);
  admit(1);
  EXPECT_EQ(sent(), V({"accept", "pin_result: 60", "end: pin locked"}));
  EXPECT_EQ(audit().back(),
            fmt::format("pc_pin_locked_out {} retry_after_secs=60 (with a user)",
                        id(1).to_string()));
  EXPECT_FALSE(gate_->waiting());
}

TEST_F(SessionGateTest, AnUnreadablePinRefusesEveryone) {
  put("pin.json", "{not json");
  admit(1);
  admit(2, "v2");
  EXPECT_EQ(sent(), V({"reject: the PC's PIN cannot be read; set it again at the PC",
                       "reject: the PC's PIN cannot be read; set it again at the PC"}));
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(SessionGateTest, TheServersEndFlagIsClearOnlyForViewerLeft) {
  struct Case {
    std::string reason;
    bool flag;
  } cases[] = {{"viewer left", false}, {"Viewer left", true}, {"anything", true}};
  uint8_t n = 0;
  for (const auto& c : cases) {
    admit(++n);
    gate_->end_pin_wait_by_server(id(n), c.reason);
    ASSERT_EQ(sessions_.back()->ends, std::vector<bool>({c.flag})) << c.reason;
    EXPECT_FALSE(gate_->running());
  }
  EXPECT_TRUE(capture_.has("session ended by server: viewer left"));
  // The next session receives the last ended one's handle.
  admit(++n);
  EXPECT_EQ(sessions_.back()->previous, sessions_[sessions_.size() - 2]->join);
}

TEST_F(SessionGateTest, EndsOfAWaitSendNothingOrEndedAtThePc) {
  with_pin();
  admit(1);
  gate_->end_pin_wait_by_server(id(1), "viewer left");
  EXPECT_EQ(sent(), V({"accept"}));
  EXPECT_TRUE(audit().empty());  // no PIN message, nothing to audit

  admit(2);
  gate_->end_pin_wait_on_disconnect();
  EXPECT_EQ(sent(), V({"accept"}));
  EXPECT_FALSE(gate_->waiting());

  admit(3);
  ASSERT_TRUE(gate_->note_pin_message(id(3)));
  EXPECT_TRUE(gate_->end_pin_wait_at_pc("the tray menu"));
  EXPECT_EQ(sent(), V({"accept", "end: ended at the PC"}));
  // A wrong PIN entered before the end at the PC is audited too.
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_TRUE(audit().back().starts_with("pc_pin_failed"));
  EXPECT_FALSE(gate_->end_pin_wait_at_pc("the tray menu"));
  EXPECT_TRUE(capture_.has("ending the session at the PC: there is none"));
}

TEST_F(SessionGateTest, EndingARunningSessionAtThePcOrByDisconnect) {
  admit(1);
  EXPECT_TRUE(gate_->end_pin_wait_at_pc("the in-session banner's button"));
  EXPECT_EQ(sent(), V({"accept", "end: ended at the PC"}));
  EXPECT_EQ(sessions_[0]->ends, std::vector<bool>({false}));
  admit(2);
  gate_->end_pin_wait_on_disconnect();
  EXPECT_EQ(sent(), V({"accept"}));
  EXPECT_EQ(sessions_[1]->ends, std::vector<bool>({true}));
  EXPECT_EQ(sessions_[1]->previous, sessions_[0]->join);
}

TEST_F(SessionGateTest, APinChangeEndsBothAndPublishes) {
  EXPECT_FALSE(gate_->end_sessions_on_pin_change());
  admit(1);
  with_pin();
  sessions_[0]->finished = true;  // so that a wait may begin beside it
  EXPECT_TRUE(gate_->end_sessions_on_pin_change());
  EXPECT_EQ(sent(), V({"accept", "end: pin changed"}));
  EXPECT_EQ(sessions_[0]->ends, std::vector<bool>({true}));
  ASSERT_TRUE(gate_->pin_info().has_value());
  EXPECT_FALSE(gate_->end_sessions_on_pin_change());
  EXPECT_TRUE(sent().empty());

  admit(2);
  ASSERT_TRUE(gate_->waiting());
  ASSERT_TRUE(clear_pin(*state_));
  EXPECT_TRUE(gate_->end_sessions_on_pin_change());
  EXPECT_EQ(sent(), V({"accept", "end: pin changed"}));
  EXPECT_FALSE(gate_->waiting());
  EXPECT_FALSE(gate_->pin_info().has_value());
  ASSERT_FALSE(published_.empty());
  EXPECT_FALSE(published_.back().has_value());
}

TEST_F(SessionGateTest, WrongPinNoticesFromTheThirdOrALockAtMostSixteen) {
  with_pin();
  std::vector<WrongPinNotice> seen;
  gate_->shared_state_set_callback([&](const WrongPinNotice& n) { seen.push_back(n); });
  // Counts 1 and 2 give no notice, 3 gives one, from 5 each carries the lock's end.
  uint8_t n = 0;
  for (int i = 0; i < 2; ++i) {
    admit(++n);
    ASSERT_TRUE(gate_->note_pin_message(id(n)));
    gate_->pin_gate_require_proof(id(n));
  }
  EXPECT_TRUE(seen.empty());
  admit(++n);
  ASSERT_TRUE(gate_->note_pin_message(id(n)));
  gate_->pin_gate_require_proof(id(n));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (WrongPinNotice{std::nullopt, 3}));
  // 16 more, each admitted past the lock by moving the clock beyond it.
  for (int i = 0; i < 16; ++i) {
    clock_->advance(3601s);
    admit(++n);
    ASSERT_TRUE(gate_->note_pin_message(id(n))) << i;
    gate_->pin_gate_require_proof(id(n));
  }
  EXPECT_EQ(seen.size(), 17u);
  const auto kept = gate_->notices();
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().count, 4u);  // the 17th dropped the oldest
  EXPECT_EQ(kept.back().count, 19u);
  EXPECT_TRUE(kept.back().locked_until.has_value());
}


namespace sp = protocol::signal_payload;
using protocol::base64_encode;

// The phone's side of the PIN exchange and the remembered-phone proof, played against the gate.
class PinSignalTest : public SessionGateTest {
 protected:
  void SetUp() override {
    SessionGateTest::SetUp();
    with_pin();
    verifier_.emplace(std::move(*load_pin_verifier(*state_)));
  }
  PinContext context(uint8_t n) const { return PinContext{id(n), 1, verifier_->salt}; }
  Identities ids() const { return exchange_identities("v1", Uuid{}); }
  std::string salt_text() const { return base64_encode(verifier_->salt); }
  void signal(uint8_t n, protocol::SignalPayload payload) {
    EXPECT_TRUE(gate_->handle_pin_signal(id(n), std::move(payload)));
  }
  template <class T>
  T last_signal() {
    EXPECT_FALSE(signals_.empty());
    return std::get<T>(signals_.back());
  }
  static std::vector<uint8_t> bytes(const std::string& b64) {
    return protocol::base64_decode(b64).value();
  }
  // pin_a with the given W, answered with pin_b; the phone's state.
  ExchangeA send_pin_a(uint8_t n, const W& w) {
    ExchangeA a = exchange_start_a(w, ids(), pin_transcript(context(n)), Scalar::random());
    signal(n, sp::PinA{1, base64_encode(a.pa())});
    EXPECT_EQ(sent(), V({"PinB"}));
    return a;
  }
  // The whole exchange with the right PIN; gives the phone's keys.
  SessionKeys prove_pin(uint8_t n, std::optional<std::string> remember_label = {}) {
    const ExchangeA a = send_pin_a(n, verifier_->w);
    const auto b = last_signal<sp::PinB>();
    auto done = exchange_finish_a(a, bytes(b.msg), bytes(b.confirm));
    EXPECT_TRUE(done.ok());
    std::optional<std::string> remember;
    if (remember_label)
      remember = base64_encode(*seal_remember_request(done->keys, *remember_label));
    signal(n, sp::PinConfirm{base64_encode(done->ca), remember});
    return std::move(done->keys);
  }
  // pin_cred_a of a credential, answered with pin_cred_b; the phone's state.
  PhoneCredentialState send_cred_a(uint8_t n, const Credential& credential) {
    std::vector<uint8_t> nonce(32, 0x5a);
    PhoneCredentialState st = start_phone_credential(credential, ids(), context(n), nonce);
    signal(n, sp::PinCredA{1, base64_encode(credential.id), base64_encode(nonce)});
    return st;
  }
  Credential remembered(std::string_view salt_text, std::string account = "v1") {
    return remember_phone(state_->phones, account, "Pixel", salt_text, kStart);
  }
  uint32_t failures() { return pin_status(*state_, pin_now()).failures; }

  std::optional<PinVerifier> verifier_;
};

TEST_F(PinSignalTest, ACorrectPinStartsTheSessionWithItsKeysAndRemembersThePhone) {
  // A silent wait first puts a point in the viewer's queue; the proof removes it.
  admit(1);
  gate_->pin_gate_require_proof(id(1));
  ASSERT_EQ(gate_->refused_points("v1"), 1u);
  (void)sent();

  admit(2);
  EXPECT_EQ(sent(), V({"accept"}));
  const SessionKeys keys = prove_pin(2, "Pixel 8");
  EXPECT_EQ(sent(), V({"PinRemembered"}));  // before the session starts
  EXPECT_FALSE(gate_->waiting());
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0]->binding,
            std::vector<uint8_t>(keys.binding.span().begin(), keys.binding.span().end()));
  EXPECT_TRUE(sessions_[0]->had_remember_keys);
  EXPECT_EQ(gate_->refused_points("v1"), 0u);
  EXPECT_FALSE(exists("pin_attempts.json"));
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(aborted_, 2);  // the silent wait's timer and the proven one's
  EXPECT_EQ(capture_.line_of("the PIN is proven"),
            fmt::format("the PIN is proven session_id={} origin=Server", id(2).to_string()));
  EXPECT_EQ(capture_.line_of("a phone is remembered: it is not asked for the PIN again"),
            fmt::format("a phone is remembered: it is not asked for the PIN again session_id={} "
                        "viewer=v1 label=Pixel 8",
                        id(2).to_string()));
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("pc_pin_ok {} path=server (with a user)", id(2).to_string()));
  EXPECT_EQ(lines[1],
            fmt::format("pc_phone_remembered {} label=Pixel 8 (with a user)", id(2).to_string()));

  // The grant opens under the phone's keys; the PC keeps only the secret's key.
  auto credential = open_remember_grant(keys, bytes(last_signal<sp::PinRemembered>().sealed));
  ASSERT_TRUE(credential.ok());
  const auto phones = load_remembered_phones(direct());
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].key, base64_encode(remembered_phone_key(credential->secret).bytes.span()));

  // The remembered phone comes back with its credential and is taken without the PIN.
  sessions_[0]->finished = true;
  clock_->advance(60s);
  admit(3);
  EXPECT_EQ(sent(), V({"accept"}));
  const auto st = send_cred_a(3, *credential);
  EXPECT_EQ(sent(), V({"PinCredB"}));
  const auto b = last_signal<sp::PinCredB>();
  auto done = finish_phone_credential(st, bytes(b.nonce), bytes(b.confirm));
  ASSERT_TRUE(done.ok());
  signal(3, sp::PinCredConfirm{base64_encode(done->ca)});
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(sessions_[1]->binding, std::vector<uint8_t>(done->keys.binding.span().begin(),
                                                        done->keys.binding.span().end()));
  EXPECT_FALSE(sessions_[1]->had_remember_keys);
  EXPECT_EQ(audit().back(),
            fmt::format("pc_phone_ok {} label=Pixel 8 (with a user)", id(3).to_string()));
  EXPECT_EQ(capture_.line_of("a remembered phone is proven"),
            fmt::format("a remembered phone is proven session_id={} origin=Server label=Pixel 8",
                        id(3).to_string()));
  EXPECT_EQ(list_remembered_phones(state_->phones, pin_now()).at(0).last_used_at, kStart + 60);
  EXPECT_FALSE(exists("pin_attempts.json"));

  // Nothing of either proof reaches a log line.
  for (const auto& p : signals_) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, sp::PinB>) {
            EXPECT_FALSE(capture_.any_contains(v.msg));
            EXPECT_FALSE(capture_.any_contains(v.confirm));
          } else if constexpr (std::is_same_v<T, sp::PinRemembered>) {
            EXPECT_FALSE(capture_.any_contains(v.sealed));
          } else if constexpr (std::is_same_v<T, sp::PinCredB>) {
            EXPECT_FALSE(capture_.any_contains(v.nonce));
            EXPECT_FALSE(capture_.any_contains(v.confirm));
          }
        },
        static_cast<const sp::Variant&>(p));
  }
  EXPECT_FALSE(capture_.any_contains(base64_encode(credential->id)));
}

// What each message gets, by the phase it meets: the reason of the end (or none while the wait
// goes on), and the wrong-PIN count afterwards.
TEST_F(PinSignalTest, OutOfTurnAndMalformedMessagesEndTheWait) {
  enum class Phase { First, PinConfirm, CredentialConfirm };
  const std::string pa_short = base64_encode(std::vector<uint8_t>(64, 4));
  const std::string zeros32 = base64_encode(std::vector<uint8_t>(32, 0));
  const std::string b31 = base64_encode(std::vector<uint8_t>(31, 1));
  const std::string b33 = base64_encode(std::vector<uint8_t>(33, 1));
  const std::string id16 = base64_encode(std::vector<uint8_t>(16, 7));
  struct Case {
    const char* what;
    Phase phase;
    protocol::SignalPayload payload;
    std::string end;  // "" when the wait goes on
    uint32_t count;
  };
  const Case cases[] = {
      {"pin_a v 2", Phase::First, sp::PinA{2, pa_short}, "pin wrong", 1},
      {"pin_a not base64", Phase::First, sp::PinA{1, "not*base64"}, "pin wrong", 1},
      {"pin_a short share", Phase::First, sp::PinA{1, pa_short}, "pin wrong", 1},
      {"pin_confirm first", Phase::First, sp::PinConfirm{zeros32, std::nullopt}, "pin wrong", 0},
      {"pin_cred_confirm first", Phase::First, sp::PinCredConfirm{zeros32}, "pin wrong", 0},
      {"offer", Phase::First, sp::Offer{"v=0", false, 0, std::nullopt}, "pin wrong", 0},
      {"answer", Phase::First, sp::Answer{"v=0", false, 0, std::nullopt}, "pin wrong", 0},
      {"pin_b", Phase::First, sp::PinB{zeros32, zeros32}, "pin wrong", 0},
      {"pin_result", Phase::First, sp::PinResult{5}, "pin wrong", 0},
      {"window_chosen", Phase::First, sp::WindowChosen{"0x2a"}, "pin wrong", 0},
      {"ice", Phase::First, sp::Ice{"candidate:1", std::nullopt, std::nullopt}, "", 0},
      {"ice_restart_request", Phase::First, sp::IceRestartRequest{"x"}, "", 0},
      {"pin_cred_a unknown id", Phase::First, sp::PinCredA{1, id16, zeros32}, "pin forgotten", 1},
      {"pin_cred_a v 2", Phase::First, sp::PinCredA{2, id16, zeros32}, "pin forgotten", 1},
      {"pin_cred_a bad nonce", Phase::First, sp::PinCredA{1, id16, "%%"}, "pin forgotten", 1},
      {"second pin_a", Phase::PinConfirm, sp::PinA{1, pa_short}, "pin wrong", 1},
      {"wrong cA", Phase::PinConfirm, sp::PinConfirm{zeros32, std::nullopt}, "pin wrong", 1},
      {"short cA", Phase::PinConfirm, sp::PinConfirm{b31, std::nullopt}, "pin wrong", 1},
      {"long cA", Phase::PinConfirm, sp::PinConfirm{b33, std::nullopt}, "pin wrong", 1},
      {"cA not base64", Phase::PinConfirm, sp::PinConfirm{"x", std::nullopt}, "pin wrong", 1},
      {"ice after pin_a", Phase::PinConfirm, sp::IceRestartRequest{"x"}, "", 1},
      {"pin_cred_confirm", Phase::PinConfirm, sp::PinCredConfirm{zeros32}, "pin wrong", 1},
      {"wrong credential cA", Phase::CredentialConfirm, sp::PinCredConfirm{zeros32},
       "pin forgotten", 1},
      {"short credential cA", Phase::CredentialConfirm, sp::PinCredConfirm{b31}, "pin forgotten",
       1},
      {"pin_a after pin_cred_a", Phase::CredentialConfirm, sp::PinA{1, pa_short}, "pin wrong", 1},
      {"pin_confirm after pin_cred_a", Phase::CredentialConfirm,
       sp::PinConfirm{zeros32, std::nullopt}, "pin wrong", 1},
  };
  const Credential credential = remembered(salt_text());
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_wrong_pins(*state_);
    admit(++n);
    EXPECT_EQ(sent(), V({"accept"}));
    if (c.phase == Phase::PinConfirm)
      (void)send_pin_a(n, verifier_->w);
    if (c.phase == Phase::CredentialConfirm) {
      (void)send_cred_a(n, credential);
      EXPECT_EQ(sent(), V({"PinCredB"}));
    }
    signal(n, c.payload);
    if (c.end.empty()) {
      EXPECT_TRUE(sent().empty());
      EXPECT_TRUE(gate_->waiting());
      gate_->end_pin_wait_by_server(id(n), "viewer left");
    } else {
      EXPECT_EQ(sent(), V({"end: " + c.end}));
      EXPECT_FALSE(gate_->waiting());
    }
    EXPECT_EQ(failures(), c.count);
    EXPECT_TRUE(sessions_.empty());
    // A message replayed after its wait ended meets no wait and is dropped.
    EXPECT_FALSE(gate_->handle_pin_signal(id(n), c.payload));
    EXPECT_TRUE(sent().empty());
  }
  EXPECT_TRUE(capture_.has("a PIN exchange out of turn: Offer"));
  EXPECT_TRUE(capture_.has("ignoring signalling before the PIN is proven"));
  EXPECT_TRUE(capture_.has("a remembered phone's credential is not taken: unknown"));
  EXPECT_TRUE(capture_.has("a remembered phone's proof did not hold"));
}

TEST_F(PinSignalTest, AWrongPinCountsAndTheAttemptThatReachedTheLockMayStillProveIt) {
  const W wrong = w_from_bytes(std::vector<uint8_t>(32, 9)).value();
  for (uint8_t n = 1; n <= 4; ++n) {
    admit(n);
    (void)sent();
    const ExchangeA a = send_pin_a(n, wrong);
    auto ca = confirmation_of_a(a, bytes(last_signal<sp::PinB>().msg));
    ASSERT_TRUE(ca.ok());
    signal(n, sp::PinConfirm{base64_encode(*ca), std::nullopt});
    EXPECT_EQ(sent(), V({"end: pin wrong"}));
    EXPECT_EQ(failures(), n);
  }
  EXPECT_EQ(audit().back(), fmt::format("pc_pin_failed {} path=server count=4 locked_until=- "
                                        "(with a user)",
                                        id(4).to_string()));
  EXPECT_EQ(slurp("pin_attempts.json").find(R"("failures":4)") != std::string::npos, true);
  // The fifth attempt's own record sets the lock, yet its correct proof is taken.
  admit(5);
  (void)sent();
  (void)prove_pin(5);
  EXPECT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(failures(), 0u);
  EXPECT_FALSE(exists("pin_attempts.json"));
}

TEST_F(PinSignalTest, FiveWrongPinsLockTheNextRequest) {
  for (uint8_t n = 1; n <= 5; ++n) {
    admit(n);
    (void)sent();
    signal(n, sp::PinA{1, "AAAA"});
    EXPECT_EQ(sent(), V({"end: pin wrong"}));
  }
  EXPECT_EQ(audit().back(), fmt::format("pc_pin_failed {} path=server count=5 locked_until={} "
                                        "(with a user)",
                                        id(5).to_string(), kStart + 60));
  admit(6);
  EXPECT_EQ(sent(), V({"accept", "pin_result: 60", "end: pin locked"}));
}

TEST_F(PinSignalTest, RemembersNothingWhenTheRequestDoesNotOpen) {
  admit(1);
  (void)sent();
  const ExchangeA a = send_pin_a(1, verifier_->w);
  const auto b = last_signal<sp::PinB>();
  auto done = exchange_finish_a(a, bytes(b.msg), bytes(b.confirm));
  ASSERT_TRUE(done.ok());
  signal(1, sp::PinConfirm{base64_encode(done->ca), base64_encode(std::vector<uint8_t>(40, 3))});
  EXPECT_TRUE(sent().empty());  // no pin_remembered
  EXPECT_EQ(sessions_.size(), 1u);
  EXPECT_TRUE(capture_.has("a request to remember the phone that does not open; not remembered"));
  EXPECT_TRUE(load_remembered_phones(direct()).empty());
}

TEST_F(PinSignalTest, RefusedCredentialsAreAuditedWithTheirCause) {
  struct Case {
    const char* what;
    std::string salt;
    std::string account;
    std::string detail;
  } cases[] = {
      {"another PIN", base64_encode(std::vector<uint8_t>(16, 1)), "v1", "another PIN"},
      {"another account", "", "v2", "another account"},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_all_phones(state_->phones, pin_now());
    const Credential credential = remembered(c.salt.empty() ? salt_text() : c.salt, c.account);
    admit(++n);
    (void)sent();
    (void)send_cred_a(n, credential);
    EXPECT_EQ(sent(), V({"end: pin forgotten"}));
    const auto lines = audit();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              fmt::format("pc_phone_refused {} {} (with a user)", id(n).to_string(), c.detail));
    EXPECT_TRUE(lines.back().starts_with("pc_pin_failed"));
  }
  EXPECT_EQ(capture_.line_of("a remembered phone's credential is not taken: another PIN"),
            fmt::format("a remembered phone's credential is not taken: another PIN session_id={} "
                        "viewer=v1",
                        id(1).to_string()));

  // A phone forgotten between its answer and its confirmation: its proof holds, yet it is refused.
  const Credential credential = remembered(salt_text());
  admit(++n);
  (void)sent();
  const auto st = send_cred_a(n, credential);
  EXPECT_EQ(sent(), V({"PinCredB"}));
  forget_all_phones(state_->phones, pin_now());
  const auto b = last_signal<sp::PinCredB>();
  auto done = finish_phone_credential(st, bytes(b.nonce), bytes(b.confirm));
  ASSERT_TRUE(done.ok());
  signal(n, sp::PinCredConfirm{base64_encode(done->ca)});
  EXPECT_EQ(sent(), V({"end: pin forgotten"}));
  EXPECT_EQ(audit()[audit().size() - 2],
            fmt::format("pc_phone_refused {} proof (with a user)", id(n).to_string()));
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(SessionGateTest, PinMessagesForTheRunningSessionByWhetherThePcHasAPin) {
  admit(1);
  (void)sent();
  // Without a PIN: "pin off", and the session is ended with the flag set.
  EXPECT_TRUE(gate_->handle_pin_signal(id(1), protocol::SignalPayload{sp::PinCredA{1, "", ""}}));
  EXPECT_EQ(sent(), V({"end: pin off"}));
  EXPECT_EQ(sessions_[0]->ends, std::vector<bool>({true}));
  EXPECT_FALSE(gate_->running());
  EXPECT_EQ(capture_.line_of("a PIN for a PC without one; ending the session"),
            fmt::format("a PIN for a PC without one; ending the session id={}", id(1).to_string()));

  // With a PIN set meanwhile (published), a PIN message goes into the session unchanged.
  admit(2);
  (void)sent();
  with_pin();
  gate_->publish_pin_info(read_pin_info(*state_));
  const protocol::SignalPayload pin_a{sp::PinA{1, "AAAA"}};
  EXPECT_TRUE(gate_->handle_pin_signal(id(2), pin_a));
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(sessions_[1]->forwarded.size(), 1u);
  EXPECT_EQ(sessions_[1]->forwarded[0], pin_a);
  EXPECT_TRUE(gate_->running());
}

}  // namespace
}  // namespace kestrovan::pin

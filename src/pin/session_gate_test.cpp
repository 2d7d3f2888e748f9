// The admission gate on the manual clock, with a scripted session start and PIN timer: every
// message to the hub in order, the refused-request rule's windows, the ends and the notices.
#include "pin/session_gate.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "pin/pin_attempts.h"
#include "pin/pin_state_test_support.h"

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
};

// One scripted session: its task's end and the end commands it received.
struct Scripted {
  Uuid id;
  bool finished = false;
  bool closed = false;
  std::vector<bool> ends;
  int signals = 0;
  bool had_keys = false;
  std::shared_ptr<void> previous;
  std::shared_ptr<int> join = std::make_shared<int>(0);
};

class SessionGateTest : public testing::PinFolderTest {
 protected:
  void SetUp() override {
    PinFolderTest::SetUp();
    previous_sink_ = log::replace_sink_for_testing(&capture_);
    queue_ = std::make_shared<hub::OutboxQueue>();
    GateServices s;
    s.resolve_app = [](uint64_t app, const std::vector<protocol::AppInfo>&) { return app != 99; };
    s.spawn = [this](hub::OutboxSender, const protocol::to_streamer::SessionRequest& r,
                     std::optional<SessionKeys> keys, std::shared_ptr<void> previous) {
      auto one = std::make_shared<Scripted>();
      one->id = r.session_id;
      one->had_keys = keys.has_value();
      one->previous = std::move(previous);
      sessions_.push_back(one);
      GateSession g;
      g.session_id = r.session_id;
      g.finished = [one] { return one->finished; };
      g.end = [one](bool flag) {
        if (one->closed)
          return false;
        one->ends.push_back(flag);
        return true;
      };
      g.join = one->join;
      g.signal = [one](protocol::SignalPayload) {
        ++one->signals;
        return !one->closed;
      };
      return g;
    };
    s.status_in_use = [this](const Uuid&, const std::string& label, const std::string&) {
      labels_.push_back(label);
    };
    s.start_pin_timer = [this](std::weak_ptr<SessionGate>, Uuid id) {
      timers_.push_back(id);
      return std::function<void()>([this] { ++aborted_; });
    };
    s.publish_pin_info = [this](const std::optional<PinInfo>& info) { published_.push_back(info); };
    gate_ = make_session_gate(state_, Uuid{}, std::move(s), std::nullopt);
  }
  void TearDown() override {
    gate_.reset();
    log::replace_sink_for_testing(previous_sink_);
    PinFolderTest::TearDown();
  }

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
            else if constexpr (std::is_same_v<T, protocol::to_server::Signal>)
              out.push_back(fmt::format(
                  "pin_result: {}", std::get<protocol::signal_payload::PinResult>(v.payload).retry_after_secs));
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
  std::vector<std::shared_ptr<Scripted>> sessions_;
  std::vector<std::string> labels_;
  std::vector<Uuid> timers_;
  int aborted_ = 0;
  std::vector<std::optional<PinInfo>> published_;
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
  // Viewer signals reach the running session only.
  const protocol::SignalPayload chosen{protocol::signal_payload::WindowChosen{}};
  EXPECT_TRUE(gate_->forward_signal(id(1), chosen));
  EXPECT_FALSE(gate_->forward_signal(id(2), chosen));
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

}  // namespace
}  // namespace kestrovan::pin

#include "media/input_thread.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "media/geometry.h"
#include "media/input_verdict.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/input_test_support.h"

namespace kestrovan::media {
namespace {

using protocol::InputRefusal;
using protocol::ViewerInput;
using testing_support::InputMachine;
namespace vi = protocol::viewer_input;

// Runs the thread's body on this thread over `inputs` (all of the current lock generation), and
// gives the refusals it reported.
struct Driver {
  explicit Driver(InputMachine& f, std::shared_ptr<ClipboardSync> clipboard = nullptr)
      : f(f), clipboard(std::move(clipboard)) {}
  std::vector<InputRefusal> run(const std::vector<ViewerInput>& inputs) {
    auto [sender, receiver] = make_unbounded_channel<InputItem>();
    for (const auto& in : inputs)
      sender.send({lock_view.generation->load(), in});
    sender.reset();
    auto [refusal_sender, refusal_receiver] = make_unbounded_channel<InputRefusal>();
    input_thread_body(f.app, f.region, clipboard, std::move(refusal_sender), lock_view,
                      std::make_shared<std::atomic<bool>>(false), std::move(receiver));
    std::vector<InputRefusal> out;
    while (auto r = refusal_receiver.try_recv())
      out.push_back(*r);
    return out;
  }
  InputMachine& f;
  std::shared_ptr<ClipboardSync> clipboard;
  LockViewInput lock_view;
};

ViewerInput press(float x, float y, bool down = true) {
  return vi::MouseButton{x, y, protocol::MouseButton::Left, down};
}

TEST(InputThread, ACoveredAppGetsMovesAndOneReportPerReason) {
  InputMachine f;
  RecordedLog log;
  f.other({300, 300, 700, 500}, true);  // another program's topmost window over the app's middle
  const uint64_t seq = f.next_seq();
  const std::vector<ViewerInput> inputs = {vi::MouseMove{0.5f, 0.5f},
                                           press(0.5f, 0.5f),
                                           press(0.5f, 0.5f, false),
                                           press(0.5f, 0.5f),
                                           vi::Key{0x41, true, std::nullopt},
                                           vi::Key{0x41, false, std::nullopt},
                                           press(0.5f, 0.5f)};
  EXPECT_EQ(Driver(f).run(inputs),
            (std::vector<InputRefusal>{InputRefusal::Covered, InputRefusal::Covered}));
  EXPECT_EQ(log.count_containing(log::Level::Warn, "another program's window lies over the point"),
            2u);

  // The move went, to the mapped point over the virtual screen; the presses did not.
  const auto [ax, ay] = point_to_absolute(500, 400, platform::Rect{0, 0, 1920, 1080});
  const auto records = f.records_since(seq);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], fmt::format("mouse {} {} 0 0xc001", ax, ay));
  EXPECT_EQ(records[1], "key 0x41 0x1e 0x8");
  EXPECT_EQ(records[2], "key 0x41 0x1e 0xa");
  // Each line tells where the pointer was as its record came.
  EXPECT_EQ(f.m.input_since(seq)[1]["cursor"], nlohmann::json::array({500, 400}));
}

TEST(InputThread, ReportsAgainAfterFiveSecondsOrForAnotherReason) {
  InputMachine f;
  f.other({300, 300, 700, 500}, true);
  Driver d(f);
  EXPECT_EQ(d.run({press(0.5f, 0.5f)}).size(), 1u);
  // Each run is a fresh thread with a fresh memory; within one, time decides.
  struct Later {
    std::chrono::milliseconds after;
    size_t reports;
  };
  for (const Later c :
       {Later{std::chrono::milliseconds(4900), 1}, Later{std::chrono::milliseconds(5000), 2}}) {
    auto [sender, receiver] = make_unbounded_channel<InputItem>();
    auto [rs, rr] = make_unbounded_channel<InputRefusal>();
    std::thread body([&, receiver = std::move(receiver), rs = std::move(rs)]() mutable {
      input_thread_body(f.app, f.region, nullptr, std::move(rs), d.lock_view,
                        std::make_shared<std::atomic<bool>>(false), std::move(receiver));
    });
    sender.send({0, press(0.5f, 0.5f)});
    while (!rr.recv_for(std::chrono::milliseconds(10)))
      ;
    f.clock().advance(c.after);
    sender.send({0, press(0.5f, 0.5f)});
    sender.send({0, vi::MouseMove{0.1f, 0.1f}});
    sender.reset();
    body.join();
    size_t n = 1;
    while (rr.try_recv())
      ++n;
    EXPECT_EQ(n, c.reports) << c.after.count();
  }
  // A different reason is reported at once.
  f.m.lock(true);
  EXPECT_EQ(d.run({press(0.5f, 0.5f), vi::Key{0x41, true, std::nullopt}}),
            (std::vector<InputRefusal>{InputRefusal::Locked}));
}

TEST(InputThread, ReleasesWhatIsHeldInOneCallAtTheEnd) {
  InputMachine f;
  RecordedLog log;
  const uint64_t seq = f.next_seq();
  Driver(f).run({press(0.1f, 0.1f), vi::Key{0xA3, true, 0xE01D}, vi::Key{0x42, true, std::nullopt},
                 vi::Key{0x42, false, std::nullopt}});
  auto records = f.records_since(seq);
  ASSERT_EQ(records.size(), 7u);
  const std::vector<std::string> released(records.end() - 2, records.end());
  EXPECT_EQ(released, (std::vector<std::string>{"mouse 0 0 0 0x4", "key 0x0 0x1d 0xb"}));
  const auto log_lines = f.m.input_since(seq);
  EXPECT_EQ(log_lines[5]["t"], log_lines[6]["t"]);
  EXPECT_EQ(log.count_containing(log::Level::Debug, "releasing 2 held inputs"), 1u);

  // A press whose call falls short is still released.
  f.m.fault({.point = "input.send", .times = 1, .more = {{"short", 1}}});
  const uint64_t seq2 = f.next_seq();
  Driver(f).run({press(0.1f, 0.1f)});
  records = f.records_since(seq2);
  EXPECT_EQ(records.back(), "mouse 0 0 0 0x4");
  EXPECT_EQ(
      log.count_containing(log::Level::Debug, "input dropped: SendInput injected 1 of 2 events"),
      1u);
}

TEST(InputThread, DropsAndItemsThatDoNothing) {
  InputMachine f;
  RecordedLog log;
  Driver d(f);
  // Before the first capture region, points are dropped at debug level.
  f.region.set(std::nullopt);
  const uint64_t seq = f.next_seq();
  EXPECT_TRUE(d.run({vi::MouseMove{0.5f, 0.5f}, vi::Clipboard{"x", false}, vi::RequestKeyframe{},
                     vi::Wheel{0.5f, 0.5f, 0, 0}})
                  .empty());
  EXPECT_EQ(log.count_containing(log::Level::Debug, "input dropped: no capture region yet"), 2u);
  EXPECT_EQ(log.count_containing(log::Level::Debug,
                                 "clipboard sync is off; ignoring the viewer's clipboard"),
            1u);
  f.region.set(testing_support::kAppFrame);
  // A wheel with nothing to turn sends only the move; one with both turns vertical first.
  d.run({vi::Wheel{0.5f, 0.5f, 0, 0}, vi::Wheel{0.5f, 0.5f, 120, -240}});
  const auto records = f.records_since(seq);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2], fmt::format("mouse 0 0 {} 0x800", static_cast<uint32_t>(-240)));
  EXPECT_EQ(records[3], "mouse 0 0 120 0x1000");
  // Input of an old lock generation is dropped, whatever its kind.
  const uint64_t seq2 = f.next_seq();
  d.lock_view.generation->store(7);
  auto [sender, receiver] = make_unbounded_channel<InputItem>();
  sender.send({6, vi::MouseMove{0.5f, 0.5f}});
  sender.send({6, vi::Text{"abc"}});
  sender.reset();
  input_thread_body(f.app, f.region, nullptr, {}, d.lock_view,
                    std::make_shared<std::atomic<bool>>(false), std::move(receiver));
  EXPECT_TRUE(f.records_since(seq2).empty());
}

TEST(InputThread, PutsTheViewersClipboardOnThePc) {
  InputMachine f;
  RecordedLog log;
  auto sync = std::make_shared<ClipboardSync>();
  Driver(f, sync).run({vi::Clipboard{"line\n", true}, vi::Clipboard{"é", false}, vi::Text{""}});
  EXPECT_EQ(f.m.clipboard()["text"], "line\r\né");
  ASSERT_EQ(log.count_containing(log::Level::Debug, "the viewer's clipboard is on the PC's"), 1u);
  for (const auto& l : log.lines()) {
    if (l.message == "the viewer's clipboard is on the PC's") {
      EXPECT_EQ(l.fields, (std::vector<std::pair<std::string, std::string>>{{"chars", "6"}}));
    }
    if (l.message == "typed") {
      EXPECT_EQ(l.fields[0], (std::pair<std::string, std::string>{"units", "0"}));
    }
  }
}

TEST(InputThread, StartsAndStopsWithItsHandle) {
  InputMachine f;
  f.m.services().clock = std::make_unique<platform::RealClock>();
  auto [rs, rr] = make_unbounded_channel<InputRefusal>();
  const uint64_t seq = f.next_seq();
  {
    auto handle = start_input_thread(f.app, f.region, nullptr, std::move(rs), LockViewInput{});
    handle->send(press(0.2f, 0.2f));
  }
  // The handle's drop closed the channel and joined the thread, which released the button.
  const auto records = f.records_since(seq);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], "mouse 0 0 0 0x4");
}

}  // namespace
}  // namespace kestrovan::media

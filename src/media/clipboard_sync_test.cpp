#include "media/clipboard_sync.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "platform/clipboard.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using platform::sim::TestMachine;

struct Fixture {
  Fixture() { m.services().clock = std::make_unique<platform::sim::JumpClock>(); }
  TestMachine m;
  RecordedLog log;
};

TEST(ClipboardSync, ViewerTextUpToTheLimitWhateverThePieces) {
  Fixture f;
  ClipboardSync sync(8);
  EXPECT_FALSE(apply_viewer_clipboard(sync, "abcd", true));
  EXPECT_EQ(apply_viewer_clipboard(sync, "efgh", false), "abcdefgh");
  EXPECT_FALSE(apply_viewer_clipboard(sync, "abcd", true));
  EXPECT_FALSE(apply_viewer_clipboard(sync, "efg", true));
  EXPECT_FALSE(apply_viewer_clipboard(sync, "hi", true));  // over: dropped to the last piece
  EXPECT_FALSE(apply_viewer_clipboard(sync, "j", false));
  EXPECT_EQ(f.log.count_containing(log::Level::Warn,
                                   "the viewer's clipboard is over 8 bytes; not copied to the PC"),
            1u);
  // The next text starts afresh; the same text again is not put on the PC twice.
  EXPECT_EQ(apply_viewer_clipboard(sync, "xy", false), "xy");
  EXPECT_FALSE(apply_viewer_clipboard(sync, "xy", false));
}

TEST(ClipboardSync, BothWaysWithLineBreaksAndNoEcho) {
  Fixture f;
  ClipboardSync sync;
  uint32_t seq = platform::clipboard().sequence();
  EXPECT_FALSE(read_clipboard_text(seq));  // nothing changed since the start

  // PC to viewer: CR LF becomes LF, and the text goes once.
  f.m.set_clipboard("one\r\ntwo");
  auto pc = read_clipboard_text(seq);
  ASSERT_EQ(pc, "one\ntwo");
  EXPECT_EQ(clipboard_watch(sync, *pc), "one\ntwo");
  EXPECT_FALSE(read_clipboard_text(seq));

  // Viewer to PC: LF and a lone CR land as CR LF.
  set_clipboard_text("a\nb\rc\r\nd");
  EXPECT_EQ(f.m.clipboard()["text"], "a\r\nb\r\nc\r\nd");
  // Reading the viewer's text back sends nothing.
  const auto viewer = apply_viewer_clipboard(sync, "x\ny", false);
  ASSERT_EQ(viewer, "x\ny");
  set_clipboard_text(*viewer);
  pc = read_clipboard_text(seq);
  ASSERT_EQ(pc, "x\ny");
  EXPECT_FALSE(clipboard_watch(sync, *pc));
}

TEST(ClipboardSync, APcTextOverTheLimitIsNotSent) {
  Fixture f;
  ClipboardSync sync(4);
  EXPECT_EQ(clipboard_watch(sync, "abcd"), "abcd");
  EXPECT_FALSE(clipboard_watch(sync, "abcde"));
  EXPECT_EQ(f.log.count_containing(log::Level::Warn,
                                   "the PC's clipboard is over 4 bytes; not sent to the viewer"),
            1u);
  for (const auto& l : f.log.lines()) {
    if (l.level == log::Level::Warn) {
      EXPECT_EQ(l.target, "kestrovan_streamer::clipboard");
    }
  }
}

TEST(ClipboardSync, AHeldClipboardIsReadOnceItIsFree) {
  Fixture f;
  uint32_t seq = platform::clipboard().sequence();
  f.m.set_clipboard("held");
  f.m.hold_clipboard(4242, std::chrono::hours(1));
  EXPECT_FALSE(read_clipboard_text(seq));
  EXPECT_EQ(f.log.count_containing(
                log::Level::Debug,
                "could not read the clipboard: the clipboard is held by another program"),
            1u);
  EXPECT_THROW(set_clipboard_text("x"), Error);
  f.m.hold_clipboard(4242, std::chrono::milliseconds(0));
  EXPECT_EQ(read_clipboard_text(seq), "held");

  // Only text is read: after the text is emptied away nothing comes.
  {
    auto s = platform::clipboard().open();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->empty().ok());
  }
  EXPECT_FALSE(read_clipboard_text(seq));
  EXPECT_FALSE(f.m.clipboard().contains("holder"));
}

}  // namespace
}  // namespace kestrovan::media

#include "protocol/lock_input.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace kestrovan::protocol {
namespace {

namespace vi = viewer_input;

std::string encoded(const ViewerInput& input) {
  auto r = encode_viewer_input(input);
  return r.ok() ? std::string(r->text()) : "error: " + r.error();
}

TEST(LockInput, EncodesEachKindCompactly) {
  struct Case {
    ViewerInput input;
    const char* text;
  } const cases[] = {
      {vi::Key{65, false, std::nullopt}, R"({"type":"key","vk":65,"down":false})"},
      {vi::Key{65, false, 0x1E}, R"({"type":"key","vk":65,"down":false,"scan":30})"},
      {vi::MouseMove{1, 0}, R"({"type":"mouse_move","x":1.0,"y":0.0})"},
      {vi::MouseMove{0.5f, 0.25f}, R"({"type":"mouse_move","x":0.5,"y":0.25})"},
      {vi::Wheel{0.5f, 0.5f, 0, -120}, R"({"type":"wheel","x":0.5,"y":0.5,"dx":0,"dy":-120})"},
      {vi::MouseButton{1e-7f, 0, MouseButton::Right, true},
       R"({"type":"mouse_button","x":1e-7,"y":0.0,"button":"right","down":true})"},
      {vi::Viewport{{1080, 2340, 100, true}},
       R"({"type":"viewport","viewport":{"width":1080,"height":2340,"scale_pct":100,"span":true}})"},
      {vi::Clipboard{"c", true}, R"({"type":"clipboard","text":"c","more":true})"},
      {vi::RequestKeyframe{}, R"({"type":"request_keyframe"})"},
      {vi::MouseMove{std::numeric_limits<float>::infinity(), 0},
       R"({"type":"mouse_move","x":null,"y":0.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.input), c.text);
}

TEST(LockInput, TooLongTextIsRefusedNeverCut) {
  EXPECT_EQ(encoded(vi::Text{std::string(4071, 'a')}).size(), 4096u);
  EXPECT_EQ(encoded(vi::Text{std::string(4072, 'a')}), "error: invalid lock protocol");
  EXPECT_EQ(encoded(vi::Text{std::string(2035, '\n')}).size(), 25u + 4070u);
  EXPECT_EQ(encoded(vi::Text{std::string(2036, '\n')}), "error: invalid lock protocol");
  EXPECT_EQ(encoded(vi::Clipboard{std::string(4054, 'a'), true}).size(), 4096u);
  EXPECT_EQ(encoded(vi::Clipboard{std::string(4054, 'a'), false}), "error: invalid lock protocol");
}

TEST(LockInput, BuffersAreWipedWhenGivenUpOrDropped) {
  auto r = encode_viewer_input(vi::Text{"hunter2"});
  ASSERT_TRUE(r.ok());
  LockInputBuffer buffer = std::move(r).value();
  const char* storage = buffer.storage().data();
  buffer.wipe();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(std::all_of(storage, storage + LockInputBuffer::capacity(),
                          [](char c) { return c == 0; }));
  // The bounded write: all or nothing, zero bytes always.
  LockInputBuffer b;
  EXPECT_TRUE(write_lock_input_bytes(b, std::string(4000, 'x')).ok());
  EXPECT_FALSE(write_lock_input_bytes(b, std::string(97, 'x')).ok());
  EXPECT_EQ(b.size(), 4000u);
  EXPECT_TRUE(write_lock_input_bytes(b, std::string(96, 'x')).ok());
  EXPECT_TRUE(write_lock_input_bytes(b, "").ok());
  EXPECT_EQ(b.size(), 4096u);
}

TEST(LockInput, DecodingHidesTheReason) {
  auto ok = decode_lock_input("{\"type\":\"mouse_move\",\"x\":0.5,\"y\":0.5}  \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, ViewerInput(vi::MouseMove{0.5f, 0.5f}));
  for (const char* bad : {R"({"type":"mouse_move","x":0.5})", R"({"type":"mouse_move","x":null,"y":0})",
                          "", "{} x", R"({"type":"nope"})"}) {
    auto r = decode_lock_input(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid lock protocol");
  }
  for (const char* fine : {R"({"type":"clipboard","text":"a"})", R"({"type":"request_keyframe"})",
                           R"({"type":"viewport","viewport":{"width":1,"height":1}})"}) {
    EXPECT_TRUE(decode_lock_input(fine).ok()) << fine;
  }
}

TEST(LockInput, FramesSplitAnywhereAndBadLengthsBreakTheStream) {
  std::vector<uint8_t> stream;
  for (const ViewerInput& in : {ViewerInput(vi::Key{13, true, 28}), ViewerInput(vi::Text{"x"})}) {
    auto msg = encode_viewer_input(in);
    auto header = lock_input_frame_header(msg->size());
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), msg->text().begin(), msg->text().end());
  }
  LockInputFrameReader reader;
  std::vector<ViewerInput> got;
  for (uint8_t byte : stream) {  // one byte at a time
    ASSERT_EQ(reader.feed(std::span(&byte, 1)), 1u);
    if (auto m = reader.poll()) got.push_back(std::move(*m).value());
  }
  EXPECT_EQ(got, (std::vector<ViewerInput>{vi::Key{13, true, 28}, vi::Text{"x"}}));

  for (uint32_t bad : {0u, 4097u}) {
    LockInputFrameReader r;
    auto header = lock_input_frame_header(bad);
    r.feed(header);
    auto m = r.poll();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->error(), "invalid lock protocol");
    EXPECT_TRUE(r.broken());
    EXPECT_FALSE(r.poll());
  }
  LockInputFrameReader r;
  const uint8_t garbage[] = {3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(r.feed(garbage), 7u);
  EXPECT_EQ(r.poll()->error(), "invalid lock protocol");
  EXPECT_FALSE(r.broken());  // a bad message does not lose the framing
}

}  // namespace
}  // namespace kestrovan::protocol

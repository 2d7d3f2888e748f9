// Announcing the picture's size, keeping the largest one, the orientation extension.
#include "session/media/video_stream.h"

#include <gtest/gtest.h>

#include "session/media/media_log.h"
#include "session/paths/testing/turn_tcp_test_support.h"

namespace kestrovan::session {
namespace {

namespace se = protocol::streamer_event;
using testing::FieldLogCapture;

TEST(VideoStream, RotationSwapsTheDisplayedSize) {
  EXPECT_EQ(displayed_size(1280, 720, 0), (PictureSize{1280, 720}));
  EXPECT_EQ(displayed_size(1280, 720, 1), (PictureSize{720, 1280}));
  EXPECT_EQ(displayed_size(1280, 720, 2), (PictureSize{1280, 720}));
  EXPECT_EQ(displayed_size(1280, 720, 3), (PictureSize{720, 1280}));
  EXPECT_EQ(video_orientation_byte(3), 3);
  EXPECT_EQ(video_orientation_byte(1), 1);
}

TEST(VideoStream, FrameSizeIsSentOnlyOnAChange) {
  FrameSizeAnnouncer announcer;
  EXPECT_FALSE(announcer.window_changed(150, false));  // no picture seen yet
  auto first = announcer.picture(displayed_size(1280, 720, 1), 100, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, protocol::StreamerEvent(se::FrameSize{720, 1280, 100, true}));
  EXPECT_FALSE(announcer.picture({720, 1280}, 100, true));
  EXPECT_TRUE(announcer.picture({720, 1280}, 125, true));
  EXPECT_TRUE(announcer.picture({720, 1280}, 125, false));
  EXPECT_FALSE(announcer.picture({720, 1280}, 125, false));
  auto again = announcer.window_changed(200, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, protocol::StreamerEvent(se::FrameSize{720, 1280, 200, true}));
  EXPECT_FALSE(announcer.picture({720, 1280}, 200, true));
  // Another window is followed: its resize before its first picture repeats no old size, and its
  // first picture goes out.
  announcer.forget_picture();
  EXPECT_FALSE(announcer.window_changed(200, false));
  auto next = announcer.picture({800, 600}, 200, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, protocol::StreamerEvent(se::FrameSize{800, 600, 200, false}));
}

TEST(VideoStream, TheLargestPictureHasTheLongestShorterSide) {
  PictureSize kept;
  const std::pair<PictureSize, PictureSize> steps[] = {
      {{1280, 720}, {1280, 720}},  {{720, 1280}, {1280, 720}},   // same shorter side
      {{3000, 700}, {1280, 720}},  {{800, 800}, {800, 800}},
      {{1920, 1080}, {1920, 1080}}, {{640, 360}, {1920, 1080}},
  };
  for (const auto& [picture, expected] : steps) {
    keep_largest_picture(kept, picture);
    EXPECT_EQ(kept, expected) << picture.width << "x" << picture.height;
  }
}

TEST(VideoStream, OrientationNeedsTheExtensionWithAValidId) {
  using Ext = rtc::RtpHeaderExtensionParameters;
  const std::vector<Ext> none = {{"urn:ietf:params:rtp-hdrext:toffset", 2}};
  const std::vector<Ext> yes = {{"urn:ietf:params:rtp-hdrext:toffset", 2},
                                {kVideoOrientationUri, 255}};
  const std::vector<Ext> id0 = {{kVideoOrientationUri, 0}};
  const std::vector<Ext> id256 = {{kVideoOrientationUri, 256}};
  EXPECT_FALSE(video_orientation_negotiated(none));
  EXPECT_TRUE(video_orientation_negotiated(yes));
  EXPECT_FALSE(video_orientation_negotiated(id0));
  EXPECT_FALSE(video_orientation_negotiated(id256));
}

TEST(VideoStream, KeyframeLineNamesTheSizeAndTheBytes) {
  FieldLogCapture logs{kSessionMediaLogTarget};
  log_sent_keyframe({1920, 1080}, 40'000, "s3");
  ASSERT_EQ(logs.lines().size(), 1u);
  const auto line = logs.lines()[0];
  EXPECT_EQ(line.message, "sent keyframe 1920x1080");
  EXPECT_EQ(line.level, log::Level::Debug);
  EXPECT_EQ(line.fields.at("bytes"), "40000");
  EXPECT_EQ(line.fields.at("session_id"), "s3");
}

}  // namespace
}  // namespace kestrovan::session

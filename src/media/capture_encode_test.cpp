#include "media/capture_encode.h"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "base/testing/recorded_log_test_support.h"
#include "media/input_desktop.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/hw_av1_test_support.h"
#include "media/testing/lock_view_test_support.h"
#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using platform::SteadyTime;
using platform::sim::TestMachine;

constexpr platform::WindowId kNoWindow = 0x7777;

// Moves a manual clock on by 10 ms whenever something sleeps on it, at most one step a real
// millisecond, so that what runs in real time (encoding, a thread's end) is not outrun by far.
class ClockDriver {
 public:
  explicit ClockDriver(platform::ManualClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock.sleepers() > 0)
              clock.advance(10ms);
            std::this_thread::sleep_for(1ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Everything a thread sent, as the session would take it.
struct Taken {
  std::vector<EncodedFrame> frames;
  std::vector<std::string> failures;
  int gone = 0;
  void take(PipelineEvent e) {
    if (auto* f = std::get_if<PipelineEvent::Frame>(&e.value))
      frames.push_back(f->frame);
    else if (auto* failed = std::get_if<PipelineEvent::Failed>(&e.value))
      failures.push_back(failed->text);
    else
      ++gone;
  }
  uint32_t keyframes() const {
    uint32_t n = 0;
    for (const auto& f : frames)
      n += f.keyframe ? 1 : 0;
    return n;
  }
};

// Takes events until `done` says so or the senders are gone (60 s of real time at most).
void take_until(EventReceiver& receiver, Taken& taken, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    if (auto e = receiver.recv_for(5ms))
      taken.take(std::move(*e));
    else if (receiver.closed())
      return;
  }
}

// What libvpx's own decoder makes of a VP9 stream: the luma of the last picture.
std::vector<uint8_t> vp9_decode_all(const std::vector<EncodedFrame>& frames) {
  vpx_codec_ctx_t dec{};
  EXPECT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp9_dx(), nullptr, 0), VPX_CODEC_OK);
  std::vector<uint8_t> luma;
  for (const auto& f : frames) {
    EXPECT_EQ(
        vpx_codec_decode(&dec, f.data->data(), static_cast<unsigned>(f.data->size()), nullptr, 0),
        VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    int pictures = 0;
    while (const vpx_image_t* img = vpx_codec_get_frame(&dec, &it)) {
      ++pictures;
      EXPECT_EQ(img->d_w, f.width);
      EXPECT_EQ(img->d_h, f.height);
      luma.resize(size_t{img->d_w} * img->d_h);
      for (unsigned y = 0; y < img->d_h; ++y)
        std::memcpy(&luma[size_t{y} * img->d_w],
                    img->planes[VPX_PLANE_Y] + size_t{y} * img->stride[VPX_PLANE_Y], img->d_w);
    }
    EXPECT_EQ(pictures, 1);
  }
  vpx_codec_destroy(&dec);
  return luma;
}

std::vector<std::vector<uint8_t>> units_of(const std::vector<EncodedFrame>& frames) {
  std::vector<std::vector<uint8_t>> units;
  for (const auto& f : frames)
    units.push_back(*f.data);
  return units;
}

TEST(CaptureEncodeSteps, TickLengthQuietTimeAndDurations) {
  EXPECT_NEAR(tick_interval(30.0f).count(), 33'333'333, 5);  // 1 / 30 in single precision
  EXPECT_EQ(tick_interval(0.5f), 1s);
  EXPECT_EQ(tick_interval(std::numeric_limits<float>::quiet_NaN()), 1s);

  // 100,000 bytes at 4,000,000 bit/s: 0.2 s on the wire, times 1.5.
  EXPECT_EQ(keyframe_quiet_time(100'000, 4'000'000), 300ms);
  EXPECT_EQ(keyframe_quiet_time(10'000'000, 1'000'000), 3s);
  EXPECT_EQ(keyframe_quiet_time(1, 0), 3s);  // no bitrate known: as if 1 bit/s

  const SteadyTime t0(100s);
  const auto interval = tick_interval(30.0f);
  EXPECT_EQ(frame_duration_us(std::nullopt, t0, interval), 33'333u);  // the first: one interval
  EXPECT_EQ(frame_duration_us(t0 - 7s, t0, interval), 5'000'000u);
  EXPECT_EQ(frame_duration_us(t0 - 40ms, t0, interval), 40'000u);
  EXPECT_EQ(frame_duration_us(t0, t0, interval), 1u);
}

// The ticks against an app that presents a picture every `period`, on a timeline of their own:
// a tick wakes when the thread is free and its wake time has come, takes the newest picture or
// waits for the next one, pays `capture` before the encode begins and `encode` after it.
struct CadenceRun {
  int skipped = 0;           // the app's pictures never taken, after the first second
  double worst_wait_ms = 0;  // from a picture's present to its encode, after the first second
  double rate = 0;           // pictures encoded a second
};

CadenceRun run_cadence(std::chrono::nanoseconds period,
                       std::chrono::nanoseconds capture,
                       std::chrono::nanoseconds encode,
                       int pictures) {
  const auto interval = tick_interval(30.0f);
  const SteadyTime origin(1000s);
  // The app's pictures, in a bad phase to start with.
  const auto present = [&](int64_t k) { return origin - 20ms + k * period; };
  SteadyTime due = origin, wake = origin, free = origin, first{}, last{};
  int64_t taken = -1;
  CadenceRun run;
  for (int i = 0; i < pictures; ++i) {
    const SteadyTime woke = std::max(wake, free);
    int64_t k = woke < present(0) ? -1 : (woke - present(0)) / period;
    SteadyTime at = woke;
    if (k <= taken) {  // nothing new yet: the wait for the next one
      k = taken + 1;
      at = present(k);
    }
    const SteadyTime encode_start = at + capture;
    if (encode_start - origin > 1s) {
      run.skipped += static_cast<int>(k - taken - 1);
      run.worst_wait_ms =
          std::max(run.worst_wait_ms,
                   std::chrono::duration<double, std::milli>(encode_start - present(k)).count());
    }
    taken = k;
    first = i == 0 ? encode_start : first;
    last = encode_start;
    due = next_picture_due(due, encode_start, interval);
    wake = wake_for_picture(due, interval);
    free = encode_start + encode;
  }
  run.rate = (pictures - 1) / std::chrono::duration<double>(last - first).count();
  return run;
}

TEST(CaptureEncodeSteps, TheCadenceTakesEachPictureOfTheAppAsItComes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds period, capture, encode;
    double rate_at_least, rate_at_most;
  };
  const auto at30 = tick_interval(30.0f);
  const Case cases[] = {
      {"an app at the session's rate, idle", at30, 1750us, 8ms, 29.9, 30.1},
      {"an app at the session's rate, a slow capture", at30, 6ms, 20ms, 29.9, 30.1},
      {"an app at 20 fps", 50ms, 1750us, 8ms, 19.9, 20.1},
      {"an app at 60 fps", at30 / 2, 1750us, 8ms, 29.9, 30.0 * 33 / 32 + 0.1},
      {"an encoder slower than the rate", at30, 1750us, 40ms, 23.0, 24.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CadenceRun run = run_cadence(c.period, c.capture, c.encode, 600);
    EXPECT_GE(run.rate, c.rate_at_least);
    EXPECT_LE(run.rate, c.rate_at_most);
    if (c.period >= at30 && c.encode < at30) {
      EXPECT_EQ(run.skipped, 0);
      // Each picture is taken as it is presented: the wait is the capture's own time.
      const double capture_ms = std::chrono::duration<double, std::milli>(c.capture).count();
      EXPECT_LE(run.worst_wait_ms, capture_ms + 0.01);
    }
  }
}

TEST(CaptureEncodeSteps, LockPicturesAreCheckedThenCutToEvenSizes) {
  struct Case {
    uint32_t width, height;
    size_t bytes;
    std::string error;
  };
  const Case cases[] = {
      {0, 360, 0, "invalid lock protocol"},
      {640, 0, 0, "invalid lock protocol"},
      {4097, 4097, 0, "invalid lock protocol"},  // 67,141,636 bytes: above 64 MiB
      {4096, 4096, 4096 * 4096 * 4, ""},         // exactly 64 MiB
      {8, 8, 10, "invalid native presentation frame"},
      {641, 361, 641 * 361 * 4, ""},
  };
  for (const Case& c : cases) {
    CapturedFrame f{.pixels = std::vector<uint8_t>(c.bytes), .width = c.width, .height = c.height};
    EXPECT_EQ(error_of([&] { check_presentation_frame(f); }), c.error)
        << c.width << "x" << c.height;
  }

  CapturedFrame odd = moving_picture(641, 361, 3);
  odd.rotation = 3;
  const CapturedFrame even = crop_to_even(odd);
  ASSERT_EQ(even.width, 640u);
  ASSERT_EQ(even.height, 360u);
  EXPECT_EQ(even.rotation, 3);
  for (uint32_t y : {0u, 200u, 359u})
    EXPECT_EQ(0, std::memcmp(&even.pixels[size_t{y} * 640 * 4], &odd.pixels[size_t{y} * 641 * 4],
                             640 * 4));
  EXPECT_EQ(crop_to_even(moving_picture(1, 6, 0)).width, 1u);  // nothing to keep of a 1-wide side
}

class CaptureEncodeThread : public ::testing::Test {
 protected:
  CaptureEncodeThread() : m_({.manual_clock = true}) { m_.lock(/*cover=*/false); }

  CaptureEncodeHandle start(VideoCodec codec, uint32_t bitrate, LockView view) {
    auto channel = EventChannel::make();
    receiver_ = std::move(channel.receiver);
    CaptureEncodeHandle handle = spawn_capture_encode_thread(
        kNoWindow, CaptureRegion(), codec, 30.0f, bitrate, std::move(channel.sender), view);
    // The session also asks for a keyframe here; that request may meet the first tick or the
    // second, and the first encode of a new encoder is a keyframe anyway, so the tests leave it.
    handle.control().bitrate = bitrate;
    return handle;
  }
  SteadyTime now() { return m_.clock().steady_now(); }

  TestMachine m_;
  EventReceiver receiver_;
  RecordedLog sink_;
};

// A still lock picture of an odd size: encoded at the even size below it as a keyframe, sharpened
// at least 100 ms apart until the quantizer is at its floor, then kept alive once a second. What
// went out decodes with libvpx to the picture.
TEST_F(CaptureEncodeThread, AStillLockPictureIsCroppedSharpenedThenKeptAlive) {
  PipedLockView lock = piped_lock_view();
  CapturedFrame picture = moving_picture(641, 361, 5);
  picture.rotation = 1;
  lock.write(picture);
  Taken taken;
  SteadyTime began{};
  {
    ClockDriver driver(m_.clock());
    CaptureEncodeHandle handle = start(VideoCodec::Vp9{}, 2'000'000, lock.view);
    began = now();
    take_until(receiver_, taken, [&] { return now() - began >= 34s; });
  }
  while (auto e = receiver_.try_recv())  // what the joined thread sent before its stop
    taken.take(std::move(*e));
  ASSERT_FALSE(taken.frames.empty());
  EXPECT_TRUE(taken.failures.empty()) << taken.failures.front();
  EXPECT_TRUE(taken.frames.front().keyframe);
  EXPECT_EQ(taken.keyframes(), 1u);
  // The encoder's output every 5 s or more: the lines count the frames that went out, in order,
  // and their bytes.
  size_t reports = 0, counted = 0;
  uint64_t counted_bytes = 0;
  for (const auto& line : sink_.lines()) {
    if (line.message != "the encoder's output in the last 5s")
      continue;
    ++reports;
    ASSERT_EQ(line.fields.size(), 3u);
    EXPECT_EQ(line.level, log::Level::Debug);
    counted += std::stoul(line.fields[0].second);
    counted_bytes += std::stoull(line.fields[1].second);
    const unsigned long ms = std::stoul(line.fields[2].second);
    EXPECT_GE(ms, 5000u);
    EXPECT_LT(ms, 6100u);  // a keep-alive frame a second at the most apart
  }
  // Up to 34 s (less when the 60 s of real time ran out first), less than 5 s of it unreported at
  // the end (and a second for the thread's start).
  EXPECT_GE(reports * 6100ms + 6s, taken.frames.back().encoded_at - began) << reports;
  ASSERT_LE(counted, taken.frames.size());
  uint64_t sent_bytes = 0;
  for (size_t i = 0; i < counted; ++i)
    sent_bytes += taken.frames[i].data->size();
  EXPECT_EQ(counted_bytes, sent_bytes);
  for (const auto& f : taken.frames) {
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    EXPECT_EQ(f.rotation, 1);
  }
  // Sharpening passes, then one frame a second: far fewer than 30 a second.
  EXPECT_LT(taken.frames.size(), 34u * 30 / 3);
  ASSERT_EQ(sink_.count_containing(log::Level::Debug, "still picture sharpened"), 1u);
  size_t sharpened_after = 0;
  for (const auto& line : sink_.lines()) {
    if (line.message == "still picture sharpened") {
      ASSERT_EQ(line.fields.size(), 1u);
      EXPECT_EQ(line.fields[0].first, "passes");
      sharpened_after = std::stoul(line.fields[0].second);
    }
  }
  ASSERT_GE(sharpened_after, 1u);
  ASSERT_GT(taken.frames.size(), sharpened_after + 2);
  for (size_t i = 1; i < taken.frames.size(); ++i) {
    const auto gap = taken.frames[i].encoded_at - taken.frames[i - 1].encoded_at;
    EXPECT_GE(gap, i <= sharpened_after ? 100ms : 1s) << "frame " << i;
  }
  const std::vector<uint8_t> luma = vp9_decode_all(taken.frames);
  const CapturedFrame cropped = crop_to_even(picture);
  const std::vector<uint8_t> source = planar(cropped, 1);
  EXPECT_GT(psnr(luma.data(), source.data(), luma.size()), 30.0);
}

// A request inside the quiet time of the last keyframe is dropped with a DEBUG line; one after it
// gives a keyframe.
TEST_F(CaptureEncodeThread, KeyframeRequestsInsideTheQuietTimeAreDropped) {
  // Noise makes a keyframe large for its bitrate, and so a long quiet time.
  CapturedFrame noise = moving_picture(320, 180, 1);
  std::mt19937 random(7);
  for (auto& byte : noise.pixels)
    byte = static_cast<uint8_t>(random());
  PipedLockView lock = piped_lock_view();
  lock.write(noise);
  Taken taken;
  ClockDriver driver(m_.clock());
  CaptureEncodeHandle handle = start(VideoCodec::Av1{}, 100'000, lock.view);
  take_until(receiver_, taken, [&] { return !taken.frames.empty(); });
  ASSERT_FALSE(taken.frames.empty());
  const EncodedFrame first = taken.frames.front();
  ASSERT_TRUE(first.keyframe);
  const auto quiet = keyframe_quiet_time(first.data->size(), 100'000);
  ASSERT_GT(quiet, 300ms) << first.data->size() << " bytes";

  handle.control().keyframe_wanted = true;
  take_until(receiver_, taken, [&] { return !handle.control().keyframe_wanted.load(); });
  EXPECT_LT(now(), first.encoded_at + quiet);
  EXPECT_EQ(sink_.count_containing(log::Level::Debug,
                                   "keyframe request dropped: the last one is still being "
                                   "sent"),
            1u);
  take_until(receiver_, taken, [&] { return now() > first.encoded_at + quiet + 50ms; });
  handle.control().keyframe_wanted = true;
  take_until(receiver_, taken, [&] { return taken.keyframes() == 2; });
  EXPECT_EQ(taken.keyframes(), 2u);
  EXPECT_EQ(sink_.count_containing(log::Level::Debug, "keyframe request dropped"), 1u);
  handle.stop_and_join();
  const auto keys = decoded_keyframes(units_of(taken.frames));
  ASSERT_EQ(keys.size(), taken.frames.size());
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(keys[i], taken.frames[i].keyframe) << "frame " << i;
}

// A picture header that breaks a rule of the frame pipe stops the lock view as a stopped helper
// does: the thread neither fails nor sends, and waits for the session's next step.
TEST_F(CaptureEncodeThread, ABadLockPictureHeaderStopsTheLockViewNotTheThread) {
  RecordedLog sink;
  PipedLockView lock = piped_lock_view();
  std::vector<uint8_t> header = lock_picture_bytes(moving_picture(8, 8, 0));
  header.resize(20);
  header[16] = 4;  // rotation 4
  ASSERT_TRUE(write_lock_bytes(lock.writer.get(), header));
  Taken taken;
  ClockDriver driver(m_.clock());
  CaptureEncodeHandle handle = start(VideoCodec::Vp9{}, 1'000'000, lock.view);
  take_until(receiver_, taken, [&] {
    return sink.count_containing(log::Level::Warn,
                                 "the lock screen's helper stopped: invalid lock protocol") == 1;
  });
  EXPECT_TRUE(lock_view_stopped(lock.view));
  EXPECT_TRUE(lock_view_active(lock.view));
  const SteadyTime stopped_at = now();
  take_until(receiver_, taken, [&] { return now() - stopped_at >= 1s; });
  EXPECT_TRUE(taken.failures.empty());
  EXPECT_TRUE(taken.frames.empty());
  EXPECT_EQ(taken.gone, 0);
}

// The lock screen ends (or its helper stops and the lock is over): the thread goes back to the
// app's window, which here is gone before its capture began.
TEST_F(CaptureEncodeThread, AfterTheLockScreenTheAppIsCapturedAgain) {
  for (const bool helper_stops : {false, true}) {
    m_.lock(/*cover=*/false);
    PipedLockView lock = piped_lock_view();
    lock.write(moving_picture(320, 180, 0));
    Taken taken;
    RecordedLog sink;
    ClockDriver driver(m_.clock());
    CaptureEncodeHandle handle = start(VideoCodec::Av1{}, 1'000'000, lock.view);
    take_until(receiver_, taken, [&] { return !taken.frames.empty(); });
    if (helper_stops) {
      lock.writer.reset();  // the helper ended while the PC is still locked
      take_until(receiver_, taken, [&] {
        return sink.count_containing(log::Level::Warn, "the lock screen's helper stopped: ") == 1;
      });
      EXPECT_TRUE(lock.view.helper_stopped->load());
      EXPECT_EQ(taken.gone, 0);  // still locked: waiting for the lock screen
      lock_view_take(lock.view);
    } else {
      m_.unlock();
      lock.writer.reset();
    }
    take_until(receiver_, taken, [] { return false; });
    EXPECT_EQ(taken.gone, 1);
    EXPECT_TRUE(taken.failures.empty());
    EXPECT_EQ(taken.frames.size() >= 1, true);
    EXPECT_FALSE(lock.view.locked());
    EXPECT_EQ(
        sink.count_containing(log::Level::Info, "the lock screen is over; capturing the app again"),
        helper_stops ? 0u : 1u);
    EXPECT_EQ(
        sink.count_containing(log::Level::Info,
                              "the window 0x7777 is gone before its capture began: window 0x7777 "
                              "does not exist"),
        1u);
  }
}

// The session stops a thread that waits to hand over a frame it does not take: the thread sees
// the stop at once, and the 3 s join limit is never reached.
TEST_F(CaptureEncodeThread, StoppingAThreadBlockedOnAFullChannelReturnsAtOnce) {
  PipedLockView lock = piped_lock_view();
  const size_t picture_bytes = lock_picture_bytes(moving_picture(64, 48, 0)).size();
  constexpr uint32_t kWritten = 12;
  for (uint32_t t = 0; t < kWritten; ++t)
    lock.write(moving_picture(64, 48, t));
  ClockDriver driver(m_.clock());
  auto handle = std::make_unique<CaptureEncodeHandle>(start(VideoCodec::Vp9{}, 500'000, lock.view));
  // Two frames fill the channel; the third waits in its send, where nothing sleeps on the clock.
  while (lock.unread() > (kWritten - 3) * picture_bytes)
    std::this_thread::sleep_for(1ms);
  for (int quiet = 0; quiet < 50; ++quiet) {
    if (m_.clock().sleepers() > 0)
      quiet = 0;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(lock.unread(), (kWritten - 3) * picture_bytes);
  const SteadyTime before = now();
  handle.reset();
  EXPECT_LT(now() - before, kCaptureJoinLimit);
  EXPECT_EQ(sink_.count_containing(log::Level::Warn, "did not stop"), 0u);
}

// A hardware AV1 encoder that fails in the middle of the stream: one WARN, then the same picture
// as a libaom keyframe, and libaom for the rest of the thread's life.
TEST(CaptureEncodeHardware, AFailingHardwareEncoderFallsBackToLibaom) {
  HardwareMachine machine(sim_encoder({{"fail_status_after", 3}}));
  RecordedLog sink;
  machine.machine().lock(/*cover=*/false);
  PipedLockView lock = piped_lock_view();
  LockPictureFeeder feeder(lock.writer.get(), [](uint32_t t) { return moving_picture(kW, kH, t); });
  auto channel = EventChannel::make();
  EventReceiver receiver = std::move(channel.receiver);
  Taken taken;
  {
    CaptureEncodeHandle handle =
        spawn_capture_encode_thread(kNoWindow, CaptureRegion(), VideoCodec::Av1{.hardware = true},
                                    30.0f, 1'000'000, std::move(channel.sender), lock.view);
    take_until(receiver, taken,
               [&] { return taken.frames.size() >= 10 || !taken.failures.empty(); });
  }
  lock.reader_copy.reset();
  lock_view_take(lock.view);  // the feeder's write ends with the reader
  feeder.join();
  ASSERT_TRUE(taken.failures.empty()) << taken.failures.front();
  ASSERT_GE(taken.frames.size(), 10u);
  EXPECT_EQ(sink.count_containing(log::Level::Warn, "the hardware AV1 encoder failed ("), 1u);
  EXPECT_EQ(sink.count_containing(log::Level::Warn, "); switching to libaom"), 1u);
  const auto keys = decoded_keyframes(units_of(taken.frames));
  ASSERT_EQ(keys.size(), taken.frames.size());
  std::vector<size_t> key_at;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], taken.frames[i].keyframe) << "frame " << i;
    if (keys[i])
      key_at.push_back(i);
  }
  // The hardware's first frame, then the fall-back's.
  ASSERT_EQ(key_at.size(), 2u);
  EXPECT_EQ(key_at[0], 0u);
  EXPECT_GE(key_at[1], 1u);
}

// A keyframe request that comes while there is no picture at all (the app's window is minimized
// after the lock screen) waits for the next picture, which goes out as a keyframe even though the
// encoder is not new.
TEST(CaptureEncodeApp, AKeyframeRequestWithoutAPictureWaitsForTheNextOne) {
  TestMachine m;
  reset_input_desktop_state_for_testing();
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  const platform::WindowId app =
      m.open_window({.frame = {100, 100, 420, 280}, .content = {{"kind", "still"}, {"fps", 30}}});
  LockView view;  // not locked: the app's window first
  auto channel = EventChannel::make();
  EventReceiver receiver = std::move(channel.receiver);
  Taken taken;
  {
    CaptureEncodeHandle handle = spawn_capture_encode_thread(
        app, CaptureRegion(), VideoCodec::Vp9{}, 30.0f, 1'000'000, std::move(channel.sender), view);
    take_until(receiver, taken, [&] { return !taken.frames.empty(); });
    ASSERT_EQ(taken.keyframes(), 1u);
    std::this_thread::sleep_for(keyframe_quiet_time(taken.frames[0].data->size(), 1'000'000) +
                                50ms);

    // The lock screen comes and goes while the window is minimized.
    m.window(app).minimize();
    // (The machine is not locked: the first read finds the lock over.)
    PipedLockClient client = piped_lock_client();
    lock_view_set(view, std::move(client.client));
    take_until(receiver, taken, [&] { return !view.locked(); });
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    take_until(receiver, taken, [&] { return std::chrono::steady_clock::now() > settle; });
    taken.frames.clear();
    handle.control().keyframe_wanted = true;
    take_until(receiver, taken, [&] { return !handle.control().keyframe_wanted.load(); });
    const auto spent = std::chrono::steady_clock::now() + 300ms;
    take_until(receiver, taken, [&] { return std::chrono::steady_clock::now() > spent; });
    EXPECT_TRUE(taken.frames.empty());
    m.window(app).restore();
    take_until(receiver, taken, [&] { return !taken.frames.empty(); });
  }
  // The capture's watch thread lets go of the machine's services soon after its stop.
  std::this_thread::sleep_for(200ms);
  reset_input_desktop_state_for_testing();
  ASSERT_FALSE(taken.frames.empty());
  EXPECT_TRUE(taken.frames.front().keyframe);
}

// A held thread keeps its picture of a moving window fresh: the keyframe sent at the release shows
// the window as it was then, not as it was when the hold began half a second before.
TEST(CaptureEncodeApp, AHeldThreadsFirstKeyframeShowsTheWindowAtTheRelease) {
  TestMachine m;
  reset_input_desktop_state_for_testing();
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  constexpr int64_t kFps = 30;
  const int64_t opened_by = platform::sim::machine_now_ms();
  const platform::WindowId app = m.open_window(
      {.frame = {100, 100, 900, 400}, .content = {{"kind", "pattern"}, {"fps", kFps}}});
  auto channel = EventChannel::make();
  EventReceiver receiver = std::move(channel.receiver);
  Taken taken;
  {
    CaptureEncodeHandle handle =
        spawn_capture_encode_thread(app, CaptureRegion(), VideoCodec::Vp9{}, 30.0f, 2'000'000,
                                    channel.sender, LockView(), /*held=*/true);
    std::this_thread::sleep_for(500ms);
    // The content frame shown now, or a later one (the window opened at opened_by or after).
    const int64_t frame_now = (platform::sim::machine_now_ms() - opened_by) * kFps / 1000;
    handle.control().release();
    take_until(receiver, taken, [&] { return !taken.frames.empty(); });
    ASSERT_FALSE(taken.frames.empty());
    ASSERT_TRUE(taken.frames.front().keyframe);
    const auto luma = vp9_decode_all({taken.frames.front()});
    const auto& f = taken.frames.front();
    const auto shown = platform::sim::read_frame_number(luma, f.width, f.width, f.height);
    ASSERT_TRUE(shown);
    // Within a frame or two of the release; the hold's first picture was some 15 frames older.
    EXPECT_GE(int64_t{*shown}, frame_now - 2);
  }
  std::this_thread::sleep_for(200ms);
  reset_input_desktop_state_for_testing();
  EXPECT_TRUE(taken.failures.empty());
}

// A thread started held opens its capture and encoder and sends nothing until its release; then
// its first picture goes out at once as a keyframe, without waiting for the window to change, and
// the stream goes on as from an ordinary start. A held thread that is stopped ends at once.
TEST(CaptureEncodeApp, AHeldThreadSendsNothingUntilReleasedThenItsFirstKeyframeAtOnce) {
  TestMachine m;
  reset_input_desktop_state_for_testing();
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  const platform::WindowId app =
      m.open_window({.frame = {100, 100, 420, 280}, .content = {{"kind", "still"}, {"fps", 30}}});
  auto channel = EventChannel::make();
  EventReceiver receiver = std::move(channel.receiver);
  Taken taken;
  {
    CaptureEncodeHandle handle =
        spawn_capture_encode_thread(app, CaptureRegion(), VideoCodec::Vp9{}, 30.0f, 1'000'000,
                                    channel.sender, LockView(), /*held=*/true);
    EXPECT_TRUE(handle.control().held.load());
    const auto quiet = std::chrono::steady_clock::now() + 400ms;
    take_until(receiver, taken, [&] { return std::chrono::steady_clock::now() > quiet; });
    EXPECT_TRUE(taken.frames.empty());
    handle.control().release();
    const auto released = std::chrono::steady_clock::now();
    take_until(receiver, taken, [&] { return !taken.frames.empty(); });
    ASSERT_FALSE(taken.frames.empty());
    // The still window gives no new picture after the one taken while held: that one is sent,
    // well before a 100 ms picture wait would have passed (the encode itself counts too).
    EXPECT_LT(std::chrono::steady_clock::now() - released, 2s);
    EXPECT_TRUE(taken.frames.front().keyframe);
    EXPECT_GT(taken.frames.front().width, 0u);
  }
  {
    CaptureEncodeHandle held =
        spawn_capture_encode_thread(app, CaptureRegion(), VideoCodec::Vp9{}, 30.0f, 1'000'000,
                                    channel.sender, LockView(), /*held=*/true);
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    held.stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
  std::this_thread::sleep_for(200ms);
  reset_input_desktop_state_for_testing();
  EXPECT_TRUE(taken.failures.empty());
  EXPECT_EQ(taken.keyframes(), 1u);
}

}  // namespace
}  // namespace kestrovan::media

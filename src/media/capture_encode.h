// The body of the "capture-encode" thread: a loop of ticks paced at the session's frame rate. Each
// tick takes at most one picture (the lock screen's while the PC is locked, else the app
// window's), decides whether to encode now, applies the control block's bitrate and picture
// size, opens or re-opens the encoder when the size changed, encodes, and sends the frame to the
// session. Beside new pictures it re-encodes the last one to answer keyframe requests, to retry
// a frame the rate control dropped, to sharpen a picture that stays still (every 100 ms or more
// for up to 30 s, until the quantizer reaches its floor) and once a second to keep the stream
// alive. Every 5 s or more it logs at DEBUG what the encoder put out ("the encoder's output in
// the last 5s": frames, bytes, ms).
//
// Everything here runs on the thread itself; the only shared state is the PipelineControl, the
// CaptureRegion, the LockView and the event channel. Log target kestrovan_streamer::pipeline
// (the hardware fall-back: kestrovan_streamer::encoder).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "media/capture_region.h"
#include "media/lock_view.h"
#include "media/pipeline.h"
#include "platform/clock.h"
#include "platform/desktop.h"

namespace kestrovan::media {

inline constexpr std::chrono::milliseconds kPictureWait{100};
inline constexpr std::chrono::seconds kSharpeningPeriod{30};
inline constexpr std::chrono::milliseconds kSharpeningGap{100};
inline constexpr std::chrono::seconds kKeepAliveGap{1};
inline constexpr std::chrono::seconds kKeyframeQuietLimit{3};
inline constexpr uint64_t kMaxFrameDurationUs = 5'000'000;

// The tick length: 1 / max(fps, 1) seconds in single precision (a rate that is not a number
// counts as 1).
std::chrono::nanoseconds tick_interval(float fps);

// The ticks' cadence. Pacing the next tick one interval after the encode began (after the
// picture was taken) made every period the interval plus the capture's own time: a 30 fps
// session put out 28.5 pictures a second on an idle machine and fewer under load, and the moment
// of capture slid through the app's frames, so a picture waited up to a frame before it was taken.
// The ticks keep a cadence of their own instead: the next picture is due one interval after this
// one was due, less a thirty-second of an interval, and the thread wakes a quarter interval
// before that and waits there for the app's next picture. A picture encoded after it was due
// (the app is slower than the session, or the thread came late) starts the cadence again from its
// encode. The cadence so settles just before the app's own frames and takes each as it comes;
// against an app faster than the session it runs at most a thirty-second faster than the rate.
inline constexpr int kCadencePullParts = 32;
inline constexpr int kCadenceLeadParts = 4;

// When the picture after one due at `due` and encoded at `encode_start` is due.
platform::SteadyTime next_picture_due(platform::SteadyTime due,
                                      platform::SteadyTime encode_start,
                                      std::chrono::nanoseconds interval);

// When the thread wakes for a picture due at `due`.
platform::SteadyTime wake_for_picture(platform::SteadyTime due, std::chrono::nanoseconds interval);

// How long keyframe requests are refused after a keyframe of `bytes` bytes went out:
// min(3 s, bytes x 8 / max(bitrate, 1) x 1.5 s), in double precision.
std::chrono::nanoseconds keyframe_quiet_time(size_t bytes, uint32_t bitrate);

// A frame's duration in microseconds: from the last encode (or, before the first, from one
// interval earlier) to this one, within 1 .. 5,000,000.
uint64_t frame_duration_us(std::optional<platform::SteadyTime> last_encode,
                           platform::SteadyTime encode_start,
                           std::chrono::nanoseconds interval);

// A lock-screen picture fit to encode: "invalid lock protocol" for a zero side or more than
// 64 MiB of pixels, "invalid native presentation frame" when the bytes do not match the size.
void check_presentation_frame(const CapturedFrame& frame);

// A lock-screen picture cut to an even width and height (sides of 1 are kept), since the
// encoders take even sizes only; `frame` itself when it is even already.
CapturedFrame crop_to_even(CapturedFrame frame);

// Runs the loop until `stop`, the window's end, the session's end or a failure; a failure is
// logged ("capture pipeline failed: {}") and sent as Failed.
void run_capture_encode(CaptureEncodeStart start,
                        platform::WindowId window,
                        CaptureRegion region,
                        LockView lock_view);

// The body spawn_capture_encode_thread runs for one window.
CaptureEncodeBody capture_encode_body(platform::WindowId window,
                                      CaptureRegion region,
                                      LockView lock_view);

// Starts the thread for the streamed window (see the overload in pipeline.h).
CaptureEncodeHandle spawn_capture_encode_thread(platform::WindowId window,
                                                CaptureRegion region,
                                                VideoCodec codec,
                                                float fps,
                                                uint32_t bitrate,
                                                EventSender events,
                                                LockView lock_view,
                                                bool held = false);

}  // namespace kestrovan::media

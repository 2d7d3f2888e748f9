// Values that pass between a viewer session and its "capture-encode" thread, the control block
// the session steers the thread with, the bounded event channel from the thread to the session,
// and the thread's start, stop and join.
//
// The session owns a CaptureEncodeHandle; dropping it stops the thread and joins it with a 3 s
// limit. The thread holds the only EventSender and a reference to the PipelineControl.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace kestrovan::media {

// Chroma of the VP9 encoder.
enum class ChromaFormat : uint8_t { I420, I444 };

// The encoder a session asked for: a small value copied into the thread, which keeps its own
// copy and may clear `hardware`.
struct VideoCodec {
  struct Av1 {
    bool hardware = false;  // try the hardware AV1 encoder first
    friend bool operator==(const Av1&, const Av1&) = default;
  };
  struct Vp9 {
    ChromaFormat chroma = ChromaFormat::I420;
    bool lossless = false;
    friend bool operator==(const Vp9&, const Vp9&) = default;
  };
  VideoCodec(Av1 av1) : kind(av1) {}  // NOLINT: implicit by design
  VideoCodec(Vp9 vp9) : kind(vp9) {}  // NOLINT
  friend bool operator==(const VideoCodec&, const VideoCodec&) = default;

  std::variant<Av1, Vp9> kind;
};

// The control block shared by the session and one thread. Every field is atomic on its own; the
// thread only needs to see a write at its next tick, so relaxed ordering is enough throughout.
struct PipelineControl {
  std::atomic<uint32_t> bitrate{0};          // bit/s the session wants; 0 = no request
  std::atomic<bool> stop{false};             // asks the thread to end; see request_stop()
  std::atomic<bool> keyframe_wanted{false};  // taken by take_keyframe_request()
  std::atomic<uint8_t> scale_pct{100};       // picture size in percent of the captured size, 1..100
  // A held thread opens its capture and its encoder for the first picture, then waits for
  // release() before it encodes and sends anything.
  std::atomic<bool> held{false};

  // The thread's once-a-tick read of `keyframe_wanted` (exchange with false).
  bool take_keyframe_request() {
    return keyframe_wanted.exchange(false, std::memory_order_relaxed);
  }
  // The session's write of the picture size: 0 is written as 1, above 100 as 100.
  void set_scale_pct(unsigned pct);

  // Sets `stop` and wakes the thread wherever it waits on stop_token() (a send to a full
  // channel, the pacing sleep), so that stopping never waits for the session to take an event.
  void request_stop() {
    stop.store(true, std::memory_order_relaxed);
    stop_source_.request_stop();
    release_source_.request_stop();
  }
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // Lets a held thread go on at once; nothing for a thread that was not held.
  void release() {
    held.store(false, std::memory_order_relaxed);
    release_source_.request_stop();
  }
  // Stopped on release() and on request_stop(): what a held thread waits on.
  std::stop_token release_token() const { return release_source_.get_token(); }

 private:
  std::stop_source stop_source_;
  std::stop_source release_source_;
};

// One BGRA picture as the capture sources give it: 4 bytes a pixel (B, G, R, A), rows packed
// (row length width x 4).
struct CapturedFrame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t rotation = 0;  // quarter turns 0..3 of the output the picture was taken from

  // Whether `pixels` holds exactly width x height x 4 bytes.
  bool well_formed() const { return pixels.size() == static_cast<uint64_t>(width) * height * 4; }
};

// One encoded picture as the session receives it.
struct EncodedFrame {
  std::shared_ptr<const std::vector<uint8_t>> data;  // AV1: one temporal unit; VP9: one frame
  platform::SteadyTime encoded_at;                   // just before the picture was encoded
  uint32_t width = 0;                                // the encoded size, after scaling
  uint32_t height = 0;
  uint8_t rotation = 0;
  bool keyframe = false;
};

// What the thread sends to the session.
struct PipelineEvent {
  struct Frame {
    EncodedFrame frame;
  };
  // The streamed window no longer exists; the thread ends after sending it.
  struct WindowGone {};
  // The thread failed; it ends after sending it.
  struct Failed {
    std::string text;  // the error with its whole context chain, outermost first
  };
  PipelineEvent(Frame e) : value(std::move(e)) {}   // NOLINT: implicit by design
  PipelineEvent(WindowGone e) : value(e) {}         // NOLINT
  PipelineEvent(Failed e) : value(std::move(e)) {}  // NOLINT

  std::variant<Frame, WindowGone, Failed> value;
};

// Room of the session's event channel.
inline constexpr size_t kPipelineEventRoom = 2;

namespace detail {
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable_any changed;  // any: a blocked send also wakes on its stop token
  std::deque<PipelineEvent> queue;      // guarded by mutex
  size_t room = kPipelineEventRoom;
  int senders = 0;             // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  std::function<void()> on_arrival;  // set at making; called after each event is queued
};
}  // namespace detail

// Sending end of the event channel; copies count as separate senders.
class EventSender {
 public:
  EventSender() = default;
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender other) noexcept;
  ~EventSender();

  // Blocks while the channel is full. False when the receiver has gone, or when `stop` was
  // requested before there was room (the event is dropped either way).
  bool send(PipelineEvent event, std::stop_token stop = {});

 private:
  friend struct EventChannel;
  explicit EventSender(std::shared_ptr<detail::EventChannelState> state);
  std::shared_ptr<detail::EventChannelState> state_;
};

// Receiving end; dropping it makes every blocked and later send fail.
class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  ~EventReceiver();

  // The next event without waiting, or none.
  std::optional<PipelineEvent> try_recv();
  // Waits up to `wait` for an event. None on time-out or when every sender has gone and the
  // channel is empty.
  std::optional<PipelineEvent> recv_for(std::chrono::milliseconds wait);
  // True when every sender has gone and nothing is left.
  bool closed();

 private:
  friend struct EventChannel;
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState> state)
      : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::EventChannelState> state_;
};

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
  // A new channel with room for `room` events (the session uses kPipelineEventRoom);
  // `on_arrival`, when given, is called on the sending thread after each event is queued.
  static EventChannel make(size_t room = kPipelineEventRoom, std::function<void()> on_arrival = {});
};

// A worker thread that can be asked whether it has finished without blocking on it.
class WorkerThread {
 public:
  WorkerThread() = default;
  // Starts `body` on a thread named `name` (at most 15 characters show). An exception leaving
  // `body` is swallowed. Throws std::system_error when the thread cannot be started.
  WorkerThread(std::string_view name, std::function<void()> body);
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;
  // CHECKs that the thread was joined or left behind.
  ~WorkerThread();

  bool joinable() const { return thread_.joinable(); }
  bool finished() const { return finished_ && finished_->load(std::memory_order_acquire); }
  void join() { thread_.join(); }
  // Leaves the thread, still running, to be joined once it ends; the process's end waits for it.
  void leave_to_process_end();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Waits for `worker` to finish, looking every 20 ms on the platform clock, and joins it. When it
// is still running at `limit`, logs a WARN and leaves it behind (joined at the process's end).
// False in that case.
bool join_worker_with_timeout(WorkerThread worker,
                              std::chrono::milliseconds limit,
                              std::string_view name);

// Everything the capture-encode loop is started with, apart from what its body closure carries
// (the window, the capture region and the lock view, which the session binds into the body).
struct CaptureEncodeStart {
  VideoCodec codec;
  float fps = 30.0f;
  uint32_t bitrate = 0;
  EventSender events;
  std::shared_ptr<PipelineControl> control;
};
using CaptureEncodeBody = std::function<void(CaptureEncodeStart)>;

// The session's handle of one running thread. Dropping it sets `stop` and joins the thread
// within 3 s (name "capture"); a thread that does not stop in time is left behind, to be joined at
// the process's end.
class CaptureEncodeHandle {
 public:
  CaptureEncodeHandle(std::shared_ptr<PipelineControl> control, WorkerThread thread);
  CaptureEncodeHandle(CaptureEncodeHandle&&) noexcept = default;
  CaptureEncodeHandle& operator=(CaptureEncodeHandle&& other) noexcept;
  ~CaptureEncodeHandle();

  PipelineControl& control() { return *control_; }

  // What the drop does, callable early; afterwards the handle holds nothing.
  void stop_and_join();

 private:
  std::shared_ptr<PipelineControl> control_;
  std::optional<WorkerThread> thread_;
};

inline constexpr std::chrono::milliseconds kCaptureJoinLimit{3000};

// Makes a control block with its start values and runs `body` on a thread named
// "capture-encode". Throws Error "spawning capture thread" over the system error when the thread
// cannot be started.
// `held`: the thread starts held (see PipelineControl::held).
CaptureEncodeHandle spawn_capture_encode_thread(VideoCodec codec,
                                                float fps,
                                                uint32_t bitrate,
                                                EventSender events,
                                                CaptureEncodeBody body,
                                                bool held = false);

}  // namespace kestrovan::media

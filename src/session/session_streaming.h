// The media side of a running session: the start of streaming once the viewer is connected and
// the "input" channel is open, the capture-encode pipeline and its control block (bitrate,
// picture size, keyframes), the encoded pictures turned into RTP on the video track, the viewer's
// messages on the channel and the events sent back (frame size, clipboard, cursor, refusals),
// and the session's sound both ways.
//
// One SessionStreaming belongs to the session loop and is used only on the loop's task; the
// loop asks it which of its sources are due and hands it what they gave. The machine behind it
// (the capture thread's body, the window control, the input thread, the clipboard, the cursor,
// the sound) comes in as StreamingServices, so tests can script each piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "media/clipboard_sync.h"
#include "media/cursor.h"
#include "media/lock_view.h"
#include "media/pipeline.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "protocol/viewer_messages.h"
#include "session/media/bandwidth.h"
#include "session/media/link_adaptation.h"
#include "session/media/rtp_video.h"
#include "session/media/session_audio.h"
#include "session/media/video_stream.h"
#include "session/session_peer.h"

namespace kestrovan::session {

inline constexpr std::chrono::milliseconds kClipboardEvery{500};
inline constexpr std::chrono::milliseconds kCursorEvery{100};

class SessionServices;

struct StreamingServices {
  // The process's services, which start the capture-encode thread; without them streaming starts
  // without pictures.
  std::shared_ptr<SessionServices> session_services;
  // The window control's published scale percent and whether the window can be resized.
  std::function<uint16_t()> window_scale_pct = [] { return uint16_t{100}; };
  std::function<bool()> window_resizable = [] { return true; };
  // The window control's refit for a new viewport.
  std::function<void(const protocol::Viewport&)> post_viewport = [](const protocol::Viewport&) {};
  // The input thread's channel.
  std::function<void(protocol::ViewerInput)> to_input_thread = [](protocol::ViewerInput) {};
  // The input thread's next refusal without waiting; none when there is none.
  std::function<std::optional<protocol::InputRefusal>()> next_refusal;
  // Present when the session shares the clipboard (shared with the input thread).
  std::shared_ptr<media::ClipboardSync> clipboard;
  // The system clipboard's sequence number, and its text when it changed since `sequence`.
  std::function<uint32_t()> clipboard_sequence;
  std::function<std::optional<std::string>(uint32_t& sequence)> read_clipboard =
      [](uint32_t& sequence) { return media::read_clipboard_text(sequence); };
  // The pointer's shape since the last look.
  std::function<media::CursorUpdate(media::LastCursor&)> cursor_shape =
      [](media::LastCursor& last) { return media::capture_cursor_shape(last); };
  // The sound of `window`'s process (or of the whole machine); none: no sound.
  std::function<std::optional<AudioFrameSource>(platform::WindowId window)> audio_source;
  // The process of a window, for the sound's restart when the session follows another one.
  std::function<std::optional<uint32_t>(platform::WindowId window)> window_process;
  // The output the viewer's microphone plays to (--audio-out or KESTROVAN_AUDIO_OUT).
  std::optional<std::string> audio_output;
  // The session's lock view, which every capture-encode thread of the session reads.
  media::LockView lock_view = media::lock_view_new();
};

struct StreamingSetup {
  std::string session_id;
  std::shared_ptr<SessionPeer> peer;
  platform::Clock* clock = nullptr;
  std::function<uint32_t()> random;
  boost::asio::any_io_executor executor;  // where the sound's forwarding task runs
  // The link estimate; none keeps the bitrate fixed at the maximum.
  std::shared_ptr<LinkEstimateCell> estimate;
  // The session's viewport from its request.
  protocol::Viewport viewport;
  // The window the pipeline captures first.
  platform::WindowId window = 0;
  StreamingServices services;
  // Called from the pipeline's thread after each item it puts out.
  std::function<void()> wake;
};

// What the loop does after a pipeline item.
struct PipelineGoesOn {};
struct PipelineWindowGone {};
using PipelineVerdict = std::variant<PipelineGoesOn, PipelineWindowGone, Error>;

class SessionStreaming {
 public:
  explicit SessionStreaming(StreamingSetup setup);
  SessionStreaming(const SessionStreaming&) = delete;
  SessionStreaming& operator=(const SessionStreaming&) = delete;
  ~SessionStreaming();

  // True until streaming has started (the loop holds the first output channel's sender).
  bool waiting_to_start() const { return first_sender_.has_value(); }
  // Starts streaming with the codec the viewer picked; the error ends the session.
  boost::asio::awaitable<std::optional<Error>> start(media::VideoCodec codec);
  // Before the start: the capture-encode thread for `codec` (the one offered first, then the one
  // the viewer picked), held until start(), which takes it when the codec and the window are
  // still the same. A thread held for another codec or window is stopped first.
  void prepare(const media::VideoCodec& codec);
  bool pipeline_running() const { return pipeline_.has_value(); }

  // The link estimate, when a new one was published since the last look.
  std::optional<uint32_t> next_estimate();
  void on_estimate(uint32_t estimate);

  // The pipeline's next item without waiting.
  std::optional<media::PipelineEvent> next_output();
  boost::asio::awaitable<PipelineVerdict> on_output(media::PipelineEvent event);

  // The video sender's RTCP asked for a keyframe.
  void on_rtcp_keyframe_request();
  // The lock screen came or went: the running pipeline's next picture is a keyframe, and the
  // window control gets the current viewport again so that the app's window is refitted.
  void want_keyframe();
  void repost_viewport() { setup_.services.post_viewport(viewport_); }
  bool follow_up_due();
  void take_follow_up();

  // The session follows another window: a new output channel, the old pipeline stopped and a new
  // one started for `window`. Before streaming has started, `window` is where it starts. The
  // error ends the session.
  std::optional<Error> restart_pipeline(platform::WindowId window);
  // The window was switched: no frame_size repeats the last window's picture size.
  void reset_picture_size() { frame_size_.forget_picture(); }
  // The sound follows the new window when it belongs to another process than the app's.
  void repoint_audio(platform::WindowId window, std::optional<uint32_t> app_process);
  // The window control's scale or resizability changed: frame_size again.
  boost::asio::awaitable<void> window_changed();

  // The "input" channel.
  void on_input_open() { input_open_ = true; }
  bool input_open() const { return input_open_; }
  void on_input_message(const std::string& text);
  bool clipboard_due();
  boost::asio::awaitable<void> clipboard_tick();
  bool cursor_due();
  boost::asio::awaitable<void> cursor_tick();
  bool refusals_exist() const { return static_cast<bool>(setup_.services.next_refusal); }
  std::optional<protocol::InputRefusal> next_refusal();
  boost::asio::awaitable<void> on_refusal(protocol::InputRefusal reason);
  // Every event leaves through here, one after the other.
  boost::asio::awaitable<void> send_event(protocol::StreamerEvent event);

  // The viewer's microphone; the error (the decoder could not be made) ends the session.
  std::optional<Error> on_microphone_track();
  void on_microphone_packet(ByteSpan payload);

  const std::optional<platform::SteadyTime>& last_input() const { return last_input_; }
  const protocol::Viewport& viewport() const { return viewport_; }
  StreamSettings settings() const { return current_; }
  const std::optional<PictureSizeController>& controller() const { return controller_; }
  PictureSize largest_picture() const { return largest_; }

 private:
  platform::SteadyTime now() const { return setup_.clock->steady_now(); }
  void write_control();
  void start_audio(const std::string& answer_sdp);
  void stop_pipeline();

  StreamingSetup setup_;
  std::optional<PictureSizeController> controller_;
  StreamSettings current_;
  std::optional<LinkEstimateCell::Watch> watch_;
  uint64_t estimate_version_ = 0;

  std::optional<media::EventSender> first_sender_;
  media::EventReceiver output_;
  std::optional<media::CaptureEncodeHandle> pipeline_;
  // The held thread prepare() started, with what it was started for.
  struct Prepared {
    media::CaptureEncodeHandle handle;
    media::VideoCodec codec;
    platform::WindowId window;
  };
  std::optional<Prepared> prepared_;
  media::VideoCodec codec_ = media::VideoCodec::Vp9{};
  platform::WindowId window_ = 0;
  std::optional<VideoRtpPacketizer> packetizer_;
  std::optional<uint8_t> orientation_id_;
  RtcpKeyframeLimiter rtcp_keyframes_;
  FollowUpKeyframes follow_ups_;
  FrameSizeAnnouncer frame_size_;
  PictureSize largest_{};

  bool input_open_ = false;
  protocol::Viewport viewport_;
  std::optional<platform::SteadyTime> last_input_;
  uint32_t clipboard_sequence_ = 0;
  platform::SteadyTime next_clipboard_;
  media::LastCursor last_cursor_;
  platform::SteadyTime next_cursor_;

  std::optional<SessionAudioTask> audio_;
  SessionMicrophone microphone_;
};

}  // namespace kestrovan::session

#include "session/session_streaming.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "media/codec_choice.h"
#include "protocol/cursor_picture.h"
#include "session/session_log.h"
#include "session/session_services.h"
#include "session/viewer_channel.h"

namespace kestrovan::session {

namespace asio = boost::asio;

namespace {

size_t utf8_chars(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool is_av1(const media::VideoCodec& codec) {
  return std::holds_alternative<media::VideoCodec::Av1>(codec.kind);
}

}  // namespace

SessionStreaming::SessionStreaming(StreamingSetup setup)
    : setup_(std::move(setup)),
      follow_ups_(setup_.clock->steady_now()),
      viewport_(setup_.viewport),
      microphone_(setup_.services.audio_output) {
  if (setup_.estimate) {
    controller_ = picture_size_new(kStreamMaxBitrate);
    current_ = StreamSettings{kStartBitrate, 100};
    watch_.emplace(setup_.estimate->watch());
    estimate_version_ = watch_->read().version;
  } else {
    current_ = StreamSettings{kStreamMaxBitrate, 100};
  }
  auto channel = media::EventChannel::make(media::kPipelineEventRoom, setup_.wake);
  first_sender_.emplace(std::move(channel.sender));
  output_ = std::move(channel.receiver);
  window_ = setup_.window;
  if (setup_.services.clipboard_sequence)
    clipboard_sequence_ = setup_.services.clipboard_sequence();
  const auto t = now();
  next_clipboard_ = t;
  next_cursor_ = t;
}

SessionStreaming::~SessionStreaming() {
  audio_.reset();
  prepared_.reset();
  stop_pipeline();
}

void SessionStreaming::prepare(const media::VideoCodec& codec) {
  if (!first_sender_ || !setup_.services.session_services || window_ == 0)
    return;
  if (prepared_ && prepared_->codec == codec && prepared_->window == window_)
    return;
  prepared_.reset();
  try {
    // A copy of the first sender: when start() does not take this thread, the sender is still
    // there for the one it starts.
    auto held = setup_.services.session_services->spawn_held_lock_view_pipeline(
        window_, codec, kStreamFrameRate, kStreamMaxBitrate, *first_sender_,
        setup_.services.lock_view);
    if (!held)
      return;
    prepared_.emplace(Prepared{std::move(*held), codec, window_});
  } catch (const Error& e) {
    // start() tries again and reports what it meets.
    KLOG_DEBUG(kSessionLogTarget, "the capture could not be prepared: " + e.joined(),
               {"session_id", setup_.session_id});
    return;
  }
  auto& control = prepared_->handle.control();
  control.bitrate.store(current_.bitrate, std::memory_order_relaxed);
  control.set_scale_pct(current_.scale);
}

void SessionStreaming::stop_pipeline() {
  if (pipeline_) {
    pipeline_->stop_and_join();
    pipeline_.reset();
  }
}

void SessionStreaming::write_control() {
  if (!pipeline_)
    return;
  auto& control = pipeline_->control();
  control.bitrate.store(current_.bitrate, std::memory_order_relaxed);
  control.set_scale_pct(current_.scale);
}

asio::awaitable<std::optional<Error>> SessionStreaming::start(media::VideoCodec codec) {
  auto sender = std::move(*first_sender_);
  first_sender_.reset();
  codec_ = codec;
  auto& peer = *setup_.peer;
  auto answer = co_await peer.remote_description();
  if (!answer)
    co_return Error("no answer to check the audio line in");
  VideoSendInfo info;
  try {
    info = co_await peer.video_send_info();
  } catch (const Error& e) {
    co_return e;
  }
  orientation_id_.reset();
  if (video_orientation_negotiated(info.header_extensions)) {
    for (const auto& e : info.header_extensions) {
      if (e.uri == kVideoOrientationUri && e.id >= 1 && e.id <= 255) {
        orientation_id_ = static_cast<uint8_t>(e.id);
        break;
      }
    }
  }
  packetizer_.emplace(video_rtp_packetizer_new(is_av1(codec_), info.ssrc, info.payload_type));
  if (prepared_ && !(prepared_->codec == codec_ && prepared_->window == window_))
    prepared_.reset();
  if (prepared_) {
    stop_pipeline();
    pipeline_.emplace(std::move(prepared_->handle));
    prepared_.reset();
    write_control();
    pipeline_->control().release();
  } else if (setup_.services.session_services) {
    try {
      auto handle = setup_.services.session_services->spawn_lock_view_pipeline(
          window_, codec_, kStreamFrameRate, kStreamMaxBitrate, std::move(sender),
          setup_.services.lock_view);
      stop_pipeline();
      pipeline_.emplace(std::move(handle));
    } catch (const Error& e) {
      co_return e;
    }
    write_control();
  }
  start_audio(*answer);
  KLOG_INFO(kSessionLogTarget, "connected; streaming", {"session_id", setup_.session_id},
            {"codec", media::video_codec_label(codec_)});
  co_return std::nullopt;
}

void SessionStreaming::start_audio(const std::string& answer_sdp) {
  if (!viewer_wants_audio(answer_sdp)) {
    KLOG_INFO(kSessionLogTarget, "the viewer did not want audio",
              {"session_id", setup_.session_id});
    return;
  }
  std::optional<AudioFrameSource> source;
  if (setup_.services.audio_source)
    source = setup_.services.audio_source(window_);
  auto peer = setup_.peer;
  AudioPacketWriter write = [peer](rtc::RtpPacket packet) {
    return peer->write_audio(std::move(packet));
  };
  if (!source)
    source = AudioFrameSource([] { return std::optional<Result<std::vector<float>, Error>>{}; });
  audio_.reset();
  audio_.emplace(start_session_audio(setup_.executor, std::move(write), peer->audio_ssrc(),
                                     std::move(*source), setup_.random, setup_.session_id));
  KLOG_INFO(kSessionLogTarget, "streaming the app's sound", {"session_id", setup_.session_id});
}

void SessionStreaming::repoint_audio(platform::WindowId window,
                                     std::optional<uint32_t> app_process) {
  if (!audio_)
    return;
  std::optional<uint32_t> process;
  if (setup_.services.window_process)
    process = setup_.services.window_process(window);
  if (process == app_process)
    return;
  std::optional<AudioFrameSource> source;
  if (setup_.services.audio_source)
    source = setup_.services.audio_source(window);
  if (!source)
    source = AudioFrameSource([] { return std::optional<Result<std::vector<float>, Error>>{}; });
  auto peer = setup_.peer;
  AudioPacketWriter write = [peer](rtc::RtpPacket packet) {
    return peer->write_audio(std::move(packet));
  };
  audio_ = start_session_audio(setup_.executor, std::move(write), peer->audio_ssrc(),
                               std::move(*source), setup_.random, setup_.session_id);
}

std::optional<uint32_t> SessionStreaming::next_estimate() {
  if (!watch_)
    return std::nullopt;
  const auto reading = watch_->read();
  if (reading.version == estimate_version_)
    return std::nullopt;
  estimate_version_ = reading.version;
  return reading.bitrate;
}

void SessionStreaming::on_estimate(uint32_t estimate) {
  if (!controller_)
    return;
  if (apply_link_estimate(*controller_, estimate, now(), current_, setup_.session_id))
    write_control();
}

std::optional<media::PipelineEvent> SessionStreaming::next_output() { return output_.try_recv(); }

asio::awaitable<PipelineVerdict> SessionStreaming::on_output(media::PipelineEvent event) {
  if (std::holds_alternative<media::PipelineEvent::WindowGone>(event.value))
    co_return PipelineWindowGone{};
  if (auto* failed = std::get_if<media::PipelineEvent::Failed>(&event.value))
    co_return Error(failed->text);
  auto& frame = std::get<media::PipelineEvent::Frame>(event.value).frame;
  const auto size = displayed_size(frame.width, frame.height, frame.rotation);
  keep_largest_picture(largest_, size);
  if (auto announce = frame_size_.picture(size, setup_.services.window_scale_pct(),
                                          setup_.services.window_resizable())) {
    co_await send_event(*announce);
  }
  if (!packetizer_ || !frame.data)
    co_return PipelineGoesOn{};
  auto packets = video_rtp_packetize(*packetizer_, *frame.data, frame.encoded_at);
  if (!packets.ok()) {
    KLOG_DEBUG(kSessionLogTarget, "dropping video packet: " + packets.error(),
               {"session_id", setup_.session_id});
    co_return PipelineGoesOn{};
  }
  const std::byte orientation{video_orientation_byte(frame.rotation)};
  for (auto& packet : packets.value()) {
    if (orientation_id_)
      packet.set_extension(*orientation_id_, ByteSpan(&orientation, 1));
    auto writing = setup_.peer->write_video(std::move(packet));
    auto error = co_await std::move(writing);
    if (error)
      KLOG_DEBUG(kSessionLogTarget, "dropping video packet: " + *error,
                 {"session_id", setup_.session_id});
  }
  if (frame.keyframe)
    log_sent_keyframe(size, frame.data->size(), setup_.session_id);
  co_return PipelineGoesOn{};
}

void SessionStreaming::on_rtcp_keyframe_request() {
  if (!pipeline_ || !rtcp_keyframes_.honour(now()))
    return;
  KLOG_DEBUG(kSessionLogTarget, "viewer requested a keyframe (RTCP)",
             {"session_id", setup_.session_id});
  pipeline_->control().keyframe_wanted.store(true, std::memory_order_relaxed);
}

void SessionStreaming::want_keyframe() {
  if (pipeline_)
    pipeline_->control().keyframe_wanted.store(true, std::memory_order_relaxed);
}

bool SessionStreaming::follow_up_due() {
  if (!pipeline_)
    return false;
  auto due = follow_ups_.next_due();
  return due && now() >= *due;
}

void SessionStreaming::take_follow_up() {
  if (pipeline_ && follow_ups_.poll(now()))
    pipeline_->control().keyframe_wanted.store(true, std::memory_order_relaxed);
}

std::optional<Error> SessionStreaming::restart_pipeline(platform::WindowId window) {
  if (!pipeline_) {
    if (prepared_ && prepared_->window != window)
      prepared_.reset();
    window_ = window;  // the pipeline starts on it
    return std::nullopt;
  }
  auto channel = media::EventChannel::make(media::kPipelineEventRoom, setup_.wake);
  output_ = std::move(channel.receiver);  // the old receiver is dropped
  stop_pipeline();
  window_ = window;
  if (!setup_.services.session_services)
    return Error("spawning capture thread");
  try {
    pipeline_.emplace(setup_.services.session_services->spawn_lock_view_pipeline(
        window_, codec_, kStreamFrameRate, kStreamMaxBitrate, std::move(channel.sender),
        setup_.services.lock_view));
  } catch (const Error& e) {
    return e;
  }
  write_control();
  pipeline_->control().keyframe_wanted.store(true, std::memory_order_relaxed);
  follow_ups_.restart();
  return std::nullopt;
}

asio::awaitable<void> SessionStreaming::window_changed() {
  if (auto announce = frame_size_.window_changed(setup_.services.window_scale_pct(),
                                                 setup_.services.window_resizable())) {
    co_await send_event(*announce);
  }
}

void SessionStreaming::on_input_message(const std::string& text) {
  ViewerInputTargets targets;
  targets.viewport = &viewport_;
  targets.post_viewport = setup_.services.post_viewport;
  targets.pipeline = pipeline_ ? &pipeline_->control() : nullptr;
  targets.last_input = &last_input_;
  targets.to_input_thread = setup_.services.to_input_thread;
  dispatch_viewer_message(text, now(), targets, setup_.session_id);
}

bool SessionStreaming::clipboard_due() {
  return input_open_ && setup_.services.clipboard && now() >= next_clipboard_;
}

asio::awaitable<void> SessionStreaming::clipboard_tick() {
  next_clipboard_ = now() + kClipboardEvery;
  auto text = setup_.services.read_clipboard(clipboard_sequence_);
  if (!text)
    co_return;
  auto outgoing = media::clipboard_watch(*setup_.services.clipboard, *text);
  if (!outgoing)
    co_return;
  KLOG_DEBUG(kSessionLogTarget, "the PC's clipboard to the viewer",
             {"session_id", setup_.session_id}, {"chars", utf8_chars(*outgoing)});
  for (auto& piece : protocol::split_clipboard_text(*outgoing)) {
    auto sending =
        send_event(protocol::streamer_event::Clipboard{std::move(piece.text), piece.more});
    co_await std::move(sending);
  }
}

bool SessionStreaming::cursor_due() { return pipeline_ && now() >= next_cursor_; }

asio::awaitable<void> SessionStreaming::cursor_tick() {
  next_cursor_ = now() + kCursorEvery;
  auto update = setup_.services.cursor_shape(last_cursor_);
  switch (update.kind) {
    case media::CursorUpdate::Kind::Unchanged:
      co_return;
    case media::CursorUpdate::Kind::Hidden:
      co_await send_event(protocol::streamer_event::CursorHidden{});
      co_return;
    case media::CursorUpdate::Kind::Shape: {
      const auto& s = update.shape;
      co_await send_event(
          protocol::cursor_event(s.rgba, s.width, s.height, s.hotspot_x, s.hotspot_y));
      co_return;
    }
  }
}

std::optional<protocol::InputRefusal> SessionStreaming::next_refusal() {
  if (!setup_.services.next_refusal)
    return std::nullopt;
  return setup_.services.next_refusal();
}

asio::awaitable<void> SessionStreaming::on_refusal(protocol::InputRefusal reason) {
  // Refusals from before the channel opened have nobody to go to.
  if (!input_open_)
    co_return;
  co_await send_event(protocol::streamer_event::InputRefused{reason});
}

asio::awaitable<void> SessionStreaming::send_event(protocol::StreamerEvent event) {
  auto peer = setup_.peer;
  auto send = [peer](std::string text) { return peer->send_input_text(std::move(text)); };
  auto sending = send_streamer_event(send, event, setup_.session_id);
  co_await std::move(sending);
}

std::optional<Error> SessionStreaming::on_microphone_track() {
  auto opened = microphone_.on_track(setup_.session_id);
  if (!opened.ok())
    return opened.error();
  return std::nullopt;
}

void SessionStreaming::on_microphone_packet(ByteSpan payload) {
  microphone_.on_packet(payload, setup_.session_id);
}

}  // namespace kestrovan::session

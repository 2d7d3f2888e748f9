#include "session/media/session_audio.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "media/pipeline.h"
#include "runtime/blocking.h"
#include "session/media/media_log.h"

namespace kestrovan::session {

Result<std::optional<rtc::RtpPacket>, std::string> AudioRtpStream::push(
    std::span<const float> buffer) {
  auto encoded = step_.push(buffer);
  if (!encoded.ok())
    return Err{std::string("audio encoding failed: ") + encoded.error().joined()};
  if (!encoded.value())
    return std::optional<rtc::RtpPacket>{};
  rtc::RtpPacket packet;
  packet.header.payload_type = kAudioPayloadType;
  packet.header.sequence_number = next_sequence_;
  packet.header.timestamp = encoded.value()->rtp_timestamp;
  packet.header.ssrc = ssrc_;
  packet.payload = std::move(encoded.value()->payload);
  if (packet.serialized_size() > kAudioMaxRtpPacket)
    return Err{"audio packetization failed: the packet of " +
               std::to_string(packet.serialized_size()) + " bytes is over " +
               std::to_string(kAudioMaxRtpPacket)};
  ++next_sequence_;  // wraps
  return std::optional<rtc::RtpPacket>{std::move(packet)};
}

Result<void, Error> SessionMicrophone::on_track(std::string_view session_id) {
  if (decoder_)
    return {};
  auto player = media::open_audio_output(output_name_);
  if (!player) {
    KLOG_INFO(kSessionMediaLogTarget,
              "the viewer is sending a microphone, but there is nowhere to play it",
              {"session_id", session_id});
    return {};
  }
  KLOG_INFO(kSessionMediaLogTarget, "microphone in, playing to " + player->name(),
            {"session_id", session_id});
  auto decoder = media::OpusFrameDecoder::create();
  if (!decoder.ok())
    return Err{decoder.error()};
  player_ = std::move(player);
  decoder_.emplace(std::move(decoder).value());
  return {};
}

void SessionMicrophone::on_packet(ByteSpan payload, std::string_view session_id) {
  if (!decoder_ || !player_)
    return;
  auto samples = media::opus_decode_frame(*decoder_, payload);
  if (!samples.ok()) {
    KLOG_DEBUG(kSessionMediaLogTarget, "dropping a microphone packet: " + samples.error().joined(),
               {"session_id", session_id});
    return;
  }
  auto played = media::fill_playback_buffer(*player_, samples.value());
  if (!played.ok()) {
    KLOG_WARN(kSessionMediaLogTarget, "could not play the microphone: " + played.error().joined(),
              {"session_id", session_id});
    decoder_.reset();
  }
}

bool AudioPacketChannel::send(rtc::RtpPacket packet) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return receiver_gone_ || queue_.size() < room_; });
  if (receiver_gone_)
    return false;
  queue_.push_back(std::move(packet));
  return true;
}

std::optional<rtc::RtpPacket> AudioPacketChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty())
    return std::nullopt;
  auto packet = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return packet;
}

bool AudioPacketChannel::drained() {
  std::lock_guard lock(mutex_);
  return sender_done_ && queue_.empty();
}

void AudioPacketChannel::finish_sending() {
  std::lock_guard lock(mutex_);
  sender_done_ = true;
}

bool AudioPacketChannel::receiver_gone() {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

void AudioPacketChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
  changed_.notify_all();
}

void run_audio_encode(AudioFrameSource source, std::shared_ptr<AudioPacketChannel> channel,
                      uint32_t ssrc, uint16_t first_sequence, uint32_t first_timestamp,
                      std::string session_id) {
  struct Finish {
    AudioPacketChannel& channel;
    ~Finish() { channel.finish_sending(); }
  } finish{*channel};
  auto encoder = media::OpusFrameEncoder::create(media::kOpusBitrate);
  if (!encoder.ok()) {
    KLOG_WARN(kSessionMediaLogTarget, "no audio this session: " + encoder.error().joined(),
              {"session_id", session_id});
    return;
  }
  AudioRtpStream stream(std::move(encoder).value(), ssrc, first_sequence, first_timestamp);
  for (;;) {
    // Silence sends nothing, so the end of the session is looked for at every buffer: a thread
    // that waited for its next send would capture on past the session and the program.
    if (channel->receiver_gone())
      return;
    auto buffer = source();
    if (!buffer)
      return;
    if (!buffer->ok()) {
      KLOG_WARN(kSessionMediaLogTarget, "audio capture stopped: " + buffer->error().joined(),
                {"session_id", session_id});
      return;
    }
    auto packet = stream.push(buffer->value());
    if (!packet.ok()) {
      KLOG_WARN(kSessionMediaLogTarget, packet.error(), {"session_id", session_id});
      return;
    }
    if (packet.value() && !channel->send(std::move(*packet.value())))
      return;
  }
}

boost::asio::awaitable<void> forward_audio_packets(std::shared_ptr<AudioPacketChannel> channel,
                                                   AudioPacketWriter write,
                                                   std::shared_ptr<std::atomic<bool>> abort,
                                                   std::string session_id) {
  namespace asio = boost::asio;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (!abort->load()) {
    auto packet = channel->try_recv();
    if (!packet) {
      if (channel->drained())
        co_return;
      wait.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto writing = write(std::move(*packet));
    auto error = co_await std::move(writing);
    if (error)
      KLOG_DEBUG(kSessionMediaLogTarget, "dropping audio packet: " + *error,
                 {"session_id", session_id});
  }
}

SessionAudioTask& SessionAudioTask::operator=(SessionAudioTask&& other) noexcept {
  if (this != &other) {
    abort();
    channel_ = std::move(other.channel_);
    abort_ = std::move(other.abort_);
  }
  return *this;
}

void SessionAudioTask::abort() {
  if (abort_)
    abort_->store(true);
  if (channel_)
    channel_->close_receiving();
  abort_.reset();
  channel_.reset();
}

SessionAudioTask start_session_audio(boost::asio::any_io_executor executor, AudioPacketWriter write,
                                     uint32_t ssrc, AudioFrameSource source,
                                     const std::function<uint32_t()>& random,
                                     std::string session_id) {
  auto channel = std::make_shared<AudioPacketChannel>(kAudioPacketRoom);
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const auto first_sequence = static_cast<uint16_t>(random());
  const uint32_t first_timestamp = random();
  try {
    media::WorkerThread thread("audio-encode", [source = std::move(source), channel, ssrc,
                                                first_sequence, first_timestamp,
                                                session_id]() mutable {
      run_audio_encode(std::move(source), channel, ssrc, first_sequence, first_timestamp,
                       session_id);
    });
    // The thread ends by itself: at the source's end or at its next buffer after the abort. The
    // process's end waits for it.
    thread.leave_to_process_end();
  } catch (const std::exception& e) {
    KLOG_WARN(kSessionMediaLogTarget, std::string("could not start the audio thread: ") + e.what(),
              {"session_id", session_id});
    channel->finish_sending();
  }
  boost::asio::co_spawn(executor,
                        forward_audio_packets(channel, std::move(write), abort, session_id),
                        boost::asio::detached);
  return SessionAudioTask(std::move(channel), std::move(abort));
}

}  // namespace kestrovan::session

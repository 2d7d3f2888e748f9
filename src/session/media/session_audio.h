// The PC's sound as RTP: each captured 20 ms frame becomes at most one Opus packet (silence
// becomes none, while the timestamp keeps running).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/bytes.h"
#include "base/error.h"
#include "media/audio_encode_step.h"
#include "media/microphone_playback.h"
#include "media/opus_codec.h"
#include "rtc/rtp_packet.h"

namespace kestrovan::session {

inline constexpr uint8_t kAudioPayloadType = 111;
inline constexpr size_t kAudioMaxRtpPacket = 1'200;  // bytes, header included

// Lives on the session's "audio-encode" thread.
class AudioRtpStream {
 public:
  AudioRtpStream(media::OpusFrameEncoder encoder, uint32_t ssrc, uint16_t first_sequence,
                 uint32_t first_timestamp)
      : step_(std::move(encoder), first_timestamp), ssrc_(ssrc), next_sequence_(first_sequence) {}

  // The packet for one captured buffer, or none for silence. Fails with the warn line that ends
  // the thread: "audio encoding failed: {error}" (a buffer that is not 1,920 values, or the
  // encoder's failure) or "audio packetization failed: {error}".
  Result<std::optional<rtc::RtpPacket>, std::string> push(std::span<const float> buffer);

  uint32_t next_timestamp() const { return step_.next_timestamp(); }
  uint16_t next_sequence() const { return next_sequence_; }

 private:
  media::AudioEncodeStep step_;
  uint32_t ssrc_;
  uint16_t next_sequence_;
};

// The viewer's microphone, played on the PC when an output was chosen. Lives in the session loop.
class SessionMicrophone {
 public:
  explicit SessionMicrophone(std::optional<std::string> output_name)
      : output_name_(std::move(output_name)) {}

  // The viewer's track arrived: opens the output and the decoder once. Fails (ending the session)
  // with "creating the Opus decoder: {error}".
  Result<void, Error> on_track(std::string_view session_id);
  // One RTP payload of the track: decoded and played; ignored while nothing plays. A playback
  // failure drops the decoder, so later packets are ignored.
  void on_packet(ByteSpan payload, std::string_view session_id);
  bool playing() const { return decoder_.has_value(); }

 private:
  std::optional<std::string> output_name_;
  std::unique_ptr<media::AudioPlayback> player_;
  std::optional<media::OpusFrameDecoder> decoder_;
};

// Room of the channel from the audio thread to the forwarding task: half a second of sound.
inline constexpr size_t kAudioPacketRoom = 25;

// The bounded channel between the "audio-encode" thread (which waits while it is full) and the
// forwarding task (which looks without waiting). Closing it, from either end, fails every later
// send; the receiver still drains what is left once the sender has finished.
class AudioPacketChannel {
 public:
  explicit AudioPacketChannel(size_t room = kAudioPacketRoom) : room_(room) {}
  // Waits while full; false once the receiving side has closed (the packet is dropped).
  bool send(rtc::RtpPacket packet);
  std::optional<rtc::RtpPacket> try_recv();
  // True when the sender finished and nothing is left.
  bool drained();
  // The sender is done (the thread ended).
  void finish_sending();
  // The receiver is gone: a waiting and every later send fails.
  void close_receiving();
  bool receiver_gone();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<rtc::RtpPacket> queue_;  // guarded by mutex_
  size_t room_;
  bool sender_done_ = false;     // guarded by mutex_
  bool receiver_gone_ = false;   // guarded by mutex_
};

// Where the PC's sound comes from: the next 20 ms buffer of interleaved stereo float at 48 kHz,
// an error that ends the sound, or none at the end of the source.
using AudioFrameSource = std::function<std::optional<Result<std::vector<float>, Error>>()>;

// Writes one RTP packet to the session's audio track; the error's text on failure.
using AudioPacketWriter =
    std::function<boost::asio::awaitable<std::optional<std::string>>(rtc::RtpPacket)>;

// The body of the "audio-encode" thread: encoder at 64,000 bit/s, then buffer after buffer into
// the channel until the source ends, an error ends the sound (logged at warn), or the channel's
// receiver is gone. Finishes the channel's sending side on every way out.
void run_audio_encode(AudioFrameSource source, std::shared_ptr<AudioPacketChannel> channel,
                      uint32_t ssrc, uint16_t first_sequence, uint32_t first_timestamp,
                      std::string session_id);

// Writes the channel's packets to the track until the channel is drained or `abort` is set; a
// failed write logs "dropping audio packet: {error}" at debug and the next is taken.
boost::asio::awaitable<void> forward_audio_packets(std::shared_ptr<AudioPacketChannel> channel,
                                                   AudioPacketWriter write,
                                                   std::shared_ptr<std::atomic<bool>> abort,
                                                   std::string session_id);

// The session's sound while it is sent: the forwarding task, aborted when the handle is dropped
// or replaced (which closes the channel, so the thread ends at its next send).
class SessionAudioTask {
 public:
  SessionAudioTask(std::shared_ptr<AudioPacketChannel> channel,
                   std::shared_ptr<std::atomic<bool>> abort)
      : channel_(std::move(channel)), abort_(std::move(abort)) {}
  SessionAudioTask(SessionAudioTask&&) noexcept = default;
  SessionAudioTask& operator=(SessionAudioTask&& other) noexcept;
  SessionAudioTask(const SessionAudioTask&) = delete;
  SessionAudioTask& operator=(const SessionAudioTask&) = delete;
  ~SessionAudioTask() { abort(); }

  void abort();

 private:
  std::shared_ptr<AudioPacketChannel> channel_;
  std::shared_ptr<std::atomic<bool>> abort_;
};

// Starts the "audio-encode" thread over `source` (a thread that cannot be started is logged at
// warn "could not start the audio thread: {error}" and the source dropped) and the forwarding
// task on `executor`. `random` draws the first sequence number and timestamp.
SessionAudioTask start_session_audio(boost::asio::any_io_executor executor, AudioPacketWriter write,
                                     uint32_t ssrc, AudioFrameSource source,
                                     const std::function<uint32_t()>& random,
                                     std::string session_id);

}  // namespace kestrovan::session

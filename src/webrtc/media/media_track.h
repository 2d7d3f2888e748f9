// MediaTrack: the operations every track has over its description (the core's track record: ids,
// label, kind, codings, flags and the media-constraint records), shared by the local track
// interface and the remote one. DescribedTrack implements them over a description behind its own
// AsyncMutex. Every operation is asynchronous, takes only the description lock, and returns an
// owned copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/core/rtp_records.h"
#include "runtime/async_mutex.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

using TrackDescriptionCell = AsyncMutex<TrackDescription>;

class MediaTrack {
 public:
  virtual ~MediaTrack() = default;
  virtual Future<std::string> stream_id() = 0;  // 1
  virtual Future<std::string> id() = 0;         // 2
  virtual Future<std::string> label() = 0;      // 3
  virtual Future<rtc::MediaKind> kind() = 0;    // 4
  // The rid of the first coding of this SSRC whose rid is not empty.
  virtual Future<std::optional<std::string>> rid(uint32_t ssrc) = 0;  // 5
  // The codec of the first coding of this SSRC whose MIME type is not empty.
  virtual Future<std::optional<RTCRtpCodecCapability>> codec(uint32_t ssrc) = 0;  // 6
  // The SSRC of every coding that has one, in list order.
  virtual Future<std::vector<uint32_t>> ssrcs() = 0;        // 7
  virtual Future<bool> enabled() = 0;                       // 8
  virtual Future<void> set_enabled(bool enabled) = 0;       // 9
  virtual Future<bool> muted() = 0;                         // 10
  virtual Future<void> set_muted(bool muted) = 0;           // 11
  virtual Future<MediaStreamTrackState> ready_state() = 0;  // 12
  // Ends the track; nothing else changes (writes and reads go on).
  virtual Future<void> stop() = 0;                                // 13
  virtual Future<MediaTrackCapabilities> get_capabilities() = 0;  // 14
  virtual Future<MediaTrackConstraints> get_constraints() = 0;    // 15
  virtual Future<MediaTrackSettings> get_settings() = 0;          // 16
  // Replaces the constraints, unless the track has ended or none are given.
  virtual Future<void> apply_constraints(
      std::optional<MediaTrackConstraints> constraints) = 0;  // 17
  virtual Future<std::vector<TrackCoding>> codings() = 0;     // 18
  // Appends the coding; duplicates are not looked for.
  virtual Future<void> add_coding(TrackCoding coding) = 0;  // 19
};

// The first 19 operations over `description()`, for a Base derived from MediaTrack.
template <class Base>
class DescribedTrack : public Base {
 public:
  explicit DescribedTrack(std::shared_ptr<TrackDescriptionCell> description)
      : description_(std::move(description)) {}

  Future<std::string> stream_id() override {
    return read(description_, [](const TrackDescription& d) { return d.stream_id; });
  }
  Future<std::string> id() override {
    return read(description_, [](const TrackDescription& d) { return d.track_id; });
  }
  Future<std::string> label() override {
    return read(description_, [](const TrackDescription& d) { return d.label; });
  }
  Future<rtc::MediaKind> kind() override {
    return read(description_, [](const TrackDescription& d) { return d.kind; });
  }
  Future<std::optional<std::string>> rid(uint32_t ssrc) override {
    return read(description_, [ssrc](const TrackDescription& d) -> std::optional<std::string> {
      for (const auto& c : d.codings)
        if (c.ssrc == ssrc && !c.rid.empty())
          return c.rid;
      return std::nullopt;
    });
  }
  Future<std::optional<RTCRtpCodecCapability>> codec(uint32_t ssrc) override {
    return read(description_, [ssrc](const TrackDescription& d) { return codec_of(d, ssrc); });
  }
  Future<std::vector<uint32_t>> ssrcs() override {
    return read(description_, [](const TrackDescription& d) {
      std::vector<uint32_t> out;
      for (const auto& c : d.codings)
        if (c.ssrc)
          out.push_back(*c.ssrc);
      return out;
    });
  }
  Future<bool> enabled() override {
    return read(description_, [](const TrackDescription& d) { return d.enabled; });
  }
  Future<void> set_enabled(bool enabled) override {
    return change(description_, [enabled](TrackDescription& d) { d.enabled = enabled; });
  }
  Future<bool> muted() override {
    return read(description_, [](const TrackDescription& d) { return d.muted; });
  }
  Future<void> set_muted(bool muted) override {
    return change(description_, [muted](TrackDescription& d) { d.muted = muted; });
  }
  Future<MediaStreamTrackState> ready_state() override {
    return read(description_, [](const TrackDescription& d) { return d.ready_state; });
  }
  Future<void> stop() override {
    return change(description_,
                  [](TrackDescription& d) { d.ready_state = MediaStreamTrackState::Ended; });
  }
  Future<MediaTrackCapabilities> get_capabilities() override {
    return read(description_, [](const TrackDescription& d) { return d.capabilities; });
  }
  Future<MediaTrackConstraints> get_constraints() override {
    return read(description_, [](const TrackDescription& d) { return d.constraints; });
  }
  Future<MediaTrackSettings> get_settings() override {
    return read(description_, [](const TrackDescription& d) { return d.settings; });
  }
  Future<void> apply_constraints(std::optional<MediaTrackConstraints> constraints) override {
    return change(description_, [c = std::move(constraints)](TrackDescription& d) {
      if (c && d.ready_state != MediaStreamTrackState::Ended)
        d.constraints = *c;
    });
  }
  Future<std::vector<TrackCoding>> codings() override {
    return read(description_, [](const TrackDescription& d) { return d.codings; });
  }
  Future<void> add_coding(TrackCoding coding) override {
    return change(description_, [c = std::move(coding)](TrackDescription& d) mutable {
      d.codings.push_back(std::move(c));
    });
  }

  // The codec of the first coding of `ssrc` that has one.
  static std::optional<RTCRtpCodecCapability> codec_of(const TrackDescription& d, uint32_t ssrc) {
    for (const auto& c : d.codings)
      if (c.ssrc == ssrc && !c.codec.mime_type.empty())
        return c.codec;
    return std::nullopt;
  }

 protected:
  const std::shared_ptr<TrackDescriptionCell>& description_cell() const { return description_; }

  // The cell is held by the future, so a future outlives nothing it needs.
  template <class F>
  static Future<std::invoke_result_t<F&, const TrackDescription&>> read(
      std::shared_ptr<TrackDescriptionCell> cell,
      F f) {
    auto guard = co_await cell->lock();
    co_return f(*guard);
  }
  template <class F>
  static Future<void> change(std::shared_ptr<TrackDescriptionCell> cell, F f) {
    auto guard = co_await cell->lock();
    f(*guard);
  }

 private:
  std::shared_ptr<TrackDescriptionCell> description_;
};

}  // namespace kestrovan::webrtc

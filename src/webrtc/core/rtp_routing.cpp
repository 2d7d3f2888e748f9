#include "webrtc/core/rtp_routing.h"

#include <algorithm>
#include <string_view>
#include <variant>

namespace kestrovan::webrtc {

void RtpDemuxer::configure(std::vector<DemuxSection> sections,
                           std::optional<uint8_t> mid_extension_id) {
  sections_ = std::move(sections);
  mid_id_ = mid_extension_id;
  announced_.clear();
  for (const auto& s : sections_)
    for (uint32_t ssrc : s.ssrcs)
      announced_.emplace(ssrc, s.transceiver);
  std::erase_if(learned_, [&](const auto& entry) {
    return section_of(entry.second) == nullptr || announced_.count(entry.first) != 0;
  });
}

const DemuxSection* RtpDemuxer::section_of(size_t transceiver) const {
  for (const auto& s : sections_)
    if (s.transceiver == transceiver)
      return &s;
  return nullptr;
}

void RtpDemuxer::learn(uint32_t ssrc, size_t transceiver) {
  if (auto it = announced_.find(ssrc); it != announced_.end() && it->second == transceiver)
    return;
  if (auto it = learned_.find(ssrc); it != learned_.end()) {
    it->second = transceiver;
    return;
  }
  if (learned_.size() < kMaxLearnedSsrcs)
    learned_.emplace(ssrc, transceiver);
}

std::optional<DemuxResult> RtpDemuxer::route(const rtc::RtpPacket& packet) {
  const uint32_t ssrc = packet.header.ssrc;
  if (mid_id_) {
    if (const auto* ext = packet.extension(*mid_id_); ext && !ext->data.empty()) {
      const std::string_view mid(reinterpret_cast<const char*>(ext->data.data()), ext->data.size());
      for (const auto& s : sections_) {
        if (s.mid == mid) {
          learn(ssrc, s.transceiver);
          return DemuxResult{s.transceiver, DemuxRule::Mid};
        }
      }
      // RFC 8843 section 9.2: a MID that names no section of ours is dropped.
      return std::nullopt;
    }
  }
  if (auto it = learned_.find(ssrc); it != learned_.end())
    return DemuxResult{it->second, DemuxRule::Ssrc};
  if (auto it = announced_.find(ssrc); it != announced_.end())
    return DemuxResult{it->second, DemuxRule::Ssrc};
  const DemuxSection* only = nullptr;
  for (const auto& s : sections_) {
    const auto& pts = s.payload_types;
    if (std::find(pts.begin(), pts.end(), packet.header.payload_type) == pts.end())
      continue;
    if (only)
      return std::nullopt;  // ambiguous
    only = &s;
  }
  if (!only)
    return std::nullopt;
  learn(ssrc, only->transceiver);
  return DemuxResult{only->transceiver, DemuxRule::PayloadType};
}

namespace {

// The SSRCs a packet concerns: ours (local) and theirs (remote).
struct Concerns {
  std::vector<uint32_t> local;
  std::vector<uint32_t> remote;
};

Concerns concerns_of(const rtc::RtcpPacket& packet) {
  Concerns c;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, rtc::SenderReport>) {
          c.remote.push_back(p.ssrc);
          for (const auto& b : p.report_blocks)
            c.local.push_back(b.ssrc);
        } else if constexpr (std::is_same_v<T, rtc::ReceiverReport>) {
          for (const auto& b : p.report_blocks)
            c.local.push_back(b.ssrc);
        } else if constexpr (std::is_same_v<T, rtc::SourceDescription>) {
          for (const auto& chunk : p.chunks)
            c.remote.push_back(chunk.ssrc);
        } else if constexpr (std::is_same_v<T, rtc::Goodbye>) {
          c.remote = p.ssrcs;
        } else if constexpr (std::is_same_v<T, rtc::GenericNack> ||
                             std::is_same_v<T, rtc::PictureLossIndication> ||
                             std::is_same_v<T, rtc::TransportFeedback>) {
          c.local.push_back(p.media_ssrc);
        } else if constexpr (std::is_same_v<T, rtc::FullIntraRequest>) {
          // RFC 5104 4.3.1.2: the entries name the sources; the header's media SSRC is 0.
          for (const auto& e : p.entries)
            c.local.push_back(e.ssrc);
        } else if constexpr (std::is_same_v<T, rtc::ReceiverEstimatedMaxBitrate>) {
          c.local = p.ssrcs;
        }
      },
      packet);
  return c;
}

}  // namespace

std::vector<RtcpDestination> split_rtcp(const rtc::RtcpBatch& batch,
                                        const TrackOfSsrc& local_track,
                                        const TrackOfSsrc& remote_track,
                                        uint64_t& unrouted) {
  std::vector<RtcpDestination> out;
  auto destination = [&](const std::string& track) -> RtcpDestination& {
    for (auto& d : out)
      if (d.track_id == track)
        return d;
    return out.emplace_back(RtcpDestination{track, {}});
  };
  for (const auto& packet : batch) {
    const Concerns c = concerns_of(packet);
    std::vector<const std::string*> tracks;
    auto add = [&](const std::string* t) {
      if (t && std::none_of(tracks.begin(), tracks.end(), [&](auto* x) { return *x == *t; }))
        tracks.push_back(t);
    };
    for (uint32_t ssrc : c.remote)
      add(remote_track(ssrc));
    for (uint32_t ssrc : c.local)
      add(local_track(ssrc));
    if (tracks.empty()) {
      ++unrouted;
      continue;
    }
    for (const auto* t : tracks)
      destination(*t).packets.push_back(packet);
  }
  return out;
}

}  // namespace kestrovan::webrtc

#include "session/media/nack_filter.h"

#include <vector>

#include "base/log.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindowBeforeRtt = 100ms;  // no round trip measured yet
constexpr auto kMinWindow = 10ms;
// A packet handed to the pacer this many whole seconds ago or less is still in its queue.
constexpr int64_t kPacerSeconds = 2;
constexpr auto kReportPeriod = 5s;

}  // namespace

void SentPackets::record(uint32_t ssrc, uint16_t seq, bool left, SteadyTime time) {
  std::lock_guard lock(mutex_);
  packets_[key(ssrc, seq)] = SentPacket{left, time};
  if (packets_.size() > kPruneAbove)
    std::erase_if(packets_, [&](const auto& e) { return time - e.second.time >= kPruneAge; });
}

std::optional<SentPacket> SentPackets::find(uint32_t ssrc, uint16_t seq) const {
  std::lock_guard lock(mutex_);
  auto it = packets_.find(key(ssrc, seq));
  if (it == packets_.end())
    return std::nullopt;
  return it->second;
}

size_t SentPackets::size() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

NackFilter::NackFilter(std::shared_ptr<SentPackets> sent, std::string session)
    : sent_(std::move(sent)), session_(std::move(session)) {}

void NackFilter::handle_write(ChainMessage message) {
  if (message.is_rtp()) {
    sent_->record(message.rtp().header.ssrc, message.rtp().header.sequence_number, false,
                  message.now);
  } else {
    for (const auto& p : message.rtcp()) {
      if (const auto* sr = std::get_if<rtc::SenderReport>(&p))
        rtt_.on_sender_report_sent(sr->ntp_middle(), message.now);
    }
  }
  writes_.push_back(std::move(message));
}

std::optional<ChainMessage> NackFilter::poll_write() {
  return webrtc::pop_message(writes_);
}

void NackFilter::handle_read(ChainMessage message) {
  if (message.is_rtcp()) {
    auto kept = filter_rtcp(std::move(message));
    if (kept)
      reads_.push_back(std::move(*kept));
    return;
  }
  reads_.push_back(std::move(message));
}

std::optional<ChainMessage> NackFilter::poll_read() {
  return webrtc::pop_message(reads_);
}

void NackFilter::close() {
  reads_.clear();
  writes_.clear();
}

std::chrono::nanoseconds NackFilter::window() const {
  const auto rtt = rtt_.rtt();
  if (!rtt)
    return kWindowBeforeRtt;
  return *rtt > kMinWindow ? *rtt : std::chrono::nanoseconds(kMinWindow);
}

std::optional<ChainMessage> NackFilter::filter_rtcp(ChainMessage message) {
  const SteadyTime now = message.now;
  rtt_.on_reports_received(message.rtcp(), now);
  rtc::RtcpBatch kept;
  kept.reserve(message.rtcp().size());
  for (auto& p : message.rtcp()) {
    if (const auto* nack = std::get_if<rtc::GenericNack>(&p)) {
      auto rebuilt = filter_nack(*nack, now);
      if (rebuilt)
        kept.emplace_back(std::move(*rebuilt));
      maybe_report(now);
      continue;
    }
    kept.push_back(std::move(p));
  }
  if (kept.empty())
    return std::nullopt;
  message.rtcp() = std::move(kept);
  return message;
}

std::optional<rtc::GenericNack> NackFilter::filter_nack(const rtc::GenericNack& nack,
                                                        SteadyTime now) {
  const auto window = this->window();
  std::vector<uint16_t> keep;
  for (uint16_t seq : nack.sequence_numbers()) {
    const auto entry = sent_->find(nack.media_ssrc, seq);
    bool repeat = false;
    if (entry) {
      const auto age = now - entry->time;
      if (entry->left)
        repeat = age < window;  // the packet or its resend is still on its way
      else
        repeat = std::chrono::duration_cast<std::chrono::seconds>(age).count() <= kPacerSeconds;
    }
    if (repeat) {
      ++repeats_;
    } else {
      ++answered_;
      keep.push_back(seq);
    }
  }
  if (keep.empty())
    return std::nullopt;
  return rtc::GenericNack::from_sequence_numbers(nack.sender_ssrc, nack.media_ssrc, keep);
}

void NackFilter::maybe_report(SteadyTime now) {
  if (last_report_ && now - last_report_->at < kReportPeriod)
    return;
  const uint64_t answered_before = last_report_ ? last_report_->answered : 0;
  const uint64_t repeats_before = last_report_ ? last_report_->repeats : 0;
  if (answered_ != answered_before || repeats_ != repeats_before) {
    const std::string rtt_ms =
        rtt_.rtt()
            ? fmt::format(
                  "{}", std::chrono::duration_cast<std::chrono::milliseconds>(*rtt_.rtt()).count())
            : std::string("none");
    if (session_.empty())
      KLOG_DEBUG(kNackFilterLogTarget, "retransmission requests in the last 5s",
                 {"answered", answered_ - answered_before}, {"repeats", repeats_ - repeats_before},
                 {"rtt_ms", rtt_ms});
    else
      KLOG_DEBUG(kNackFilterLogTarget, "retransmission requests in the last 5s",
                 {"session", session_}, {"answered", answered_ - answered_before},
                 {"repeats", repeats_ - repeats_before}, {"rtt_ms", rtt_ms});
  }
  last_report_ = Report{now, answered_, repeats_};
}

void ResendTap::handle_write(ChainMessage message) {
  if (message.is_rtp())
    sent_->record(message.rtp().header.ssrc, message.rtp().header.sequence_number, true,
                  message.now);
  queue_write(std::move(message));
}

NackFilterPair make_nack_filter_pair(std::string session) {
  auto sent = std::make_shared<SentPackets>();
  return NackFilterPair{
      sent,
      [sent, session] { return std::make_unique<NackFilter>(sent, session); },
      [sent] { return std::make_unique<ResendTap>(sent); },
  };
}

}  // namespace kestrovan::session

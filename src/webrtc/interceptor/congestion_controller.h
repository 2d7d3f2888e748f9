// Congestion control with the GCC estimator (gcc_estimator.h), as an interceptor at the network
// end of the chain. Write side: remembers when each RTP packet with a transport-wide sequence
// number left (its message time; the pacer above gives packets the instant they left) and how
// big it was, and the sender reports that leave (for the round trip). Read side: turns each
// transport-wide feedback into per-packet send and arrival times for the estimator, takes the
// round trip from report blocks, and attaches the current estimate to every RTCP message it
// passes on (MessageAttributes::bitrate_estimate), for the pacer and the session's tap above.
//
// One sequence (the chain's driver).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "webrtc/interceptor/gcc_estimator.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/report_rtt.h"
#include "webrtc/interceptor/sequence_unwrapper.h"

namespace kestrovan::webrtc {

class CongestionController final : public QueueingInterceptor {
 public:
  // Sent packets remembered until the feedback about them arrives; older ones are forgotten.
  static constexpr size_t kMaxHistory = 1 << 14;

  explicit CongestionController(GccSettings settings = {});

  std::string_view name() const override { return "congestion controller"; }
  void handle_read(ChainMessage message) override;
  void handle_write(ChainMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void close() override;

  double estimate() const { return estimator_.estimate(); }
  const GccEstimator& estimator() const { return estimator_; }

 private:
  struct Sent {
    SteadyTime at;
    size_t size;
  };
  void on_feedback(const rtc::TransportFeedback& feedback, SteadyTime now);

  GccEstimator estimator_;
  ReportRtt rtt_;
  std::map<uint32_t, uint8_t> ids_;  // transport-wide extension id by local SSRC
  SequenceUnwrapper sent_numbers_;
  std::map<int64_t, Sent> history_;
  // The feedback's 24-bit reference time, unwrapped across feedback packets.
  std::optional<int32_t> last_reference_;
  int64_t reference_offset_ = 0;  // in 64 ms units, added to the wrapped reference time
};

}  // namespace kestrovan::webrtc

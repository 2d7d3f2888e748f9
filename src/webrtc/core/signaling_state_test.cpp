// The signalling state machine as a table: each case is a run of steps on one core, with the
// result each step must have and the state it must leave. A refused step changes nothing.
#include <gtest/gtest.h>

#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using S = RTCSignalingState;

enum class Step {
  LocalOffer,
  LocalAnswer,
  LocalPranswer,
  LocalRollback,
  RemoteOffer,
  RemoteAnswer,
  RemotePranswer,
  RemoteRollback,
  Close,
};

struct Expect {
  Step step;
  bool ok;
  S state;
};

struct SignalingCase {
  const char* name;
  std::vector<Expect> steps;
};

class SignalingTable : public ::testing::TestWithParam<SignalingCase> {
 protected:
  SteadyTime now = SteadyTime{} + 1h;
  std::unique_ptr<PeerConnectionCore> core = testing::make_core(now);

  // A far side made for the step: its offer, or its answer to our pending offer.
  RTCSessionDescription far_offer() {
    auto far = testing::make_core(now);
    testing::add_session_media(*far);
    return *far->create_offer();
  }
  RTCSessionDescription far_answer(RTCSdpType type) {
    auto ours = core->pending_local_description();
    if (!ours || ours->sdp_type != RTCSdpType::Offer)
      return {type, far_offer().sdp};  // well-formed text; the state refuses it first
    auto far = testing::make_core(now);
    EXPECT_TRUE(far->set_remote_description(*ours, now).ok());
    return {type, far->create_answer()->sdp};
  }

  Result<void, WebrtcError> run(Step step) {
    switch (step) {
      case Step::LocalOffer: {
        auto offer = core->create_offer();
        return offer ? core->set_local_description(*offer, now)
                     : Result<void, WebrtcError>(Err{offer.error()});
      }
      case Step::LocalAnswer:
      case Step::LocalPranswer: {
        auto answer = core->create_answer();
        std::string sdp = answer ? answer->sdp : std::string("v=0\r\n");
        return core->set_local_description(
            {step == Step::LocalAnswer ? RTCSdpType::Answer : RTCSdpType::Pranswer, sdp}, now);
      }
      case Step::LocalRollback:
        return core->set_local_description(RTCSessionDescription::rollback(), now);
      case Step::RemoteOffer:
        return core->set_remote_description(far_offer(), now);
      case Step::RemoteAnswer:
        return core->set_remote_description(far_answer(RTCSdpType::Answer), now);
      case Step::RemotePranswer:
        return core->set_remote_description(far_answer(RTCSdpType::Pranswer), now);
      case Step::RemoteRollback:
        return core->set_remote_description(RTCSessionDescription::rollback(), now);
      case Step::Close:
        return core->close();
    }
    return Ok{};
  }
};

TEST_P(SignalingTable, StepsMoveTheStateOrAreRefused) {
  testing::add_session_media(*core);
  std::vector<S> expected_events;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& e = GetParam().steps[i];
    const auto before_local = core->local_description();
    const auto before_remote = core->remote_description();
    const size_t before_transceivers = core->transceiver_count();
    const S before_state = core->signaling_state();
    auto r = run(e.step);
    EXPECT_EQ(r.ok(), e.ok) << "step " << i << ": " << (r.ok() ? "accepted" : r.error().text);
    EXPECT_EQ(core->signaling_state(), e.state) << "step " << i;
    if (!r.ok()) {
      EXPECT_EQ(core->local_description(), before_local) << "step " << i;
      EXPECT_EQ(core->remote_description(), before_remote) << "step " << i;
      EXPECT_EQ(core->transceiver_count(), before_transceivers) << "step " << i;
    } else if (core->signaling_state() != before_state && e.step != Step::Close) {
      expected_events.push_back(core->signaling_state());
    }
  }
  std::vector<CoreEvent> events;
  while (auto ev = core->poll_event())
    events.push_back(*ev);
  EXPECT_EQ(testing::events_of<S>(events), expected_events);
}

const SignalingCase kSignalingCases[] = {
    {"StableTakesALocalOffer", {{Step::LocalOffer, true, S::HaveLocalOffer}}},
    {"StableTakesARemoteOffer", {{Step::RemoteOffer, true, S::HaveRemoteOffer}}},
    {"StableRefusesAnswersAndRollbacks",
     {{Step::RemoteAnswer, false, S::Stable},
      {Step::LocalAnswer, false, S::Stable},
      {Step::RemotePranswer, false, S::Stable},
      {Step::LocalRollback, false, S::Stable},
      {Step::RemoteRollback, false, S::Stable}}},
    {"OfferingAgainStaysInHaveLocalOffer",
     {{Step::LocalOffer, true, S::HaveLocalOffer}, {Step::LocalOffer, true, S::HaveLocalOffer}}},
    {"OfferAnswerReturnsToStable",
     {{Step::LocalOffer, true, S::HaveLocalOffer}, {Step::RemoteAnswer, true, S::Stable}}},
    {"GlareIsRefusedUntilTheLocalOfferIsRolledBack",
     {{Step::LocalOffer, true, S::HaveLocalOffer},
      {Step::RemoteOffer, false, S::HaveLocalOffer},
      {Step::LocalRollback, true, S::Stable},
      {Step::RemoteOffer, true, S::HaveRemoteOffer},
      {Step::LocalAnswer, true, S::Stable}}},
    {"HaveLocalOfferRefusesALocalAnswerAndARemoteRollback",
     {{Step::LocalOffer, true, S::HaveLocalOffer},
      {Step::LocalAnswer, false, S::HaveLocalOffer},
      {Step::RemoteRollback, false, S::HaveLocalOffer}}},
    {"RemotePranswerThenAnswer",
     {{Step::LocalOffer, true, S::HaveLocalOffer},
      {Step::RemotePranswer, true, S::HaveRemotePranswer},
      {Step::LocalRollback, false, S::HaveRemotePranswer},
      {Step::RemotePranswer, true, S::HaveRemotePranswer},
      {Step::RemoteAnswer, true, S::Stable}}},
    {"HaveRemoteOfferRefusesALocalOfferAndALocalRollback",
     {{Step::RemoteOffer, true, S::HaveRemoteOffer},
      {Step::LocalOffer, false, S::HaveRemoteOffer},
      {Step::LocalRollback, false, S::HaveRemoteOffer},
      {Step::RemoteAnswer, false, S::HaveRemoteOffer}}},
    {"RemoteOfferRolledBack",
     {{Step::RemoteOffer, true, S::HaveRemoteOffer},
      {Step::RemoteOffer, true, S::HaveRemoteOffer},
      {Step::RemoteRollback, true, S::Stable},
      {Step::LocalOffer, true, S::HaveLocalOffer}}},
    {"LocalPranswerThenAnswer",
     {{Step::RemoteOffer, true, S::HaveRemoteOffer},
      {Step::LocalPranswer, true, S::HaveLocalPranswer},
      {Step::RemoteRollback, false, S::HaveLocalPranswer},
      {Step::LocalAnswer, true, S::Stable}}},
    {"ClosedRefusesEverything",
     {{Step::LocalOffer, true, S::HaveLocalOffer},
      {Step::Close, true, S::Closed},
      {Step::RemoteAnswer, false, S::Closed},
      {Step::LocalRollback, false, S::Closed},
      {Step::RemoteOffer, false, S::Closed}}},
};

INSTANTIATE_TEST_SUITE_P(Core,
                         SignalingTable,
                         ::testing::ValuesIn(kSignalingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote offer's new transceivers go with its rollback; those of a rolled-back local offer
// lose their mids but stay (they belong to the application).
TEST(SignalingRollback, UndoesWhatTheOfferChanged) {
  SteadyTime now = SteadyTime{} + 1h;
  auto core = testing::make_core(now);
  auto far = testing::make_core(now);
  testing::add_session_media(*far);
  ASSERT_TRUE(core->set_remote_description(*far->create_offer(), now).ok());
  EXPECT_EQ(core->transceiver_count(), 2u);
  EXPECT_EQ(core->transceiver(0)->mid, "0");
  ASSERT_TRUE(core->set_remote_description(RTCSessionDescription::rollback(), now).ok());
  EXPECT_EQ(core->transceiver_count(), 0u);
  EXPECT_FALSE(core->remote_description());
  EXPECT_EQ(core->can_trickle_ice_candidates(), TrickleSupport::Undetermined);

  testing::add_session_media(*core);
  ASSERT_TRUE(core->set_local_description(*core->create_offer(), now).ok());
  EXPECT_EQ(core->transceiver(0)->mid, "0");
  ASSERT_TRUE(core->set_local_description(RTCSessionDescription::rollback(), now).ok());
  EXPECT_EQ(core->transceiver_count(), 2u);
  EXPECT_FALSE(core->transceiver(0)->mid);
  EXPECT_FALSE(core->local_description());
}

// Only the last offer the core made may be set; an empty text means that one.
TEST(SignalingLocal, TakesOnlyItsOwnLastOffer) {
  SteadyTime now = SteadyTime{} + 1h;
  auto core = testing::make_core(now);
  testing::add_session_media(*core);
  auto first = core->create_offer();
  ASSERT_TRUE(first.ok());
  auto munged = *first;
  munged.sdp += "a=x-extra\r\n";
  EXPECT_FALSE(core->set_local_description(munged, now).ok());
  EXPECT_EQ(core->signaling_state(), S::Stable);
  ASSERT_TRUE(core->set_local_description({RTCSdpType::Offer, ""}, now).ok());
  EXPECT_EQ(core->pending_local_description()->sdp.substr(0, 40), first->sdp.substr(0, 40));
}

}  // namespace
}  // namespace kestrovan::webrtc

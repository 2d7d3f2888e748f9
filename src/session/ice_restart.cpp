#include "session/ice_restart.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace sp = protocol::signal_payload;

// Connections that cannot restart ICE say so when asked to.
asio::awaitable<std::string> SessionPeer::create_restart_offer() {
  throw Error("this connection cannot restart ICE");
  co_return std::string();
}

asio::awaitable<std::optional<SessionPeer::AnswerFailure>> SessionPeer::apply_restart_answer(
    std::string sdp) {
  (void)sdp;
  co_return AnswerFailure{false, "this connection cannot restart ICE"};
}

asio::awaitable<void> SessionPeer::set_ice_servers(std::vector<protocol::IceServer> servers,
                                                   bool relay_only) {
  (void)servers;
  (void)relay_only;
  throw Error("this connection cannot change its ICE servers");
  co_return;
}

bool no_ice_restart_env() {
  const char* value = std::getenv("KESTROVAN_NO_ICE_RESTART");
  return value && std::string_view(value) == "1";
}

std::string RestartReason::display() const {
  switch (kind) {
    case Kind::Disconnected:
      return "the connection is disconnected";
    case Kind::ViewerAsked:
      return text.empty() ? "the viewer asked" : "the viewer asked: " + text;
    case Kind::LastDidNotConnect:
      return "the last restart did not connect";
    case Kind::IceFailedWhileRestarting:
      return "ICE failed while restarting";
    case Kind::UdpUnansweredTcpRelay:
      return "the server does not answer this PC over UDP: through the relay over TCP";
  }
  return {};
}

namespace {

int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The wait before the next step: 4 s, 8 s, then 10 s, by the sends so far (at most 2).
std::chrono::nanoseconds wait_for(uint32_t sends) {
  return kRestartWaits.wait_after(static_cast<int>(std::min<uint32_t>(sends, 2)) + 1);
}

}  // namespace

platform::SteadyTime IceRestartTracker::restart_deadline() const {
  const auto begun = series_start.value_or(platform::SteadyTime{});
  auto later = begun + kRestartSeriesLimit;
  if (last_ask_at)
    later = std::max(later, *last_ask_at + kRestartAfterAsk);
  return std::min(later, begun + kRestartHardLimit);
}

restart_step::Start IceRestartTracker::start(RestartReason reason, platform::SteadyTime now) {
  if (!series_start)
    series_start = now;
  generation_counter += 1;
  last_offer_at = now;
  offer_generation = generation_counter;
  answered = false;
  viewer_asked_last = false;
  return restart_step::Start{std::move(reason), offer_generation};
}

void restart_disconnected(IceRestartTracker& tracker, platform::SteadyTime now) {
  if (!tracker.unhealthy_since)
    tracker.unhealthy_since = now;
}

bool restart_connected(IceRestartTracker& tracker,
                       RestartOffers& offers,
                       platform::SteadyTime now,
                       const protocol::Uuid& session_id) {
  tracker.unhealthy_since.reset();
  if (!tracker.series_start)
    return false;
  const auto took = now - *tracker.series_start;
  tracker.series_start.reset();
  tracker.last_offer_at.reset();
  tracker.last_ask_at.reset();
  tracker.sends = 0;
  KLOG_INFO(kSessionLogTarget,
            fmt::format("ICE restart: connected again after {} ms (generation {})", whole_ms(took),
                        tracker.generation_counter),
            {"session_id", session_id.to_string()}, {"generation", tracker.generation_counter});
  offers.restart_offer.reset();
  offers.generation_candidates.clear();
  offers.restart_candidates.clear();
  return true;
}

RestartStep restart_tick(IceRestartTracker& tracker, platform::SteadyTime now) {
  if (!tracker.enabled)
    return restart_step::Nothing{};
  if (!tracker.series_start) {
    if (!tracker.unhealthy_since || now - *tracker.unhealthy_since < kFirstRestartAfter)
      return restart_step::Nothing{};
    return tracker.start({RestartReason::Kind::Disconnected, {}}, now);
  }
  if (now >= tracker.restart_deadline())
    return restart_step::GiveUp{now - *tracker.series_start, tracker.offer_generation};
  if (!tracker.last_offer_at)
    return restart_step::Nothing{};
  if (whole_seconds(now - *tracker.last_offer_at) < whole_seconds(wait_for(tracker.sends)))
    return restart_step::Nothing{};
  tracker.sends += 1;
  if (!tracker.answered) {
    tracker.last_offer_at = now;
    return restart_step::Resend{tracker.offer_generation};
  }
  return tracker.start({RestartReason::Kind::LastDidNotConnect, {}}, now);
}

RestartStep restart_viewer_asked(IceRestartTracker& tracker,
                                 std::string text,
                                 platform::SteadyTime now) {
  if (!tracker.enabled)
    return restart_step::Nothing{};
  if (tracker.series_start && now >= tracker.restart_deadline())
    return restart_step::Nothing{};
  tracker.last_ask_at = now;
  tracker.sends = 0;
  if (tracker.last_offer_at && tracker.viewer_asked_last &&
      whole_seconds(now - *tracker.last_offer_at) < 1) {
    return restart_step::Nothing{};
  }
  auto step = tracker.start({RestartReason::Kind::ViewerAsked, std::move(text)}, now);
  tracker.viewer_asked_last = true;
  return step;
}

RestartStep restart_ice_failed(IceRestartTracker& tracker, platform::SteadyTime now) {
  if (!tracker.enabled || !tracker.series_start || now >= tracker.restart_deadline())
    return restart_step::Nothing{};
  return tracker.start({RestartReason::Kind::IceFailedWhileRestarting, {}}, now);
}

RestartStep restart_for_tcp_relay(IceRestartTracker& tracker, platform::SteadyTime now) {
  if (!tracker.enabled)
    return restart_step::Nothing{};
  tracker.sends = 2;
  return tracker.start({RestartReason::Kind::UdpUnansweredTcpRelay, {}}, now);
}

namespace {

bool send_signal(const RestartContext& ctx, protocol::SignalPayload payload) {
  return ctx.outbox->send(
      protocol::StreamerToServer{protocol::to_server::Signal{ctx.session_id, std::move(payload)}});
}

// The offer's bind and its send; the end of the session when the binding does not hold.
std::optional<RestartEnd> send_offer(const RestartContext& ctx,
                                     const std::string& sdp,
                                     uint32_t generation) {
  std::optional<std::string> bind;
  try {
    bind = offer_text(*ctx.binding, generation, sdp);
  } catch (const Error& e) {
    return RestartEnd{binding_failure_reason(e, ctx.session_id)};
  }
  sp::Offer offer;
  offer.sdp = sdp;
  offer.ice_restart = true;
  offer.generation = generation;
  offer.bind = std::move(bind);
  // A send that fails is tried again with the next resend.
  (void)send_signal(ctx, std::move(offer));
  return std::nullopt;
}

}  // namespace

asio::awaitable<RestartOutcome> ice_restart_offer(RestartStep step, RestartContext ctx) {
  const std::string sid = ctx.session_id.to_string();
  auto& offers = *ctx.offers;
  if (auto* start = std::get_if<restart_step::Start>(&step)) {
    offers.generation_candidates.clear();
    offers.restart_candidates.clear();
    std::string sdp;
    try {
      auto creating = ctx.peer->create_restart_offer();
      sdp = co_await std::move(creating);
    } catch (const Error& e) {
      KLOG_WARN(kSessionLogTarget, "ICE restart: could not make the offer: " + e.joined(),
                {"session_id", sid}, {"generation", start->generation});
      // The previous offer belongs to another generation: a resend of this one sends nothing.
      offers.restart_offer.reset();
      co_return RestartGoOn{};
    }
    offers.restart_offer = sdp;
    if (auto end = send_offer(ctx, sdp, start->generation))
      co_return std::move(*end);
    KLOG_INFO(kSessionLogTarget,
              fmt::format("ICE restart: sent offer (generation {}, reason: {})", start->generation,
                          start->reason.display()),
              {"session_id", sid}, {"generation", start->generation});
    co_return RestartGoOn{};
  }
  if (auto* resend = std::get_if<restart_step::Resend>(&step)) {
    if (!offers.restart_offer)
      co_return RestartGoOn{};
    if (auto end = send_offer(ctx, *offers.restart_offer, resend->generation))
      co_return std::move(*end);
    for (const auto& c : offers.generation_candidates)
      (void)send_signal(ctx, sp::Ice{c.candidate, c.sdp_mid, c.sdp_mline_index});
    KLOG_INFO(kSessionLogTarget,
              fmt::format("ICE restart: sent the offer again (generation {})", resend->generation),
              {"session_id", sid}, {"generation", resend->generation},
              {"candidates", offers.generation_candidates.size()});
    co_return RestartGoOn{};
  }
  if (auto* give_up = std::get_if<restart_step::GiveUp>(&step)) {
    KLOG_INFO(kSessionLogTarget,
              fmt::format("ICE restart: gave up after {} ms; ending the session as a lost connection",
                          whole_ms(give_up->elapsed)),
              {"session_id", sid}, {"generation", give_up->generation});
    co_return RestartEnd{"connection lost"};
  }
  co_return RestartGoOn{};
}

asio::awaitable<RestartOutcome> restart_answer(IceRestartTracker& tracker,
                                               RestartContext ctx,
                                               sp::Answer answer) {
  const std::string sid = ctx.session_id.to_string();
  if (!tracker.last_offer_at || answer.generation != tracker.offer_generation || tracker.answered) {
    KLOG_DEBUG(kSessionLogTarget, "ignoring an answer to no offer out now", {"session_id", sid},
               {"generation", answer.generation});
    co_return RestartGoOn{};
  }
  tracker.answered = true;
  auto& offers = *ctx.offers;
  try {
    answer_check(*ctx.binding, answer.generation, answer.sdp, offers.restart_offer.value_or(""),
                 answer.bind);
  } catch (const Error& e) {
    co_return RestartEnd{binding_failure_reason(e, ctx.session_id)};
  }
  auto applying = ctx.peer->apply_restart_answer(std::move(answer.sdp));
  auto failure = co_await std::move(applying);
  if (!failure) {
    KLOG_INFO(kSessionLogTarget,
              fmt::format("ICE restart: answer applied (generation {})", answer.generation),
              {"session_id", sid}, {"generation", answer.generation});
  } else if (failure->unreadable) {
    KLOG_WARN(kSessionLogTarget, "ICE restart: unreadable answer: " + failure->error,
              {"session_id", sid}, {"generation", answer.generation});
  } else {
    KLOG_WARN(kSessionLogTarget, "ICE restart: could not apply the answer: " + failure->error,
              {"session_id", sid}, {"generation", answer.generation});
  }
  auto held = std::move(offers.restart_candidates);
  offers.restart_candidates.clear();
  auto peer = ctx.peer;
  AddRemoteCandidate add = [peer](webrtc::RTCIceCandidateInit c) {
    return peer->add_remote_candidate(std::move(c));
  };
  for (auto& ice : held) {
    auto adding = remote_candidate_add(add, std::move(ice), ctx.session_id);
    co_await std::move(adding);
  }
  co_return RestartGoOn{};
}

}  // namespace kestrovan::session

#include "session/session_loop_paths.h"

#include "base/log.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;

void LoopPaths::set_up(Setup setup, platform::SteadyTime now) {
  setup_ = std::move(setup);
  relay_ctx_.plan = setup_.plan;
  relay_ctx_.state = &relay_;
  relay_ctx_.services = &setup_.services;
  relay_ctx_.request_servers = setup_.request_servers;
  relay_ctx_.session_id = setup_.session_id;
  next_tick_ = now;
  tcp_relay_start(relay_ctx_, now);
}

RestartContext LoopPaths::restart_context() {
  return RestartContext{setup_.peer, setup_.outbox, setup_.session_id, setup_.binding, &offers_};
}

asio::awaitable<LoopPaths::End> LoopPaths::act(RestartStep step) {
  auto acting = ice_restart_offer(std::move(step), restart_context());
  auto outcome = co_await std::move(acting);
  if (auto* end = std::get_if<RestartEnd>(&outcome))
    co_return std::move(end->reason);
  co_return std::nullopt;
}

bool LoopPaths::polled(size_t branch, const Loop& loop) const {
  switch (branch) {
    case kProbeBranch:
      return relay_.probe_task != nullptr;
    case kFallbackBranch:
      return fallback_polled(relay_ctx_, loop.connected_once);
    case kBridgeCheckBranch:
      return relay_.bridge_check_armed;
    case kVerdictBranch:
      return udp_verdict_polled(relay_ctx_, loop.connected_once);
    case kTickBranch:
      return tracker_.wants_tick();
    default:
      return false;
  }
}

asio::awaitable<std::pair<bool, LoopPaths::End>> LoopPaths::try_branch(size_t branch,
                                                                       const Loop& loop,
                                                                       platform::SteadyTime now) {
  switch (branch) {
    case kProbeBranch:
      co_return std::pair{tcp_relay_probe_finished(relay_ctx_), End{}};
    case kFallbackBranch: {
      if (now < relay_.fallback_at)
        break;
      auto falling_back =
          tcp_relay_fallback(relay_ctx_, *setup_.peer, loop.connected_once, loop.answer_applied,
                             tracker_.enabled, now);
      const auto next = co_await std::move(falling_back);
      if (next == FallbackNext::RelayRestart) {
        auto acting = act(restart_for_tcp_relay(tracker_, now));
        co_return std::pair{true, co_await std::move(acting)};
      }
      co_return std::pair{true, End{}};
    }
    case kBridgeCheckBranch: {
      if (now < relay_.bridge_check_at)
        break;
      auto reading = setup_.peer->selected_pair();
      auto pair = co_await std::move(reading);
      std::optional<hub::LocalCandidate> local;
      if (pair)
        local = pair->local;
      tcp_relay_bridge_check(relay_ctx_, local);
      co_return std::pair{true, End{}};
    }
    case kVerdictBranch: {
      if (now < relay_.verdict_at)
        break;
      auto judging = tcp_relay_udp_verdict(relay_ctx_);
      co_return std::pair{true, End{co_await std::move(judging)}};
    }
    case kTickBranch: {
      if (now < next_tick_)
        break;
      next_tick_ = now + kRestartTickEvery;
      auto acting = act(restart_tick(tracker_, now));
      co_return std::pair{true, co_await std::move(acting)};
    }
    default:
      break;
  }
  co_return std::pair{false, End{}};
}

asio::awaitable<LoopPaths::End> LoopPaths::after_first_answer(platform::SteadyTime now) {
  if (!relay_.pending_restart)
    co_return std::nullopt;
  relay_.pending_restart = false;
  if (!tracker_.enabled) {
    tcp_relay_no_restart_warning(relay_ctx_);
    co_return std::nullopt;
  }
  auto acting = act(restart_for_tcp_relay(tracker_, now));
  co_return co_await std::move(acting);
}

asio::awaitable<LoopPaths::End> LoopPaths::restart_answer(protocol::signal_payload::Answer answer) {
  auto taking = session::restart_answer(tracker_, restart_context(), std::move(answer));
  auto outcome = co_await std::move(taking);
  if (auto* end = std::get_if<RestartEnd>(&outcome))
    co_return std::move(end->reason);
  co_return std::nullopt;
}

asio::awaitable<LoopPaths::End> LoopPaths::restart_request(std::string reason,
                                                           platform::SteadyTime now) {
  const std::string sid = setup_.session_id.to_string();
  if (!tracker_.enabled) {
    KLOG_DEBUG(kSessionLogTarget, "ICE restart asked for; this session does not restart",
               {"session_id", sid});
    co_return std::nullopt;
  }
  KLOG_INFO(kSessionLogTarget, "ICE restart asked for by the viewer (" + reason + ")",
            {"session_id", sid});
  auto acting = act(restart_viewer_asked(tracker_, std::move(reason), now));
  co_return co_await std::move(acting);
}

bool LoopPaths::hold_candidate(protocol::signal_payload::Ice& ice) {
  if (!tracker_.last_offer_at || tracker_.answered)
    return false;
  offers_.restart_candidates.push_back(std::move(ice));
  return true;
}

void LoopPaths::relay_candidate(std::string_view line, std::string_view url) {
  tcp_relay_candidate(relay_ctx_, line, url);
}

void LoopPaths::local_candidate_sent(const webrtc::RTCIceCandidateInit& candidate) {
  if (tracker_.in_series())
    offers_.generation_candidates.push_back(candidate);
}

void LoopPaths::connected(const std::optional<hub::LocalCandidate>& local,
                          platform::SteadyTime now) {
  tcp_relay_connected(relay_ctx_, local, now);
}

bool LoopPaths::connected_again(platform::SteadyTime now) {
  return restart_connected(tracker_, offers_, now, setup_.session_id);
}

asio::awaitable<std::pair<bool, LoopPaths::End>> LoopPaths::failed(platform::SteadyTime now) {
  auto step = restart_ice_failed(tracker_, now);
  if (std::holds_alternative<restart_step::Nothing>(step))
    co_return std::pair{false, End{}};
  auto acting = act(std::move(step));
  co_return std::pair{true, co_await std::move(acting)};
}

}  // namespace kestrovan::session

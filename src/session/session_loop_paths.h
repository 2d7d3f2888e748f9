// The session loop's network paths: its ICE restarts and its relay over TCP, with the loop's
// sources that belong to them (the launcher probe, the relay fall-back, the bridge check, the UDP
// verdict and the restart tick). The loop owns one and hands it the signals, events and states
// that concern them; every call runs on the loop's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "session/ice_restart.h"
#include "session/paths/tcp_relay.h"

namespace kestrovan::session {

inline constexpr std::chrono::milliseconds kRestartTickEvery{250};

class LoopPaths {
 public:
  // The loop's source numbers this handles.
  static constexpr size_t kProbeBranch = 2;
  static constexpr size_t kFallbackBranch = 3;
  static constexpr size_t kBridgeCheckBranch = 4;
  static constexpr size_t kVerdictBranch = 5;
  static constexpr size_t kTickBranch = 8;
  static bool handles(size_t branch) {
    return branch == kProbeBranch || branch == kFallbackBranch || branch == kBridgeCheckBranch ||
           branch == kVerdictBranch || branch == kTickBranch;
  }

  LoopPaths() = default;
  LoopPaths(const LoopPaths&) = delete;
  LoopPaths& operator=(const LoopPaths&) = delete;

  struct Setup {
    SessionPeer* peer = nullptr;
    hub::OutboxSender* outbox = nullptr;
    protocol::Uuid session_id;
    SessionBinding* binding = nullptr;
    UdpPathPlan* plan = nullptr;
    TcpRelayServices services;
    std::vector<protocol::IceServer> request_servers;
  };
  // What the loop's own state says at the moment.
  struct Loop {
    bool connected_once = false;
    bool answer_applied = false;
  };
  // An end of the session, by its reason.
  using End = std::optional<std::string>;

  void set_up(Setup setup, platform::SteadyTime now);

  bool polled(size_t branch, const Loop& loop) const;
  // First: whether the source had something now.
  boost::asio::awaitable<std::pair<bool, End>> try_branch(size_t branch,
                                                          const Loop& loop,
                                                          platform::SteadyTime now);

  // The viewer's first answer said it takes part in ICE restarts.
  void enable_restarts() { tracker_.enabled = true; }
  bool restarts_enabled() const { return tracker_.enabled; }
  // After the first answer was applied: the restart a fall-back left waiting for it.
  boost::asio::awaitable<End> after_first_answer(platform::SteadyTime now);
  boost::asio::awaitable<End> restart_answer(protocol::signal_payload::Answer answer);
  boost::asio::awaitable<End> restart_request(std::string reason, platform::SteadyTime now);
  // A candidate of the viewer while a restart offer is out and unanswered is held for its answer;
  // false when it goes to the connection now.
  bool hold_candidate(protocol::signal_payload::Ice& ice);

  // A candidate of this PC: srflx and relay decide whether UDP is answered.
  void note_udp_answered() { relay_.udp_answered = true; }
  void relay_candidate(std::string_view line, std::string_view url);
  void local_candidate_sent(const webrtc::RTCIceCandidateInit& candidate);

  // Connection states. `connected` decides whether the relay over TCP is in use; `again` says a
  // restart series ended (the loop asks for a keyframe then).
  void connected(const std::optional<hub::LocalCandidate>& local, platform::SteadyTime now);
  bool connected_again(platform::SteadyTime now);
  void disconnected(platform::SteadyTime now) { restart_disconnected(tracker_, now); }
  // A failed state: a restart when the series may go on (nothing to end); else the loop ends.
  boost::asio::awaitable<std::pair<bool, End>> failed(platform::SteadyTime now);
  bool in_series() const { return tracker_.in_series(); }
  bool tcp_relay_in_use() const { return relay_.tcp_relay_in_use; }

  const IceRestartTracker& tracker() const { return tracker_; }
  const RestartOffers& offers() const { return offers_; }
  const TcpRelayState& relay() const { return relay_; }

 private:
  RestartContext restart_context();
  boost::asio::awaitable<End> act(RestartStep step);

  Setup setup_;
  TcpRelayContext relay_ctx_;
  IceRestartTracker tracker_;
  RestartOffers offers_;
  TcpRelayState relay_;
  platform::SteadyTime next_tick_{};
};

}  // namespace kestrovan::session

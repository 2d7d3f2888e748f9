// Signalling between one of our peer connections and the Chromium peer driver, for the tests that
// meet the real browser: our trickled candidates go to Chromium, its answer and candidates come to
// us, and every event it sends is kept (and can be printed into the test's output).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/core/testing/chromium_peer_harness.h"
#include "webrtc/testing/peer_connection_test_support.h"

namespace kestrovan::webrtc::testing {

inline std::string text_of(const RTCDataChannelMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size());
}

// Moves signalling between our connection and the Chromium driver until `done`: our trickled
// candidates go to Chromium, its answer and candidates come to us, and its events are kept.
class Signalling {
 public:
  Signalling(TaskScheduler& scheduler,
             PeerConnection& pc,
             RecordingHandler& handler,
             ChromiumPeer& peer)
      : scheduler_(scheduler), pc_(pc), handler_(handler), peer_(peer) {}

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (failed || std::chrono::steady_clock::now() > give_up)
        return false;
      for (const auto& c : handler_.take_candidates()) {
        if (c.candidate.empty())
          continue;
        peer_.send({{"cmd", "candidate"},
                    {"candidate",
                     {{"candidate", c.candidate},
                      {"sdpMid", c.sdp_mid.value_or("")},
                      {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}}}});
      }
      if (auto e = peer_.next_event(std::chrono::milliseconds(20)))
        on_chromium(std::move(*e));
    }
    return true;
  }

  bool chromium_saw(std::string_view event,
                    std::string_view key = {},
                    std::string_view value = {}) {
    for (const auto& e : events)
      if (e["event"] == event && (key.empty() || e.value(std::string(key), "") == value))
        return true;
    return false;
  }

  std::vector<nlohmann::json> events;
  bool failed = false;

 private:
  void on_chromium(nlohmann::json e) {
    const std::string event = e["event"];
    if (event == "error" || event == "timeout") {
      ADD_FAILURE() << e.dump() << "\n" << peer_.stderr_text();
      failed = true;
    } else if (event == "answer") {
      const std::string sdp = e["sdp"];
      auto r = run(scheduler_, [&] {
        return pc_.set_remote_description({RTCSdpType::Answer, sdp});
      });
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text) << "\n" << sdp;
      failed |= !r.ok();
    } else if (event == "candidate" && !e["candidate"].is_null()) {
      const auto& c = e["candidate"];
      RTCIceCandidateInit init{c["candidate"], c["sdpMid"], c["sdpMLineIndex"],
                               c.value("usernameFragment", std::string()), std::nullopt};
      auto r = run(scheduler_, [&] { return pc_.add_ice_candidate(init); });
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text) << ": " << c.dump();
    }
    events.push_back(std::move(e));
  }

  TaskScheduler& scheduler_;
  PeerConnection& pc_;
  RecordingHandler& handler_;
  ChromiumPeer& peer_;
};

}  // namespace kestrovan::webrtc::testing

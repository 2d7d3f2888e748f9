#include "session/signalling.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "pin/dtls_binding.h"
#include "protocol/base64.h"
#include "runtime/clock_wait.h"
#include "session/paths/udp_check.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
      return false;
  }
  return true;
}

}  // namespace

void dtls_binding_check(std::optional<std::string>& slot, std::string_view sdp) {
  auto fingerprint = pin::parse_sdp_fingerprint_strict(sdp);
  if (!fingerprint.ok())
    throw Error("its DTLS fingerprint: " + fingerprint.error().text());
  if (!slot) {
    slot = fingerprint.value();
    return;
  }
  if (*slot != fingerprint.value())
    throw Error("its DTLS fingerprints changed in an ICE restart");
}

std::optional<std::string> offer_text(SessionBinding& binding,
                                      uint32_t generation,
                                      std::string_view offer_sdp) {
  if (!binding.keys)
    return std::nullopt;
  with_context("this PC's offer", [&] { dtls_binding_check(binding.record.pc, offer_sdp); });
  auto tag = pin::offer_binding_tag(*binding.keys, generation, offer_sdp);
  if (!tag.ok())
    throw Error("binding the offer: " + tag.error().text());
  return protocol::base64_encode(std::span<const uint8_t>(tag.value()));
}

void answer_check(SessionBinding& binding,
                  uint32_t generation,
                  std::string_view answer_sdp,
                  std::string_view offer_sdp,
                  const std::optional<std::string>& bind) {
  if (!binding.keys)
    return;
  if (!bind)
    throw Error("the answer has no bind");
  auto bytes = protocol::base64_decode(*bind);
  if (!bytes)
    throw Error("its bind: not standard padded base64");
  // A tag of another length never matches; the check below says so in its own words.
  auto checked =
      pin::verify_answer_binding(*binding.keys, generation, answer_sdp, offer_sdp, *bytes);
  if (!checked.ok())
    throw Error("the answer's bind: " + checked.error().text());
  with_context("the viewer's answer",
               [&] { dtls_binding_check(binding.record.viewer, answer_sdp); });
}

std::string binding_failure_reason(const Error& error, const protocol::Uuid& session_id) {
  KLOG_WARN(kSessionLogTarget, "the session's DTLS binding does not hold: " + error.joined(),
            {"session_id", session_id.to_string()});
  return "pin wrong";
}

asio::awaitable<void> remote_candidate_add(const AddRemoteCandidate& add,
                                           protocol::signal_payload::Ice ice,
                                           const protocol::Uuid& session_id) {
  if (blank(ice.candidate)) {
    KLOG_DEBUG(kSessionLogTarget, "the phone has no more candidates",
               {"session_id", session_id.to_string()});
    co_return;
  }
  const std::string summary = candidate_summary(ice.candidate);
  webrtc::RTCIceCandidateInit init;
  init.candidate = std::move(ice.candidate);
  init.sdp_mid = std::move(ice.sdp_mid);
  init.sdp_mline_index = ice.sdp_mline_index;
  auto adding = add(std::move(init));
  auto added = co_await std::move(adding);
  if (added.ok()) {
    KLOG_INFO(kSessionLogTarget, "a candidate of the phone: " + summary,
              {"session_id", session_id.to_string()});
  } else {
    KLOG_INFO(kSessionLogTarget,
              "a candidate of the phone not taken (" + summary + "): " + added.error().message(),
              {"session_id", session_id.to_string()});
  }
}

asio::awaitable<NegotiationOutcome> end_after_grace(std::string reason,
                                                    std::chrono::nanoseconds wait,
                                                    SessionCommandReceiver& commands,
                                                    platform::Clock& clock) {
  const auto until = clock.steady_now() + wait;
  for (;;) {
    std::function<bool()> never;
    auto receiving = commands.recv();
    auto sleeping = runtime::sleep_until(clock, until, never);
    auto first = co_await (std::move(receiving) || std::move(sleeping));
    if (first.index() == 1)
      co_return NegotiationReason{std::move(reason)};
    auto& command = std::get<0>(first);
    if (!command)
      co_return NegotiationReason{std::move(reason)};
    if (auto* end = std::get_if<SessionEnd>(&*command))
      co_return NegotiationEnded{end->may_return};
  }
}

}  // namespace kestrovan::session

#include "session/paths/udp_plan.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "base/ascii.h"
#include "hub/status_board.h"
#include "runtime/blocking.h"
#include "runtime/task_runtime.h"
#include "session/paths/paths_log.h"
#include "session/paths/udp_matrix.h"

namespace kestrovan::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using protocol::IceServer;

bool query_has_tcp_transport(std::string_view query) {
  while (true) {
    const size_t amp = query.find('&');
    if (ascii_lower(query.substr(0, amp)) == "transport=tcp")
      return true;
    if (amp == std::string_view::npos)
      return false;
    query.remove_prefix(amp + 1);
  }
}

std::optional<uint16_t> decimal_port(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return std::nullopt;
  uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string relays_text(const std::vector<std::vector<TcpRelay>>& bridged) {
  std::string out;
  for (const auto& relays : bridged) {
    std::string one;
    for (const auto& r : relays)
      one += (one.empty() ? "" : " or ") + r.url();
    out += (out.empty() ? "" : ", ") + one;
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

runtime::Future<SocketMode> socket_mode_branch(const UdpCheckInputs& in,
                                              std::shared_ptr<runtime::AsyncRuntime> runtime) {
  if (!in.stun_address)
    co_return SocketMode{};
  auto [tx, rx] = runtime::channel<SocketMode>(1);
  runtime->runtime_spawn(
      udp_matrix_check(*in.stun_address, in.session_id, outward_local_address(), std::move(tx)));
  if (!in.mode_hint.is_native()) {
    KLOG_INFO(kSessionPathsLogTarget,
              "WebRTC's sockets made as remembered: " + socket_mode_text(in.mode_hint),
              {"session_id", in.session_id});
    co_return in.mode_hint;
  }
  if (in.unanswered_lately)
    co_return SocketMode{};
  auto got = co_await (rx.recv() || runtime->runtime_sleep(kMatrixVerdictWait));
  if (got.index() != 0 || !std::get<0>(got))
    co_return SocketMode{};
  const SocketMode mode = *std::get<0>(got);
  if (!mode.is_native())
    KLOG_WARN(kSessionPathsLogTarget,
              "the server does not answer WebRTC's own sockets over UDP, and does answer " +
                  socket_mode_text(mode) + " ones: this session's are made so",
              {"session_id", in.session_id});
  co_return mode;
}

struct Checked {
  platform::SteadyTime started_at{};
  std::vector<IceServer> servers;
  std::vector<TurnTcpBridge> bridges;
  std::optional<SocketAddress> unanswered_server;
  bool relay_announced = false;
};

runtime::Future<std::optional<UdpCheckResult>> own_check(const UdpCheckInputs& in,
                                                        const std::string& stun_text,
                                                        bool test_flag,
                                                        runtime::AsyncRuntime& runtime) {
  auto check = runtime::run_blocking_or_none(
      [stun_text, id = in.session_id, test_flag, hint = in.mode_hint] {
        return udp_stun_check(stun_text, id, test_flag, hint);
      });
  if (in.stun_address && in.unanswered_lately) {
    KLOG_INFO(kSessionPathsLogTarget,
              "a session a moment ago got no answer over UDP: not waiting for this session's UDP "
              "check",
              {"session_id", in.session_id});
    // It still runs, logs and notes its result.
    runtime.runtime_spawn(
        [](decltype(check) f) -> runtime::Task { (void)co_await std::move(f); }(std::move(check)));
    co_return UdpCheckResult{*in.stun_address, false};
  }
  auto got = co_await std::move(check);
  if (!got)
    co_return std::nullopt;
  co_return *got;
}

runtime::Future<Checked> check_and_servers_branch(const UdpCheckInputs& in,
                                                 std::shared_ptr<runtime::AsyncRuntime> runtime) {
  Checked out;
  out.started_at = runtime->runtime_now();
  const std::vector<IceServer> servers = in.ice.servers;
  const auto stun_text = stun_target_from_ice(servers);
  const bool test_flag = udp_unanswered_test_flag();
  std::optional<UdpCheckResult> result;
  if (stun_text)
    result = co_await own_check(in, *stun_text, test_flag, *runtime);
  if (test_flag) {
    KLOG_WARN(kSessionPathsLogTarget,
              "KESTROVAN_TEST_UDP_UNANSWERED=1: as if the server did not answer over UDP",
              {"session_id", in.session_id});
    if (result)
      result->answered = false;
    else
      result = UdpCheckResult{*SocketAddress::parse("127.0.0.1:9"), false};
  }
  if (result) {
    if (!result->answered)
      out.unanswered_server = result->server;
    hub::status_set_udp_blocked(!result->answered);
  }
  const bool bridge_wanted = out.unanswered_server.has_value() || in.relay_from_start;
  const runtime::Duration delay =
      out.unanswered_server ? runtime::Duration::zero() : runtime::Duration(kBridgeStartDelay);
  std::vector<std::vector<TcpRelay>> bridged;
  const BridgeStart start = [&](std::vector<TcpRelay> relays,
                                runtime::Duration d) -> Result<std::string, Error> {
    auto bridge = turn_tcp_bridge_start(std::move(relays), d, runtime);
    if (!bridge)
      return Err{std::move(bridge).take_error()};
    std::string url = bridge->url();
    out.bridges.push_back(std::move(*bridge));
    return url;
  };
  out.servers =
      rewrite_ice_servers(servers, bridge_wanted, test_flag, delay, start, in.session_id, bridged);
  out.relay_announced = !out.unanswered_server && !out.bridges.empty();
  if (auto line =
          udp_decision_line(in.unanswered_lately, out.unanswered_server.has_value(), bridged))
    log::emit(line->level, kSessionPathsLogTarget, line->text, {{"session_id", in.session_id}});
  co_return out;
}

}  // namespace

std::optional<std::string> stun_target_from_ice(const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.size() <= 4 || !url.starts_with("stun:"))
        continue;
      std::string target =
          url.substr(5, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - 5);
      if (target.find(':') == std::string::npos)
        target += ":3478";
      return target;
    }
  }
  return std::nullopt;
}

bool tcp_relay_from_start_env() {
  return env("KESTROVAN_TCP_RELAY_FROM_START") != std::optional<std::string>("0");
}

bool relay_from_start(bool has_stun_address, bool unanswered_lately, bool from_start_env) {
  if (!has_stun_address)
    return false;
  return from_start_env || unanswered_lately;
}

bool udp_unanswered_test_flag() {
  return env("KESTROVAN_TEST_UDP_UNANSWERED") == std::optional<std::string>("1");
}

std::optional<TcpRelay> tcp_relay_of_url(std::string_view url) {
  bool tls = false;
  std::string_view rest;
  std::string_view query;
  if (url.starts_with("turns:")) {
    tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("turn:")) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!tls && !query_has_tcp_transport(query))
    return std::nullopt;
  uint16_t port = tls ? 5349 : 3478;
  std::string_view host = rest;
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto p = decimal_port(rest.substr(colon + 1));
    if (!p)
      return std::nullopt;
    port = *p;
    host = rest.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty())
    return std::nullopt;
  return TcpRelay{std::string(host), port, tls};
}

std::string unanswered_test_url(std::string_view url) {
  const size_t colon = url.find(':');
  std::string out = std::string(url.substr(0, colon)) + ":127.0.0.1:9";
  if (const size_t q = url.find('?'); q != std::string_view::npos && q + 1 < url.size())
    out += std::string(url.substr(q));
  return out;
}

std::vector<IceServer> rewrite_ice_servers(const std::vector<IceServer>& servers,
                                           bool bridge_wanted,
                                           bool test_flag,
                                           runtime::Duration delay,
                                           const BridgeStart& start,
                                           std::string_view session_id,
                                           std::vector<std::vector<TcpRelay>>& bridged) {
  std::vector<IceServer> out;
  for (const auto& server : servers) {
    std::vector<TcpRelay> relays;
    std::vector<std::string> kept;
    std::optional<size_t> relay_position;
    for (const auto& url : server.urls) {
      if (auto relay = tcp_relay_of_url(url)) {
        if (!relay_position)
          relay_position = kept.size();
        relays.push_back(std::move(*relay));
        continue;
      }
      kept.push_back(test_flag ? unanswered_test_url(url) : url);
    }
    if (bridge_wanted && !relays.empty()) {
      auto url = start(relays, delay);
      if (url) {
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*relay_position), *url);
        bridged.push_back(std::move(relays));
      } else {
        KLOG_WARN(kSessionPathsLogTarget, "no TURN over TCP or TLS: " + url.error().joined(),
                  {"session_id", session_id});
      }
    }
    if (kept.empty())
      continue;
    IceServer rewritten = server;
    rewritten.urls = std::move(kept);
    out.push_back(std::move(rewritten));
  }
  return out;
}

std::optional<DecisionLine> udp_decision_line(bool unanswered_lately,
                                              bool unanswered,
                                              const std::vector<std::vector<TcpRelay>>& bridged) {
  const std::string relays = relays_text(bridged);
  if (unanswered_lately && !bridged.empty())
    return DecisionLine{log::Level::Warn,
                        "a session a while ago got no answer over UDP: relaying over " + relays +
                            " from the start, beside UDP"};
  if (!unanswered && !bridged.empty())
    return DecisionLine{log::Level::Info,
                        "the relay over TCP is gathered from the start, beside UDP: " + relays};
  if (!unanswered)
    return std::nullopt;
  if (!bridged.empty())
    return DecisionLine{
        log::Level::Warn,
        "the server does not answer this PC over UDP: relaying over " + relays + " instead"};
  return DecisionLine{log::Level::Warn,
                      "the server does not answer this PC over UDP, and gave no relay over TCP or "
                      "TLS: only a phone on this PC's LAN can connect"};
}

UdpCheckInputs udp_check_inputs(std::optional<SocketAddress> stun_address,
                                protocol::IceConfig ice,
                                std::string session_id) {
  UdpCheckInputs in;
  in.stun_address = stun_address;
  in.ice = std::move(ice);
  in.session_id = std::move(session_id);
  in.mode_hint = remembered_socket_mode();
  in.unanswered_lately = stun_address && recently_unanswered(in.mode_hint);
  in.relay_from_start =
      relay_from_start(stun_address.has_value(), in.unanswered_lately, tcp_relay_from_start_env());
  return in;
}

runtime::Future<UdpPathPlan> session_udp_check(UdpCheckInputs inputs,
                                              std::shared_ptr<runtime::AsyncRuntime> runtime) {
  if (!runtime)
    runtime = *runtime::default_webrtc_runtime();
  auto [mode, checked] =
      co_await (socket_mode_branch(inputs, runtime) && check_and_servers_branch(inputs, runtime));
  UdpPathPlan plan;
  plan.ice_servers = std::move(checked.servers);
  plan.relay_only = inputs.ice.relay_only;
  plan.bridges = std::move(checked.bridges);
  plan.started_at = checked.started_at;
  plan.unanswered_server = checked.unanswered_server;
  plan.relay_announced = checked.relay_announced;
  plan.socket_mode = mode;
  co_return plan;
}

}  // namespace kestrovan::session

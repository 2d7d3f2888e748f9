#include "session/paths/tcp_relay.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "platform/security_software.h"
#include "runtime/blocking.h"
#include "session/paths/paths_log.h"
#include "session/paths/udp_matrix.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string_view udp_verdict_text(hub::ProbeVerdict verdict) {
  switch (verdict) {
    case hub::ProbeVerdict::Unanswered:
      return "the server answers no program on this PC over UDP: the PC's firewall or its network "
             "blocks UDP";
    case hub::ProbeVerdict::Answered:
      return "the server does not answer Kestrovan over UDP, and does answer another program on "
             "this PC: a firewall rule or a security program is holding Kestrovan's UDP back";
    case hub::ProbeVerdict::Unknown:
      break;
  }
  return "the server does not answer Kestrovan over UDP (no other program could be asked)";
}

hub::ProbeVerdict probe_verdict_of(LauncherVerdict verdict) {
  switch (verdict) {
    case LauncherVerdict::Answered:
      return hub::ProbeVerdict::Answered;
    case LauncherVerdict::NotAnswered:
      return hub::ProbeVerdict::Unanswered;
    case LauncherVerdict::Unknown:
      break;
  }
  return hub::ProbeVerdict::Unknown;
}

std::string bridges_relay_text(const std::vector<std::vector<TcpRelay>>& relays_per_bridge) {
  std::string out;
  for (const auto& relays : relays_per_bridge) {
    if (!out.empty())
      out += ", ";
    std::string one;
    for (const auto& relay : relays) {
      if (!one.empty())
        one += " or ";
      one += relay.url();
    }
    out += one;
  }
  return out;
}

std::string bridges_relay_text(const std::vector<TurnTcpBridge>& bridges) {
  std::vector<std::vector<TcpRelay>> relays;
  for (const auto& bridge : bridges)
    relays.push_back(bridge.relays());
  return bridges_relay_text(relays);
}

bool relay_via_bridge(const std::vector<SocketAddress>& bridge_locals, std::string_view url) {
  if (url.starts_with("turns:"))
    url.remove_prefix(6);
  else if (url.starts_with("turn:"))
    url.remove_prefix(5);
  url = url.substr(0, url.find('?'));
  const auto address = SocketAddress::parse(url);
  if (!address)
    return false;
  return std::find(bridge_locals.begin(), bridge_locals.end(), *address) != bridge_locals.end();
}

bool relay_via_bridge(const UdpPathPlan& plan, std::string_view url) {
  std::vector<SocketAddress> locals;
  for (const auto& bridge : plan.bridges)
    locals.push_back(bridge.local_address());
  return relay_via_bridge(locals, url);
}

bool fallback_possible(const std::vector<protocol::IceServer>& servers,
                       const std::vector<std::string>& bridge_urls) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (std::find(bridge_urls.begin(), bridge_urls.end(), url) == bridge_urls.end())
        return true;
    }
  }
  return false;
}

bool fallback_possible(const UdpPathPlan& plan) {
  std::vector<std::string> urls;
  for (const auto& bridge : plan.bridges)
    urls.push_back(bridge.url());
  return fallback_possible(plan.ice_servers, urls);
}

std::optional<std::string> candidate_address_text(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size() && fields.size() < 6) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
      ++at;
    const size_t begin = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t')
      ++at;
    if (at > begin)
      fields.push_back(line.substr(begin, at - begin));
  }
  if (fields.size() < 6)
    return std::nullopt;
  return std::string(fields[4]) + " " + std::string(fields[5]);
}

TcpRelayServices TcpRelayServices::standard() {
  TcpRelayServices s;
  // The loop runs on a thread of the task runtime, which adopts the bridge's socket.
  s.start_bridge = [](std::vector<TcpRelay> relays) {
    return turn_tcp_bridge_start(std::move(relays), runtime::Duration::zero());
  };
  s.launcher_probe = [](SocketAddress server) { return session::launcher_udp_probe(server); };
  s.detect_security_software = [](hub::ProbeVerdict verdict) -> hub::SecurityFindings {
    auto scan = platform::detect_security_software();
    return hub::SecurityFindings{verdict, std::move(scan.firewall_rules),
                                 std::move(scan.security_programs)};
  };
  s.note_udp_unanswered = [](SocketMode mode, platform::SteadyTime at) {
    session::note_udp_unanswered(mode, at);
  };
  s.status_set_udp_blocked = [](bool answered) { hub::status_set_udp_blocked(answered); };
  s.status_set_udp_verdict = [](hub::SecurityFindings f) { hub::status_set_udp_verdict(std::move(f)); };
  return s;
}

std::shared_ptr<ProbeTask> ProbeTask::start(std::function<LauncherVerdict(SocketAddress)> probe,
                                            SocketAddress server) {
  auto task = std::make_shared<ProbeTask>();
  runtime::start_blocking([task, probe = std::move(probe), server] {
    hub::ProbeVerdict verdict = hub::ProbeVerdict::Unknown;
    try {
      verdict = probe_verdict_of(probe(server));
    } catch (...) {
    }
    std::lock_guard lock(task->mutex_);
    task->verdict_ = verdict;
  });
  return task;
}

std::optional<hub::ProbeVerdict> ProbeTask::finished() const {
  std::lock_guard lock(mutex_);
  return verdict_;
}

namespace {

void start_probe(TcpRelayContext& ctx, const SocketAddress& server) {
  ctx.state->probe_task = ProbeTask::start(ctx.services->launcher_probe, server);
}

bool bridge_address(const UdpPathPlan& plan, const hub::LocalCandidate& local) {
  const auto text = local.address + " " + std::to_string(local.port);
  return std::find(plan.bridge_addresses.begin(), plan.bridge_addresses.end(), text) !=
         plan.bridge_addresses.end();
}

bool some_bridge_allocated(const UdpPathPlan& plan) {
  return std::any_of(plan.bridges.begin(), plan.bridges.end(),
                     [](const TurnTcpBridge& b) { return b.allocated(); });
}

}  // namespace

void tcp_relay_start(TcpRelayContext& ctx, platform::SteadyTime now) {
  auto& plan = *ctx.plan;
  auto& st = *ctx.state;
  st.relay_fallback_armed =
      !plan.unanswered_server && plan.stun_address && fallback_possible(plan);
  st.fallback_at = now + kRelayFallbackAfter;
  st.verdict_at = now + kUdpVerdictAfter;
  st.bridge_check_at = now + kBridgeCheckIdle;
  if (plan.unanswered_server)
    start_probe(ctx, *plan.unanswered_server);
}

bool tcp_relay_probe_finished(TcpRelayContext& ctx) {
  auto& st = *ctx.state;
  if (!st.probe_task)
    return false;
  auto verdict = st.probe_task->finished();
  if (!verdict)
    return false;
  st.probe_verdict = *verdict;
  st.probe_task.reset();
  return true;
}

bool fallback_polled(const TcpRelayContext& ctx, bool connected_once) {
  const auto& st = *ctx.state;
  return st.relay_fallback_armed && !st.udp_answered &&
         !(connected_once && !ctx.plan->relay_announced);
}

bool udp_verdict_polled(const TcpRelayContext& ctx, bool connected_once) {
  return ctx.plan->unanswered_server && !connected_once && !some_bridge_allocated(*ctx.plan);
}

asio::awaitable<FallbackNext> tcp_relay_fallback(TcpRelayContext& ctx,
                                                 IceServersTarget& peer,
                                                 bool connected_once,
                                                 bool answer_applied,
                                                 bool restarts_enabled,
                                                 platform::SteadyTime now) {
  auto& plan = *ctx.plan;
  auto& st = *ctx.state;
  const auto& s = *ctx.services;
  const std::string sid = ctx.session_id.to_string();
  st.relay_fallback_armed = false;
  KLOG_WARN(kSessionPathsLogTarget,
            fmt::format(
                "this session's own STUN and TURN got no answer over UDP in {} ms (no "
                "server-reflexive or relay candidate), though the UDP check may have been "
                "answered: WebRTC's UDP is held back on this PC",
                std::chrono::duration_cast<std::chrono::milliseconds>(kRelayFallbackAfter).count()),
            {"session_id", sid}, {"sockets", socket_mode_text(plan.socket_mode)});
  const bool probe_wanted = !st.probe_task && st.probe_verdict == hub::ProbeVerdict::Unknown;
  if (plan.relay_announced) {
    s.note_udp_unanswered(plan.socket_mode, now);
    s.status_set_udp_blocked(false);
    if (plan.stun_address && probe_wanted)
      start_probe(ctx, *plan.stun_address);
    KLOG_INFO(kSessionPathsLogTarget,
              connected_once ? "the session is connected already: no move to the relay over TCP"
                             : "the relay over TCP was gathered from the start: no ICE restart",
              {"session_id", sid});
    co_return FallbackNext::Nothing;
  }
  s.note_udp_unanswered(plan.socket_mode, now);
  if (plan.stun_address) {
    plan.unanswered_server = plan.stun_address;
    s.status_set_udp_blocked(false);
    if (probe_wanted)
      start_probe(ctx, *plan.stun_address);
  }
  st.verdict_at = std::max(st.verdict_at, now + kUdpVerdictAfterFallback);

  std::vector<protocol::IceServer> servers;
  std::vector<std::vector<TcpRelay>> started;
  for (const auto& server : ctx.request_servers) {
    std::vector<TcpRelay> relays;
    for (const auto& url : server.urls) {
      if (auto relay = tcp_relay_of_url(url))
        relays.push_back(std::move(*relay));
    }
    if (relays.empty())
      continue;
    auto bridge = s.start_bridge(relays);
    if (!bridge) {
      KLOG_WARN(kSessionPathsLogTarget, "no TURN over TCP or TLS: " + bridge.error().joined(),
                {"session_id", sid});
      continue;
    }
    protocol::IceServer replaced = server;
    replaced.urls = {bridge->url()};
    servers.push_back(std::move(replaced));
    started.push_back(std::move(relays));
    plan.bridges.push_back(std::move(*bridge));
  }
  if (servers.empty()) {
    KLOG_WARN(kSessionPathsLogTarget,
              "the server gave no relay over TCP or TLS: only a phone on this PC's LAN can connect",
              {"session_id", sid});
    co_return FallbackNext::Nothing;
  }
  plan.ice_servers = servers;
  KLOG_WARN(kSessionPathsLogTarget,
            "the server does not answer this PC over UDP: relaying over " +
                bridges_relay_text(plan.bridges) + " instead",
            {"session_id", sid});
  try {
    auto setting = peer.set_ice_servers(std::move(servers), plan.relay_only);
    co_await std::move(setting);
  } catch (const Error& e) {
    KLOG_WARN(kSessionPathsLogTarget, "could not give WebRTC the relay over TCP: " + e.joined(),
              {"session_id", sid});
    co_return FallbackNext::Nothing;
  }
  if (!answer_applied) {
    st.pending_restart = true;
    co_return FallbackNext::Nothing;
  }
  if (restarts_enabled)
    co_return FallbackNext::RelayRestart;
  tcp_relay_no_restart_warning(ctx);
  co_return FallbackNext::Nothing;
}

void tcp_relay_no_restart_warning(const TcpRelayContext& ctx) {
  KLOG_WARN(kSessionPathsLogTarget,
            "the viewer does not take ICE restarts: this session stays as it is; the next one "
            "relays over TCP from the start",
            {"session_id", ctx.session_id.to_string()});
}

asio::awaitable<std::string> tcp_relay_udp_verdict(TcpRelayContext& ctx) {
  const auto verdict = ctx.state->probe_verdict;
  auto detect = ctx.services->detect_security_software;
  struct Slot {
    std::mutex mutex;
    std::optional<hub::SecurityFindings> findings;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  runtime::start_blocking([slot, detect, verdict] {
    std::optional<hub::SecurityFindings> found;
    try {
      found = detect(verdict);
    } catch (...) {
    }
    std::lock_guard lock(slot->mutex);
    slot->findings = std::move(found);
    slot->done = true;
  });
  asio::steady_timer step(co_await asio::this_coro::executor);
  hub::SecurityFindings findings;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) {
        if (slot->findings)
          findings = std::move(*slot->findings);
        break;
      }
    }
    step.expires_after(5ms);
    boost::system::error_code ec;
    co_await step.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  auto joined = [](const std::vector<std::string>& texts) {
    return fmt::format("{}", fmt::join(texts, "; "));
  };
  KLOG_WARN(kSessionPathsLogTarget,
            fmt::format("not connected: {}, and no relay over TCP or TLS was had",
                        udp_verdict_text(findings.verdict)),
            {"session_id", ctx.session_id.to_string()},
            {"firewall_block_rules", joined(findings.firewall_rules)},
            {"security_programs", joined(findings.security_programs)});
  ctx.services->status_set_udp_verdict(std::move(findings));
  co_return std::string("pc udp blocked");
}

void tcp_relay_candidate(TcpRelayContext& ctx, std::string_view line, std::string_view url) {
  if (!relay_via_bridge(*ctx.plan, url)) {
    ctx.state->udp_answered = true;
    return;
  }
  if (auto address = candidate_address_text(line))
    ctx.plan->bridge_addresses.push_back(std::move(*address));
  KLOG_INFO(kSessionPathsLogTarget, "a relay candidate through the relay over TCP",
            {"session_id", ctx.session_id.to_string()});
}

void tcp_relay_connected(TcpRelayContext& ctx,
                         const std::optional<hub::LocalCandidate>& local,
                         platform::SteadyTime now) {
  auto& plan = *ctx.plan;
  auto& st = *ctx.state;
  if (local)
    st.tcp_relay_in_use = bridge_address(plan, *local);
  else
    st.tcp_relay_in_use = some_bridge_allocated(plan) && !plan.relay_announced;
  if (!st.tcp_relay_in_use && !plan.bridges.empty() && !plan.bridges_closed) {
    st.bridge_check_at = now + kBridgeCheckAfter;
    st.bridge_check_armed = true;
  }
}

void tcp_relay_bridge_check(TcpRelayContext& ctx, const std::optional<hub::LocalCandidate>& local) {
  auto& plan = *ctx.plan;
  auto& st = *ctx.state;
  const std::string sid = ctx.session_id.to_string();
  st.bridge_check_armed = false;
  if (!local || bridge_address(plan, *local)) {
    KLOG_INFO(kSessionPathsLogTarget, "the relay over TCP is the path in use now: kept",
              {"session_id", sid});
    st.tcp_relay_in_use = true;
    return;
  }
  if (st.tcp_relay_in_use || plan.bridges_closed)
    return;
  for (const auto& bridge : plan.bridges)
    bridge.stop();
  plan.bridges_closed = true;
  KLOG_INFO(kSessionPathsLogTarget,
            "connected without the relay over TCP: its connection to the server is closed",
            {"session_id", sid});
}

}  // namespace kestrovan::session

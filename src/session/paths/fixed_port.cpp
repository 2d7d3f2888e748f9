#include "session/paths/fixed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "base/log.h"

namespace kestrovan::session {
namespace {

FixedPortState& state() {
  static auto* s = new FixedPortState;
  return *s;
}

// Binds a UDP socket on `at` and closes it again: the port is free now. The error's text when not.
std::optional<std::string> test_bind(const SocketAddress& at) {
  runtime::SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return std::error_code(errno, std::system_category()).message();
  sockaddr_storage ss{};
  const unsigned len = at.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::error_code(errno, std::system_category()).message();
  return std::nullopt;
}

}  // namespace

FixedPortHold& FixedPortHold::operator=(FixedPortHold&& o) noexcept {
  if (this != &o) {
    if (session_id_)
      fixed_port_release(*session_id_);
    session_id_ = std::exchange(o.session_id_, {});
  }
  return *this;
}

FixedPortHold::~FixedPortHold() {
  if (session_id_)
    fixed_port_release(*session_id_);
}

void fixed_port_apply(std::optional<uint16_t> setting) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.setting == setting)
      return;
    s.setting = setting;
    s.outcome = std::monostate{};
  }
  KLOG_INFO(kFixedPortLogTarget, "fixed UDP port for direct connections: " +
                                     (setting ? std::to_string(*setting) : std::string("off")));
}

std::optional<FixedPortBinding> fixed_port_bind(uint16_t port,
                                                std::optional<IpAddress> outward,
                                                std::string_view session_id) {
  auto& s = state();
  const std::string p = std::to_string(port);
  if (!outward) {
    {
      std::lock_guard lock(s.mutex);
      s.outcome = FixedPortNoRoute{};
    }
    KLOG_WARN(kFixedPortLogTarget,
              "no address of this PC has a route out: the fixed UDP port " + p + " is not used",
              {"session", session_id});
    return std::nullopt;
  }
  const SocketAddress address{*outward, port};
  FixedPortOutcome outcome;
  {
    std::lock_guard lock(s.mutex);
    if (s.holder) {
      outcome = FixedPortHeld{};
    } else if (auto error = test_bind(address)) {
      outcome = FixedPortUnavailable{*error};
    } else {
      s.holder = std::string(session_id);
      outcome = FixedPortInUse{address};
    }
    s.outcome = outcome;
  }
  if (std::holds_alternative<FixedPortHeld>(outcome)) {
    KLOG_INFO(kFixedPortLogTarget,
              "the fixed UDP port " + p +
                  " is held by another session of this PC: this one uses random ports",
              {"session", session_id});
    return std::nullopt;
  }
  if (const auto* unavailable = std::get_if<FixedPortUnavailable>(&outcome)) {
    KLOG_WARN(kFixedPortLogTarget,
              "the fixed UDP port " + p + " cannot be bound (" + unavailable->error +
                  "): this session uses random ports",
              {"session", session_id});
    return std::nullopt;
  }
  KLOG_INFO(kFixedPortLogTarget,
            "the fixed UDP port " + p + " on " + outward->to_string() +
                ": this session's direct candidates use it",
            {"session", session_id});
  return FixedPortBinding{FixedPortHold(std::string(session_id)), address};
}

void fixed_port_release(std::string_view session_id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.holder && *s.holder == session_id)
    s.holder.reset();
}

std::optional<std::string> fixed_port_menu_text(bool korean) {
  auto [setting, outcome] = fixed_port_snapshot();
  if (!setting)
    return std::nullopt;
  std::string line =
      (korean ? "직접 연결용 고정 포트: UDP " : "Fixed port for direct connections: UDP ") +
      std::to_string(*setting);
  if (std::holds_alternative<FixedPortUnavailable>(outcome))
    line += korean ? " (사용 불가)" : " (unavailable)";
  return line;
}

std::pair<std::optional<uint16_t>, FixedPortOutcome> fixed_port_snapshot() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return {s.setting, s.outcome};
}

std::optional<std::string> fixed_port_holder() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.holder;
}

void fixed_port_reset_for_testing() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.setting.reset();
  s.holder.reset();
  s.outcome = std::monostate{};
}

}  // namespace kestrovan::session

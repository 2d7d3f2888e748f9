#include "session/paths/udp_check.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/program_file.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "platform/program_update.h"
#include "platform/services.h"
#include "rtc/stun_crypto.h"
#include "session/paths/udp_matrix.h"

namespace kestrovan::session {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// RFC 5389 section 6.
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingErrorResponse = 0x0111;
constexpr uint16_t kResponseBit = 0x0010;  // 0x0101 | 0x0010 == 0x0111

constexpr int kExitAnswered = 0;
constexpr int kExitNotAnswered = 3;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port".
std::optional<HostPort> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

// Every address of `text`, in the resolver's order; the resolver's error text on failure.
Result<std::vector<SocketAddress>, std::string> resolve_all(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts)
    return Err{std::string("not a host and port")};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &list);
  if (rc != 0)
    return Err{std::string(::gai_strerror(rc))};
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a; a = a->ai_next)
    if (auto s = SocketAddress::from_sockaddr(a->ai_addr))
      out.push_back(*s);
  ::freeaddrinfo(list);
  return out;
}

std::optional<SocketAddress> first_ipv4(const std::vector<SocketAddress>& list) {
  auto it = std::find_if(list.begin(), list.end(), [](const auto& a) { return a.ip.is_v4(); });
  if (it == list.end())
    return std::nullopt;
  return *it;
}

std::string errno_text() {
  return std::error_code(errno, std::system_category()).message();
}

Result<runtime::SocketFd, std::string> bind_udp(const SocketAddress& at) {
  runtime::SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return Err{errno_text()};
  sockaddr_storage ss{};
  const unsigned len = at.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Err{errno_text()};
  return fd;
}

// The platform clock when the services are installed (tests drive it), else the real one.
platform::SteadyTime steady_now() {
  return platform::installed() ? platform::clock().steady_now() : Clock::now();
}

bool is_private_v4(const uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

Bytes stun_binding_request(const rtc::TransactionId& id) {
  Bytes out;
  ByteWriter w(out);
  w.u16(kBindingRequest);
  w.u16(0);
  w.u32(kMagicCookie);
  for (uint8_t b : id.bytes)
    w.u8(b);
  return out;
}

bool is_stun_binding_answer(ByteSpan datagram, const rtc::TransactionId& id) {
  ByteReader r(datagram);
  auto type = r.u16();
  auto length = r.u16();
  auto cookie = r.u32();
  auto tid = r.take(id.bytes.size());
  if (datagram.size() < kBindingRequestSize || !type || !length || !cookie || !tid)
    return false;
  if ((*type | kResponseBit) != kBindingErrorResponse || *cookie != kMagicCookie)
    return false;
  return std::equal(tid->begin(), tid->end(), id.bytes.begin(),
                    [](std::byte a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

std::optional<rtc::TransactionId> new_transaction_id() {
  auto id = rtc::TransactionId::random(*rtc::openssl_crypto_provider());
  if (!id)
    return std::nullopt;
  return *id;
}

std::optional<SocketAddress> resolve_stun_ipv4(std::string_view host_port) {
  auto all = resolve_all(host_port);
  return all ? first_ipv4(*all) : std::nullopt;
}

std::optional<SocketAddress> resolve_first_ipv4(std::string_view host_port) {
  auto all = resolve_all(host_port);
  if (!all) {
    KLOG_DEBUG(kSessionPathsLogTarget,
               fmt::format("the UDP check could not resolve {}: {}", host_port, all.error()));
    return std::nullopt;
  }
  return first_ipv4(*all);
}

Result<runtime::SocketFd, std::string> try_each_resolved_address(std::string_view text) {
  auto all = resolve_all(text);
  if (!all || all->empty())
    return Err{std::string("could not resolve to any address")};
  std::string last;
  for (const auto& a : *all) {
    auto fd = bind_udp(a);
    if (fd)
      return fd;
    last = fd.error();
  }
  return Err{last};
}

Result<bool, std::string> udp_check_sockets(const SocketAddress& server, UdpCheckTiming timing) {
  // 1. The socket.
  const SocketAddress any{server.ip.is_v4() ? IpAddress() : IpAddress::v6({}), 0};
  auto fd = bind_udp(any);
  if (!fd)
    return Err{fd.error()};
  // 2. The request.
  auto id = new_transaction_id();
  if (!id)
    return Err{std::string("no random transaction id")};
  const Bytes request = stun_binding_request(*id);
  sockaddr_storage to{};
  const unsigned to_len = server.to_sockaddr(to);
  const auto deadline = Clock::now() + timing.deadline;
  std::vector<std::byte> buf(kProbeReceiveBuffer);
  // 3. Send, then listen until the step ends; again until the deadline.
  while (Clock::now() < deadline) {
    (void)::sendto(fd->get(), request.data(), request.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&to), to_len);
    const auto step_end = std::min(Clock::now() + timing.resend, deadline);
    for (;;) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::microseconds>(step_end - Clock::now()),
                   std::chrono::microseconds(1000));
      timeval tv{static_cast<time_t>(left.count() / 1'000'000),
                 static_cast<suseconds_t>(left.count() % 1'000'000)};
      if (::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return Err{errno_text()};
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd->get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        // A time-out ends the step (the request goes again); any other error, such as the
        // connection reset an ICMP port-unreachable causes, is passed over.
        if (Clock::now() >= step_end)
          break;
        continue;
      }
      auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (source && *source == server &&
          is_stun_binding_answer(ByteSpan(buf.data(), static_cast<size_t>(n)), *id))
        return true;
      if (Clock::now() >= step_end)
        break;
    }
  }
  // 4. The deadline: not answered. The socket closes with `fd`.
  return false;
}

std::optional<UdpCheckResult> udp_check_server(std::string_view stun_text, UdpCheckTiming timing) {
  auto server = resolve_first_ipv4(stun_text);
  if (!server)
    return std::nullopt;
  auto answered = udp_check_sockets(*server, timing);
  if (!answered) {
    KLOG_DEBUG(kSessionPathsLogTarget,
               fmt::format("the UDP check could not run: {}", answered.error()));
    return std::nullopt;
  }
  return UdpCheckResult{*server, *answered};
}

std::optional<UdpCheckResult> udp_check_loopback_unanswered(std::string_view stun_text,
                                                            UdpCheckTiming timing) {
  auto server = resolve_first_ipv4(stun_text);
  if (!server)
    return std::nullopt;
  // A loopback port that stays open without being read: no answer and no ICMP error can come.
  auto silent = try_each_resolved_address("127.0.0.1:0");
  if (!silent)
    return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(silent->get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::nullopt;
  auto silent_address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!silent_address)
    return std::nullopt;
  auto answered = udp_check_sockets(*silent_address, timing);
  if (!answered)
    return std::nullopt;
  return UdpCheckResult{*server, *answered};
}

std::optional<UdpCheckResult> udp_stun_check(std::string_view stun_text,
                                             std::string_view session_id,
                                             bool test_flag,
                                             SocketMode hint,
                                             UdpCheckTiming timing) {
  const auto started = steady_now();
  const auto real_start = Clock::now();
  auto result = test_flag ? udp_check_loopback_unanswered(stun_text, timing)
                          : udp_check_server(stun_text, timing);
  if (result && !result->answered)
    note_udp_unanswered(hint, started);
  if (result) {
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - real_start).count();
    KLOG_INFO(kSessionPathsLogTarget,
              "the UDP check: the server's STUN asked from a socket of its own",
              {"session_id", session_id}, {"server", address_class_name(result->server.ip)},
              {"answered", result->answered}, {"ms", ms});
  }
  return result;
}

LauncherVerdict launcher_udp_probe(const SocketAddress& server) {
  auto own = platform::program_update().own_program();
  if (!own)
    return LauncherVerdict::Unknown;
  const auto launcher = own->parent_path() / core::kLauncherFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(launcher, ec))
    return LauncherVerdict::Unknown;
  platform::SpawnRequest request;
  request.application = launcher;
  request.args = {"--udp-probe", server.to_string()};
  request.std_handles = platform::StdHandles::Null;
  request.no_window = true;
  auto child = platform::processes().spawn(request);
  if (!child)
    return LauncherVerdict::Unknown;
  auto& clock = platform::clock();
  const auto end = clock.steady_now() + kLauncherLimit;
  for (;;) {
    auto state = (*child)->wait(milliseconds(0));
    if (!state)
      break;
    if (*state) {
      if (**state == kExitAnswered)
        return LauncherVerdict::Answered;
      if (**state == kExitNotAnswered)
        return LauncherVerdict::NotAnswered;
      return LauncherVerdict::Unknown;
    }
    if (clock.steady_now() >= end)
      break;
    clock.sleep_for(kLauncherPoll);
  }
  // Over its time (or it cannot be asked): no launcher outlives the check.
  (void)(*child)->terminate(1);
  return LauncherVerdict::Unknown;
}

std::string_view address_class_name(const IpAddress& address) {
  const uint8_t* b = address.data();
  if (address.is_v4()) {
    if (address.is_unspecified())
      return "unspecified IPv4";
    if (b[0] == 127)
      return "loopback IPv4";
    if (is_private_v4(b))
      return "private IPv4";
    if (b[0] == 169 && b[1] == 254)
      return "link-local IPv4";
    if (b[0] == 100 && (b[1] & 0xC0) == 64)
      return "shared (CGNAT) IPv4";
    return "public IPv4";
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.is_unspecified())
    return "unspecified IPv6";
  if (std::all_of(b, b + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1)
    return "loopback IPv6";
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80)
    return "link-local IPv6";
  if ((b[0] & 0xFE) == 0xfc)
    return "unique-local IPv6";
  if (std::equal(kMapped, kMapped + 12, b))
    return "IPv4-mapped IPv6";
  return "global IPv6";
}

std::string candidate_summary(std::string_view line) {
  // Split as the candidate parser splits, at runs of White_Space.
  const std::vector<std::string_view> tokens = split_white_space(line);
  auto class_of = [](std::string_view token) -> std::string_view {
    auto ip = IpAddress::parse(token);
    return ip ? address_class_name(*ip) : "named";
  };
  auto after = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = std::find(tokens.begin(), tokens.end(), key);
    if (it == tokens.end() || it + 1 == tokens.end())
      return std::nullopt;
    return *(it + 1);
  };
  const std::string transport = tokens.size() >= 3 ? ascii_lower(tokens[2]) : "?";
  std::string text = fmt::format("{} {} {}", after("typ").value_or("?"), transport,
                                 tokens.size() >= 5 ? class_of(tokens[4]) : "?");
  if (auto raddr = after("raddr"))
    text += fmt::format(" (from a {} base)", class_of(*raddr));
  return text;
}

std::optional<IpAddress> outward_local_address() {
  auto text = platform::network().outward_address();
  if (!text)
    return std::nullopt;
  auto ip = IpAddress::parse(*text);
  if (!ip || ip->is_unspecified())
    return std::nullopt;
  const uint8_t* b = ip->data();
  if (ip->is_v4() && (b[0] == 0 || b[0] == 127))
    return std::nullopt;
  if (ip->is_v6() && address_class_name(*ip) == std::string_view("loopback IPv6"))
    return std::nullopt;
  return ip;
}

}  // namespace kestrovan::session

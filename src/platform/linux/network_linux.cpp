// The network family on Linux: getifaddrs for the interface addresses, a connected UDP socket for
// the outward address, IP_RECVERR / IPV6_RECVERR for ICMP reports and MSG_ERRQUEUE to drop the
// reports the kernel queued.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/network.h"

namespace kestrovan::platform {
namespace {

// The bits set in a prefix mask, contiguous or not.
uint8_t prefix_of(const sockaddr* mask) {
  if (!mask)
    return 0;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < size; ++i)
    bits += static_cast<uint8_t>(__builtin_popcount(bytes[i]));
  return bits;
}

std::optional<std::string> address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text))
      return std::nullopt;
  } else if (sa->sa_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                   sizeof text))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

int socket_family(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return AF_UNSPEC;
  return ss.ss_family;
}

Outcome<> set_recverr(int fd, int value) {
  const int family = socket_family(fd);
  if (family != AF_INET && family != AF_INET6)
    return Err<SysError>{sys_error_from_errno(family == AF_UNSPEC ? errno : EAFNOSUPPORT)};
  const bool v6 = family == AF_INET6;
  if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &value,
                   sizeof value) != 0)
    return Err<SysError>{sys_error_from_errno(errno)};
  // A dual-stack IPv6 socket also gets the ICMP reports of its IPv4 peers through IP_RECVERR.
  if (v6)
    (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &value, sizeof value);
  return Ok{};
}

class LinuxNetwork final : public Network {
 public:
  std::vector<InterfaceAddress> interface_addresses() override {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr)
        continue;
      auto text = address_text(i->ifa_addr);
      if (!text)
        continue;
      InterfaceAddress a;
      a.interface_name = i->ifa_name ? i->ifa_name : "";
      a.address = *text;
      if (i->ifa_addr->sa_family == AF_INET6)
        a.scope_id = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_scope_id;
      a.prefix_length = prefix_of(i->ifa_netmask);
      a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      a.up = (i->ifa_flags & IFF_UP) != 0;
      out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
  }

  std::optional<std::string> outward_address() override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(kOutwardProbePort);
    ::inet_pton(AF_INET, kOutwardProbeAddress, &probe.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      out = address_text(reinterpret_cast<sockaddr*>(&local));
    ::close(fd);
    return out;
  }

  Outcome<> disable_udp_icmp_reports(int socket) override { return set_recverr(socket, 0); }
  Outcome<> enable_udp_icmp_reports(int socket) override { return set_recverr(socket, 1); }

  void discard_udp_icmp_reports(int socket) override {
    // Bounded: the queue holds at most a receive buffer's worth of reports.
    char data[64];
    char control[512];
    for (int i = 0; i < 4096; ++i) {
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(socket, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return;
    }
  }
};

}  // namespace

std::unique_ptr<Network> make_linux_network() {
  return std::make_unique<LinuxNetwork>();
}

}  // namespace kestrovan::platform

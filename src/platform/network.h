// The network family: the PC's interface addresses, the local address it reaches the internet
// from, and the switch of ICMP error reports on UDP sockets (Winsock's SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET). Sockets are passed as their plain descriptors; the family never owns one.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

struct InterfaceAddress {
  std::string interface_name;
  std::string address;    // IPv4 dotted quad or IPv6 text, without a zone
  uint32_t scope_id = 0;  // the interface index of an IPv6 link-local address, else 0
  uint8_t prefix_length = 0;
  bool loopback = false;
  bool up = false;
  bool operator==(const InterfaceAddress&) const = default;
};

// The documentation address the outward address is asked towards (RFC 5737 TEST-NET-1, port 9
// "discard"): connecting a UDP socket sends nothing, it only picks the route and source address.
inline constexpr char kOutwardProbeAddress[] = "192.0.2.1";
inline constexpr uint16_t kOutwardProbePort = 9;

class Network {
 public:
  virtual ~Network() = default;
  // Every IPv4 and IPv6 address of every interface, in the system's order.
  virtual std::vector<InterfaceAddress> interface_addresses() = 0;
  // The local address of a UDP socket bound to 0.0.0.0 port 0 and connected to 192.0.2.1:9,
  // as text; none when the socket cannot be made or connected (no route).
  virtual std::optional<std::string> outward_address() = 0;
  // ICMP errors (port or host unreachable) stop reaching the socket as errors of its sends and
  // receives. Windows reports them on every UDP socket unless SIO_UDP_CONNRESET and
  // SIO_UDP_NETRESET are set to FALSE; Linux reports them to an unconnected UDP socket only with
  // IP_RECVERR / IPV6_RECVERR, so here this clears those.
  virtual Outcome<> disable_udp_icmp_reports(int socket) = 0;
  // The opposite: the socket's next send or receive fails with the error an ICMP report carries
  // (Windows' default; IP_RECVERR / IPV6_RECVERR here).
  virtual Outcome<> enable_udp_icmp_reports(int socket) = 0;
  // Drops the ICMP reports still held for the socket once one has surfaced as an error. Linux
  // queues every report on the socket's error queue, which counts against its receive buffer;
  // Windows keeps none, so there it does nothing.
  virtual void discard_udp_icmp_reports(int socket) = 0;
};

std::unique_ptr<Network> make_linux_network();

}  // namespace kestrovan::platform

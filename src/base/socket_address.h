// IP and socket addresses as the runtime's sockets and the STUN, TURN and ICE code pass them
// around: plain values with exact equality (family, address bytes, port, and for IPv6 flow information and scope), text
// forms for logs and candidate lines, and conversion to and from the sockets API at the edge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace kestrovan {

class IpAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<uint8_t, 4> bytes);
  static IpAddress v6(std::array<uint8_t, 16> bytes);
  // Parses an IPv4 dotted quad or an IPv6 literal (no brackets, no zone). Outside input is fine.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return is_v4() ? 4 : 16; }
  bool is_unspecified() const;

  // Standard text form (RFC 5952 for IPv6).
  std::string to_string() const;

  bool operator==(const IpAddress& o) const { return family_ == o.family_ && bytes_ == o.bytes_; }

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  // "192.0.2.1:3478" or "[2001:db8::1]:3478".
  std::string to_string() const;
  // The inverse of to_string(); nullopt for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);

  // Fills `out` and returns the length to pass to the sockets API.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);

  bool operator==(const SocketAddress& o) const {
    return ip == o.ip && port == o.port && flowinfo == o.flowinfo && scope_id == o.scope_id;
  }
};

}  // namespace kestrovan

template <>
struct std::hash<kestrovan::SocketAddress> {
  size_t operator()(const kestrovan::SocketAddress& a) const noexcept;
};

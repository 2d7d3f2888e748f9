#include "runtime/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "runtime/asio_runtime.h"
#include "runtime/ready_receive.h"
#include "runtime/task_runtime.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kestrovan::runtime {
namespace {

using detail::last_os_error;

// Most records one receive fills.
constexpr size_t kMaxBatch = 32;
constexpr size_t kControlSize = 128;

bool would_block(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

bool option_refused(int e) {
  return e == ENOPROTOOPT || e == EINVAL || e == EOPNOTSUPP;
}

// Sets an int option; a stack that does not know it is fine, anything else is an error.
std::error_code set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0 || option_refused(errno))
    return {};
  return last_os_error();
}

SocketAddress v4_mapped(const SocketAddress& a) {
  std::array<uint8_t, 16> b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(b.data() + 12, a.ip.data(), 4);
  return SocketAddress{IpAddress::v6(b), a.port};
}

class UdpSocket final : public AsyncUdpSocket, public ReadyReceive {
 public:
  UdpSocket(asio::ip::udp::socket io, bool v6, size_t gso)
      : io_(std::move(io)), v6_(v6), max_gso_(gso) {}

  std::string debug_text() const override {
    return fmt::format("UdpSocket {{ io: {}, max_gso_segments: {}, gro_segments: {} }}",
                       const_cast<asio::ip::udp::socket&>(io_).native_handle(), max_gso_,
                       kGroSegments);
  }

  IoResult<SocketAddress> local_addr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = const_cast<asio::ip::udp::socket&>(io_).native_handle();
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return Err{last_os_error()};
    auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    if (!a)
      return Err{std::make_error_code(std::errc::address_family_not_supported)};
    return *a;
  }

  Future<IoResult<void>> poll_send(const OutgoingDatagram& d) override {
    for (;;) {
      auto r = send_once(d);
      if (!r)
        co_return Ok{};
      if (*r == EINTR)
        continue;
      if (!would_block(*r))
        co_return Err{std::error_code(*r, std::system_category())};
      boost::system::error_code ec;
      co_await io_.async_wait(asio::socket_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return Err{detail::to_std(ec)};
    }
  }

  Future<IoResult<size_t>> poll_recv(std::span<const MutableByteSpan> buffers,
                                     std::span<ReceiveInfo> records) override {
    size_t want = std::min({buffers.size(), records.size(), kMaxBatch});
    if (want == 0)
      co_return size_t{0};
    for (;;) {
      int err = 0;
      size_t n = recv_once(buffers.first(want), records, err);
      if (err == 0) {
        if (auto done = finish_receive(records, n))
          co_return *done;
      } else if (err == EINTR) {
        continue;
      } else if (!would_block(err)) {
        co_return Err{std::error_code(err, std::system_category())};
      }
      boost::system::error_code ec;
      co_await io_.async_wait(asio::socket_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return Err{detail::to_std(ec)};
    }
  }

  IoResult<size_t> recv_ready(std::span<const MutableByteSpan> buffers,
                              std::span<ReceiveInfo> records) override {
    size_t want = std::min({buffers.size(), records.size(), kMaxBatch});
    if (want == 0)
      return size_t{0};
    for (;;) {
      int err = 0;
      size_t n = recv_once(buffers.first(want), records, err);
      if (err == EINTR)
        continue;
      if (err != 0)
        return Err{std::error_code(err, std::system_category())};
      if (auto done = finish_receive(records, n))
        return *done;
      return Err{std::make_error_code(std::errc::operation_would_block)};
    }
  }

  size_t max_gso_segments() const override { return max_gso_; }
  size_t gro_segments() const override { return kGroSegments; }

 private:
  int fd() { return io_.native_handle(); }

  // One sendmsg; errno on failure.
  std::optional<int> send_once(const OutgoingDatagram& d) {
    SocketAddress dest = d.destination;
    if (v6_ && dest.ip.is_v4())
      dest = v4_mapped(dest);
    sockaddr_storage ss{};
    socklen_t ss_len = dest.to_sockaddr(ss);
    alignas(cmsghdr) std::array<std::byte, kControlSize> control{};
    msghdr msg{};
    iovec iov{const_cast<std::byte*>(d.contents.data()), d.contents.size()};
    msg.msg_name = &ss;
    msg.msg_namelen = ss_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    auto add = [&](int level, int type, const void* data, size_t len) {
      c->cmsg_level = level;
      c->cmsg_type = type;
      c->cmsg_len = CMSG_LEN(len);
      std::memcpy(CMSG_DATA(c), data, len);
      used += CMSG_SPACE(len);
      c = CMSG_NXTHDR(&msg, c);
    };
    bool dest_v4 = ss.ss_family == AF_INET;
    if (d.ecn) {
      int tos = static_cast<int>(*d.ecn);
      if (dest_v4)
        add(IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      else
        add(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
    if (d.source) {
      if (d.source->is_v4() && dest_v4) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, d.source->data(), 4);
        add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
      } else if (d.source->is_v6()) {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, d.source->data(), 16);
        add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
      }
    }
    bool segmented = d.segment_size && *d.segment_size > 0 && *d.segment_size < d.contents.size();
    if (segmented && max_gso_ > 1) {
      uint16_t size = static_cast<uint16_t>(*d.segment_size);
      add(SOL_UDP, UDP_SEGMENT, &size, sizeof size);
    } else if (segmented) {
      // No offload: the segments go one call each.
      msg.msg_controllen = used;
      if (used == 0)
        msg.msg_control = nullptr;
      for (size_t off = 0; off < d.contents.size(); off += *d.segment_size) {
        iov.iov_base = const_cast<std::byte*>(d.contents.data() + off);
        iov.iov_len = std::min(*d.segment_size, d.contents.size() - off);
        if (::sendmsg(fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
          return errno;
      }
      return std::nullopt;
    }
    msg.msg_controllen = used;
    if (used == 0)
      msg.msg_control = nullptr;
    if (::sendmsg(fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
      return errno;
    return std::nullopt;
  }

  // One recvmmsg into the buffers; fills the first records. `err` is errno on failure.
  size_t recv_once(std::span<const MutableByteSpan> buffers,
                   std::span<ReceiveInfo> records,
                   int& err) {
    size_t n = buffers.size();
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iovs{};
    std::array<sockaddr_storage, kMaxBatch> names{};
    alignas(cmsghdr) std::array<std::array<std::byte, kControlSize>, kMaxBatch> controls{};
    for (size_t i = 0; i < n; ++i) {
      CHECK(buffers[i].size() <= std::numeric_limits<uint32_t>::max());
      iovs[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = kControlSize;
    }
    int got = ::recvmmsg(fd(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      err = errno;
      return 0;
    }
    for (int i = 0; i < got; ++i) {
      ReceiveInfo& r = records[static_cast<size_t>(i)];
      r = ReceiveInfo{};
      if (auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&names[i])))
        r.source = *a;
      r.length = msgs[i].msg_len;
      r.stride = r.length;
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c),
                      std::min<size_t>(sizeof size, c->cmsg_len - CMSG_LEN(0)));
          r.stride = static_cast<size_t>(size);
        } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
                   (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
          // IP_TOS comes as one byte, IPV6_TCLASS as an int; the low byte is first either way.
          uint8_t tos = 0;
          std::memcpy(&tos, CMSG_DATA(c), 1);
          r.ecn = ecn_from_bits(tos);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          std::array<uint8_t, 4> b{};
          std::memcpy(b.data(), &info.ipi_addr, 4);
          r.destination = IpAddress::v4(b);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          std::array<uint8_t, 16> b{};
          std::memcpy(b.data(), &info.ipi6_addr, 16);
          r.destination = IpAddress::v6(b);
        }
      }
    }
    return static_cast<size_t>(got);
  }

  asio::ip::udp::socket io_;
  bool v6_;
  size_t max_gso_;
};

}  // namespace

std::optional<size_t> finish_receive(std::span<ReceiveInfo> records, size_t filled) {
  if (filled == 0)
    return std::nullopt;
  for (size_t i = 0; i < filled && i < records.size(); ++i)
    if (records[i].stride == 0)
      records[i].stride = records[i].length == 0 ? 1 : records[i].length;
  return filled;
}

IoResult<size_t> udp_recv_ready(AsyncUdpSocket& socket,
                                std::span<const MutableByteSpan> buffers,
                                std::span<ReceiveInfo> records) {
  if (auto* ready = dynamic_cast<ReadyReceive*>(&socket))
    return ready->recv_ready(buffers, records);
  return Err{std::make_error_code(std::errc::operation_would_block)};
}

Future<IoResult<void>> AsyncUdpSocket::send_to(ByteSpan buffer, SocketAddress destination) {
  OutgoingDatagram d;
  d.destination = destination;
  d.contents = buffer;
  co_return co_await poll_send(d);
}

Future<IoResult<std::pair<size_t, SocketAddress>>> AsyncUdpSocket::recv_from(
    MutableByteSpan buffer) {
  CHECK(buffer.size() <= std::numeric_limits<uint32_t>::max());
  std::array<MutableByteSpan, 1> buffers{buffer};
  std::array<ReceiveInfo, 1> records{};
  auto r = co_await poll_recv(buffers, records);
  if (!r)
    co_return Err{r.error()};
  co_return std::make_pair(records[0].length, records[0].source);
}

IoResult<std::shared_ptr<AsyncUdpSocket>> TaskRuntime::runtime_bind_udp(SocketFd socket) {
  asio::io_context* io = detail::calling_context();
  CHECK(io != nullptr && "adopting a socket needs a task runtime on the calling thread");
  int fd = socket.get();
  // 1. Non-blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return Err{last_os_error()};  // `socket` closes the descriptor
  // 2. Registration with the reactor. The family picks Asio's protocol object.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Err{last_os_error()};
  bool v6 = ss.ss_family == AF_INET6;
  asio::ip::udp::socket sock(*io);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec)
    return Err{detail::to_std(ec)};
  socket.release();  // owned by `sock` from here; closed when it goes
  // 3. The socket layer's options.
  bool carries_v4 = !v6;
  if (v6) {
    int only = 0;
    socklen_t l = sizeof only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &l) == 0)
      carries_v4 = only == 0;
  }
  std::error_code err;
  if (carries_v4) {
    // Probe: the don't-fragment bit, without the kernel's path MTU cache cutting datagrams.
    if (!err)
      err = set_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (!err)
      err = set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (!err)
      err = set_option(fd, IPPROTO_IP, IP_RECVTOS, 1);
  }
  if (v6) {
    if (!err)
      err = set_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    if (!err)
      err = set_option(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
    if (!err)
      err = set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    if (!err)
      err = set_option(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  }
  if (!err)
    err = set_option(fd, SOL_UDP, UDP_GRO, 1);
  if (err)
    return Err{err};
  // Segmentation offload: the stack that knows UDP_SEGMENT answers its query.
  int gso = 0;
  socklen_t gso_len = sizeof gso;
  size_t max_gso =
      ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso, &gso_len) == 0 ? kMaxGsoSegments : 1;
  return std::shared_ptr<AsyncUdpSocket>(std::make_shared<UdpSocket>(std::move(sock), v6, max_gso));
}

}  // namespace kestrovan::runtime

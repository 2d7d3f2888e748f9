// The bridge's framing: datagrams to stream frames and back (RFC 6544 section 3 over RFC 8656
// messages), the local answers of a retired bridge and the quota refusal.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>
#include <random>

#include "session/paths/turn_tcp.h"

namespace kestrovan::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kStunHeader = 20;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kClassMask = 0x0110;
constexpr uint16_t kSuccessClass = 0x0100;
constexpr uint16_t kMethodAllocate = 0x003;
constexpr uint16_t kMethodRefresh = 0x004;
constexpr uint16_t kMethodCreatePermission = 0x008;
constexpr uint16_t kMethodChannelBind = 0x009;
constexpr uint16_t kAttrLifetime = 0x000D;
constexpr uint16_t kAttrErrorCode = 0x0009;
constexpr uint32_t kDefaultLifetime = 600;
constexpr char kQuotaReason[] = "Allocation Quota Reached";

uint16_t be16(ByteSpan b, size_t at) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(b[at]) << 8) |
                               std::to_integer<unsigned>(b[at + 1]));
}
uint32_t be32(ByteSpan b, size_t at) {
  return (uint32_t{be16(b, at)} << 16) | be16(b, at + 2);
}
void put16(Bytes& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// The request's header with `type` and `length`: its cookie and transaction id.
Bytes answer_header(ByteSpan request, uint16_t type, uint16_t length) {
  Bytes out;
  put16(out, type);
  put16(out, length);
  out.insert(out.end(), request.begin() + 4, request.begin() + kStunHeader);
  return out;
}

// The value of the request's LIFETIME when it is exactly 4 bytes and inside the message.
std::optional<uint32_t> request_lifetime(ByteSpan request) {
  size_t at = kStunHeader;
  while (at + 4 <= request.size()) {
    const uint16_t type = be16(request, at);
    const size_t length = be16(request, at + 2);
    if (at + 4 + length > request.size())
      return std::nullopt;
    if (type == kAttrLifetime)
      return length == 4 ? std::optional(be32(request, at + 4)) : std::nullopt;
    at += 4 + ((length + 3) & ~size_t{3});
  }
  return std::nullopt;
}

// Reads exactly `buffer.size()` bytes.
runtime::Future<Result<void, Error>> read_exact(RelayStream& stream,
                                               runtime::MutableByteSpan buffer) {
  while (!buffer.empty()) {
    auto n = co_await stream.read_some(buffer);
    if (!n)
      co_return Err{Error(n.error().message()).with_context("the connection ended")};
    if (*n == 0)
      co_return Err{Error("end of stream").with_context("the connection ended")};
    buffer = buffer.subspan(*n);
  }
  co_return Ok{};
}

runtime::Future<Result<void, Error>> upstream(RelayStream& stream,
                                             runtime::ChannelReceiver<Bytes>& queue) {
  for (;;) {
    auto datagram = co_await queue.recv();
    if (!datagram)
      co_return Ok{};
    const Bytes frame = turn_stream_frame(*datagram);
    if (auto w = co_await stream.write_all(frame); !w)
      co_return Err{Error(w.error().message())};
  }
}

runtime::Future<Result<void, Error>> downstream(RelayStream& stream,
                                               runtime::AsyncUdpSocket& socket,
                                               SocketAddress client,
                                               std::atomic<bool>& allocated) {
  Bytes frame;
  for (;;) {
    frame.resize(4);
    if (auto r = co_await read_exact(stream, frame); !r)
      co_return r;
    const auto head = turn_frame_head(frame);
    if (!head)
      co_return Err{Error("the server sent something that is not TURN")};
    frame.resize(head->on_stream);
    if (auto r = co_await read_exact(stream, runtime::MutableByteSpan(frame).subspan(4)); !r)
      co_return r;
    const ByteSpan message = ByteSpan(frame).first(head->message);
    if (is_allocate_success(message))
      allocated.store(true);
    // The runtime's send waits out a full socket buffer itself.
    if (auto sent = co_await socket.send_to(message, client); !sent)
      co_return Err{Error(sent.error().message())};
  }
}

// Runs `f` and closes the stream when it ends, so the other direction's pending read or write
// ends too.
runtime::Future<Result<void, Error>> closing(RelayStream& stream,
                                            runtime::Future<Result<void, Error>> f) {
  auto r = co_await std::move(f);
  stream.close();
  co_return r;
}

}  // namespace

Bytes turn_stream_frame(ByteSpan datagram) {
  Bytes out(datagram.begin(), datagram.end());
  const auto first = datagram.empty() ? 0u : std::to_integer<unsigned>(datagram[0]);
  if (first >= 0x40 && first <= 0x7F)
    out.resize((out.size() + 3) & ~size_t{3}, std::byte{0});
  return out;
}

std::optional<TurnFrameHead> turn_frame_head(ByteSpan first4) {
  if (first4.size() < 4)
    return std::nullopt;
  const auto top = std::to_integer<unsigned>(first4[0]) >> 6;
  const size_t length = be16(first4, 2);
  if (top == 0)
    return TurnFrameHead{kStunHeader + length, kStunHeader + length};
  if (top == 1)
    return TurnFrameHead{4 + length, (4 + length + 3) & ~size_t{3}};
  return std::nullopt;
}

bool is_allocate_success(ByteSpan message) {
  return message.size() >= kStunHeader && message[0] == std::byte{0x01} &&
         message[1] == std::byte{0x03};
}

bool is_stun_request(ByteSpan d) {
  return d.size() >= kStunHeader && std::to_integer<unsigned>(d[0]) < 0x40 &&
         be32(d, 4) == kMagicCookie && (be16(d, 0) & kClassMask) == 0;
}

std::optional<Bytes> turn_local_answer(ByteSpan request) {
  if (!is_stun_request(request))
    return std::nullopt;
  const uint16_t type = be16(request, 0);
  const uint16_t method = type & static_cast<uint16_t>(~kClassMask);
  if (method == kMethodCreatePermission || method == kMethodChannelBind)
    return answer_header(request, type | kSuccessClass, 0);
  if (method == kMethodRefresh) {
    Bytes out = answer_header(request, type | kSuccessClass, 8);
    put16(out, kAttrLifetime);
    put16(out, 4);
    put32(out, request_lifetime(request).value_or(kDefaultLifetime));
    return out;
  }
  if (method == kMethodAllocate)
    return turn_quota_refusal(request);
  return std::nullopt;
}

std::optional<Bytes> turn_quota_refusal(ByteSpan request) {
  if (!is_stun_request(request))
    return std::nullopt;
  constexpr size_t kReasonLength = sizeof kQuotaReason - 1;
  static_assert(kReasonLength == 24);
  Bytes out = answer_header(request, be16(request, 0) | kClassMask, 4 + 4 + kReasonLength);
  put16(out, kAttrErrorCode);
  put16(out, 4 + kReasonLength);
  put16(out, 0);
  out.push_back(std::byte{4});
  out.push_back(std::byte{86});
  const auto reason = as_bytes(std::string_view(kQuotaReason));
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

runtime::Future<Result<void, Error>> turn_tcp_frames(RelayStream& stream,
                                                    runtime::ChannelReceiver<Bytes> queue,
                                                    std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                                    SocketAddress client,
                                                    std::shared_ptr<std::atomic<bool>> allocated) {
  // When both directions can go on, which is served first is left to chance.
  thread_local std::minstd_rand coin{std::random_device{}()};
  auto up = closing(stream, upstream(stream, queue));
  auto down = closing(stream, downstream(stream, *socket, client, *allocated));
  // (g++ 12 mishandles co_await inside a conditional expression: plain branches.)
  if (coin() & 1) {
    auto end = co_await (std::move(up) || std::move(down));
    if (end.index() == 0)
      co_return std::get<0>(std::move(end));
    co_return std::get<1>(std::move(end));
  }
  auto end = co_await (std::move(down) || std::move(up));
  if (end.index() == 0)
    co_return std::get<0>(std::move(end));
  co_return std::get<1>(std::move(end));
}

}  // namespace kestrovan::session

#include "webrtc/media/driver_command.h"

#include <fmt/format.h>

namespace kestrovan::webrtc {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The credential is a secret: it is named, never shown.
std::string ice_server_text(const RTCIceServer& s) {
  return fmt::format("RTCIceServer {{ urls: {}, username: \"{}\", credential: {} }}",
                     quoted_list_text(s.urls), s.username,
                     s.credential.empty() ? "\"\"" : "<hidden>");
}

}  // namespace

std::string quoted_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i)
    out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

std::string_view ice_transport_policy_name(RTCIceTransportPolicy policy) {
  switch (policy) {
    case RTCIceTransportPolicy::All:
      return "All";
    case RTCIceTransportPolicy::Relay:
      return "Relay";
    case RTCIceTransportPolicy::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string rtcp_batch_text(const RtcpBatch& packets) {
  std::string out = "[";
  for (size_t i = 0; i < packets.size(); ++i)
    out += (i ? ", " : "") + rtc::rtcp_to_string(packets[i]);
  return out + "]";
}

std::string driver_command_text(const PeerConnectionDriverCommand& command) {
  return std::visit(
      Overloaded{
          [](const SenderRtp& c) {
            return fmt::format("SenderRtp({}, {})", c.sender_id.debug_text(), c.packet.to_string());
          },
          [](const SenderRtcp& c) {
            return fmt::format("SenderRtcp({}, {})", c.sender_id.debug_text(),
                               rtcp_batch_text(c.packets));
          },
          [](const ReceiverRtcp& c) {
            return fmt::format("ReceiverRtcp({}, {})", c.receiver_id.debug_text(),
                               rtcp_batch_text(c.packets));
          },
          [](const RemoteIceTcpPassiveCandidate& c) {
            return fmt::format("RemoteIceTcpPassiveCandidate(Candidate {{ {} }})",
                               ice::candidate_text(c.candidate));
          },
          [](const IncomingTcpStream& c) {
            return fmt::format("IncomingTcpStream({}, {})", c.four_tuple.debug_text(),
                               c.stream ? c.stream->debug_text() : std::string("None"));
          },
          [](const WriteNotify&) { return std::string("WriteNotify"); },
          [](const UpdateIceConfiguration& c) {
            std::string servers = "[";
            for (size_t i = 0; i < c.ice_servers.size(); ++i)
              servers += (i ? ", " : "") + ice_server_text(c.ice_servers[i]);
            servers += "]";
            return fmt::format(
                "UpdateIceConfiguration {{ ice_servers: {}, ice_transport_policy: {} }}", servers,
                ice_transport_policy_name(c.ice_transport_policy));
          },
          [](const IceGathering&) { return std::string("IceGathering"); },
          [](const Close&) { return std::string("Close"); },
      },
      command);
}

WebrtcError send_error(const PeerConnectionDriverCommand& command) {
  return WebrtcError::general("SendError(" + driver_command_text(command) + ")");
}

Future<Result<void, WebrtcError>> send_driver_command(
    ChannelSender<PeerConnectionDriverCommand> commands,
    PeerConnectionDriverCommand command) {
  // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto send = commands.send(std::move(command));
  auto sent = co_await std::move(send);
  if (!sent.ok())
    co_return Err{send_error(sent.error())};
  co_return Ok{};
}

}  // namespace kestrovan::webrtc

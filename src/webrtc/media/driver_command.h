// The commands of a peer connection's driver task: what the tracks, the operations and the ICE-TCP
// transport ask the driver to do, sent on the bounded command channel of the connection's shared
// state. Plain values, moved into the channel.
//
// Debug texts follow the shape of derived debug forms ("SenderRtp(RTCRtpSenderId(0), RtpPacket {
// ... })", "WriteNotify"); they carry no payload bytes (packets print their header fields and
// lengths) and no TURN credential.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ice/candidate.h"
#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "webrtc/core/core_types.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "webrtc/transport/tcp_transport.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

using rtc::RtcpBatch;

// An RTP packet written to a local track, for the sender it is bound to.
struct SenderRtp {
  RTCRtpSenderId sender_id;
  rtc::RtpPacket packet;
};
// RTCP written to a local track, for the sender it is bound to.
struct SenderRtcp {
  RTCRtpSenderId sender_id;
  RtcpBatch packets;
};
// RTCP feedback written to a remote track, for its receiver.
struct ReceiverRtcp {
  RTCRtpReceiverId receiver_id;
  RtcpBatch packets;
};
// A passive TCP candidate of the far side, for the ICE-TCP transport to connect to.
struct RemoteIceTcpPassiveCandidate {
  ice::Candidate candidate;
};
// IncomingTcpStream (tcp_transport.h): a TCP stream the ICE-TCP transport's connect task
// established.
// Something changed that the driver must send; carries nothing.
struct WriteNotify {};
// A new server list and policy, applied at the next IceGathering.
struct UpdateIceConfiguration {
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
};
struct IceGathering {};
struct Close {};

// In this order; the index is the variant's number.
using PeerConnectionDriverCommand = std::variant<SenderRtp,                     // 0
                                                 SenderRtcp,                    // 1
                                                 ReceiverRtcp,                  // 2
                                                 RemoteIceTcpPassiveCandidate,  // 3
                                                 IncomingTcpStream,             // 4
                                                 WriteNotify,                   // 5
                                                 UpdateIceConfiguration,        // 6
                                                 IceGathering,                  // 7
                                                 Close>;                        // 8

// "IceGathering", "SenderRtp(RTCRtpSenderId(0), RtpPacket { ssrc: 1, ... })", ...
std::string driver_command_text(const PeerConnectionDriverCommand& command);

// The error of a command the driver can no longer take (its channel closed): a general error
// whose text is "SendError(" + the command's debug text + ")".
WebrtcError send_error(const PeerConnectionDriverCommand& command);

// Sends on the command channel, waiting while it is full; send_error(command) once it is closed.
// The sender is held by the future.
Future<Result<void, WebrtcError>> send_driver_command(
    ChannelSender<PeerConnectionDriverCommand> commands,
    PeerConnectionDriverCommand command);

// "[PictureLossIndication { sender_ssrc: 1, media_ssrc: 2 }, ...]".
std::string rtcp_batch_text(const RtcpBatch& packets);
// ["a", "b"]: a list of texts in its debug form.
std::string quoted_list_text(const std::vector<std::string>& items);
// "RTCIceTransportPolicy" values by name: "Unspecified", "All", "Relay".
std::string_view ice_transport_policy_name(RTCIceTransportPolicy policy);

}  // namespace kestrovan::webrtc

// The peer connection: its builder, the 26 operations of PeerConnectionHandle and the driver task
// under each connection. The operations change the protocol core under its one lock and then wake
// the driver (a command or the write notification); they never touch a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/core/peer_connection_core.h"
#include "webrtc/event_handler.h"
#include "webrtc/media/data_channel.h"
#include "webrtc/media/local_track.h"
#include "webrtc/media/peer_connection_shared.h"
#include "webrtc/media/rtp_transceiver.h"
#include "webrtc/media/transport_views.h"

namespace kestrovan::webrtc {

// Built once; each setter replaces one member.
struct PeerConnectionBuilder {
  RTCConfiguration configuration;
  MediaSetup media;
  InterceptorChain interceptors;
  std::vector<std::string> udp_addrs;
  std::vector<std::string> tcp_addrs;
  CoreSettings settings;
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<PeerConnectionEventHandler> handler;
  uint64_t reactor_threads = 0;
  uint64_t notify_limit = kNoSendLimit;
};

PeerConnectionBuilder peer_connection_builder_new();
PeerConnectionBuilder peer_connection_builder_with_runtime(PeerConnectionBuilder b,
                                                           std::shared_ptr<AsyncRuntime> runtime);
PeerConnectionBuilder peer_connection_builder_with_configuration(PeerConnectionBuilder b,
                                                                 RTCConfiguration configuration);
PeerConnectionBuilder peer_connection_builder_with_settings(PeerConnectionBuilder b,
                                                            CoreSettings settings);
PeerConnectionBuilder peer_connection_builder_with_media(PeerConnectionBuilder b, MediaSetup media);
PeerConnectionBuilder peer_connection_builder_with_interceptors(PeerConnectionBuilder b,
                                                                InterceptorChain interceptors);
PeerConnectionBuilder peer_connection_builder_with_event_handler(
    PeerConnectionBuilder b,
    std::shared_ptr<PeerConnectionEventHandler> handler);
PeerConnectionBuilder peer_connection_builder_with_bind_addrs(PeerConnectionBuilder b,
                                                              std::vector<std::string> addrs);

class PeerConnection;
using PeerConnectionHandle = PeerConnection;

// Creates the core, the shared state and the driver task, and completes once the driver has bound
// its sockets (or with the binding's error).
Future<Result<std::shared_ptr<PeerConnectionHandle>, WebrtcError>> peer_connection_builder_build(
    PeerConnectionBuilder builder);

class PeerConnection {
 public:
  PeerConnection(std::shared_ptr<PeerConnectionShared> shared, bool on_reactor_pool);
  // On the reactor pool only: marks the connection closed and asks the driver to stop.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Closes the core, stops the driver task (it gets one short pass to say goodbye) and answers
  // the core's error, if any.
  Future<Result<void, WebrtcError>> close();  // 1
  Future<Result<RTCSessionDescription, WebrtcError>> create_offer(
      std::optional<RTCOfferOptions> options = std::nullopt);  // 2
  Future<Result<RTCSessionDescription, WebrtcError>> create_answer(
      std::optional<RTCAnswerOptions> options = std::nullopt);                                 // 3
  Future<Result<void, WebrtcError>> set_local_description(RTCSessionDescription description);  // 4
  Future<std::optional<RTCSessionDescription>> local_description();                            // 5
  Future<std::optional<RTCSessionDescription>> current_local_description();                    // 6
  Future<std::optional<RTCSessionDescription>> pending_local_description();                    // 7
  // 0 false, 1 true, 2 undetermined.
  Future<uint8_t> can_trickle_ice_candidates();                                                 // 8
  Future<Result<void, WebrtcError>> set_remote_description(RTCSessionDescription description);  // 9
  Future<std::optional<RTCSessionDescription>> remote_description();                    // 10
  Future<std::optional<RTCSessionDescription>> current_remote_description();            // 11
  Future<std::optional<RTCSessionDescription>> pending_remote_description();            // 12
  Future<Result<void, WebrtcError>> add_ice_candidate(RTCIceCandidateInit candidate);   // 13
  Future<Result<void, WebrtcError>> restart_ice();                                      // 14
  Future<RTCConfiguration> get_configuration();                                         // 15
  Future<Result<void, WebrtcError>> set_configuration(RTCConfiguration configuration);  // 16
  Future<Result<std::shared_ptr<DataChannelHandle>, WebrtcError>> create_data_channel(
      std::string label,
      std::optional<RTCDataChannelInit> init = std::nullopt);                     // 17
  Future<std::vector<std::shared_ptr<RtpSenderHandle>>> get_senders();            // 18
  Future<std::vector<std::shared_ptr<RtpReceiverHandle>>> get_receivers();        // 19
  Future<std::vector<std::shared_ptr<RtpTransceiverHandle>>> get_transceivers();  // 20
  Future<Result<std::shared_ptr<RtpSenderHandle>, WebrtcError>> add_track(
      std::shared_ptr<LocalTrack> track);                                                   // 21
  Future<Result<void, WebrtcError>> remove_track(std::shared_ptr<RtpSenderHandle> sender);  // 22
  Future<Result<std::shared_ptr<RtpTransceiverHandle>, WebrtcError>> add_transceiver_from_track(
      std::shared_ptr<LocalTrack> track,
      std::optional<RTCRtpTransceiverInit> init = std::nullopt);  // 23
  Future<Result<std::shared_ptr<RtpTransceiverHandle>, WebrtcError>> add_transceiver_from_kind(
      rtc::MediaKind kind,
      std::optional<RTCRtpTransceiverInit> init = std::nullopt);                  // 24
  Future<RTCStatsReport> get_stats(SteadyTime now, StatsSelector selector = {});  // 25
  Future<std::optional<std::shared_ptr<SctpTransportView>>> sctp();               // 26

  const std::shared_ptr<PeerConnectionShared>& shared() const { return shared_; }
  bool on_reactor_pool() const { return on_reactor_pool_; }
  // Fills the driver-task slot (the build, right after the spawn).
  Future<void> set_driver_task(TaskHandle task);
  // Whether the driver task has ended; for tests and the owner's checks.
  Future<bool> driver_finished();

 private:
  // The transceivers-map entry for `index` (made when missing); "RTPTransceiver not existed" when
  // the core has no such transceiver.
  Future<Result<std::shared_ptr<RtpTransceiverHandle>, WebrtcError>> transceiver_entry(
      size_t index);
  Future<void> transceiver_set_sender(std::shared_ptr<RtpTransceiverHandle> transceiver,
                                      std::shared_ptr<RtpSenderHandle> sender);
  Future<Result<void, WebrtcError>> send_command(PeerConnectionDriverCommand command);

  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<AsyncMutex<std::optional<TaskHandle>>> driver_task_;
  bool on_reactor_pool_;
};

// The ICE credentials of a description (session level first, then the first active media section
// that has them, then the first inactive one); none when the SDP does not parse or lacks either.
std::optional<std::pair<std::string, std::string>> description_ice_credentials(
    const RTCSessionDescription& description);

}  // namespace kestrovan::webrtc

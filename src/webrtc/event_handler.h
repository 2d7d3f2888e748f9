// PeerConnectionEventHandler: how a peer connection tells its owner what happened. The driver task
// calls it, one event at a time in the core's order, and awaits each call before the next; so a
// method that takes long holds up the whole connection (hand longer work to a task of your own).
// Every method has a default that takes the event and does nothing.
#pragma once

#include <memory>

#include "webrtc/core/core_types.h"
#include "runtime/wait_queue.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

class DataChannelHandle;
class RemoteTrack;

class PeerConnectionEventHandler {
 public:
  virtual ~PeerConnectionEventHandler() = default;

  virtual Future<void> on_negotiation_needed() { co_return; }         // 1
  virtual Future<void> on_ice_candidate(RTCIceCandidate candidate) {  // 2
    (void)candidate;
    co_return;
  }
  virtual Future<void> on_ice_candidate_error(RTCPeerConnectionIceErrorEvent event) {  // 3
    (void)event;
    co_return;
  }
  virtual Future<void> on_signaling_state_change(RTCSignalingState state) {  // 4
    (void)state;
    co_return;
  }
  virtual Future<void> on_ice_connection_state_change(RTCIceConnectionState state) {  // 5
    (void)state;
    co_return;
  }
  virtual Future<void> on_ice_gathering_state_change(RTCIceGatheringState state) {  // 6
    (void)state;
    co_return;
  }
  virtual Future<void> on_connection_state_change(RTCPeerConnectionState state) {  // 7
    (void)state;
    co_return;
  }
  // A channel the far side opened; its open event is the first item of the handle's queue.
  virtual Future<void> on_data_channel(std::shared_ptr<DataChannelHandle> channel) {  // 8
    (void)channel;
    co_return;
  }
  // A new remote track; its OnOpen is already in the track's queue.
  virtual Future<void> on_track(std::shared_ptr<RemoteTrack> track) {  // 9
    (void)track;
    co_return;
  }
};

}  // namespace kestrovan::webrtc

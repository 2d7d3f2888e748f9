// Data channels. The core owns a channel (its parameters, state and send buffer); the application
// holds a DataChannelHandle that names the channel by its core identifier, reaches the core
// through the shared state's core lock, and owns the receiving end of the channel's delivery
// queue, into which the driver puts every message and event the core reports for the channel.
//
// The driver's side of delivery never waits: an item that finds the queue full is held in the
// driver's PendingDeliveries, in order, and moved on when a reader makes room (the reader's recv
// wakes the driver through delivery_room_event). Held items are bounded: once a channel holds
// kMaxHeldPerChannel, PendingDeliveries::holding_back() tells the driver to leave the core's
// data-channel output alone, so further messages stay in the SCTP association (whose window then
// slows the far side) instead of being dropped or growing the driver without limit.
//
// Handles are shared by reference count; any task may call any operation. Futures refer to the
// handle, which the caller keeps alive until they complete.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "webrtc/media/core_calls.h"
#include "webrtc/media/media_events.h"
#include "webrtc/media/peer_connection_shared.h"

namespace kestrovan::webrtc {

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // "data channel closed" below: the core has no channel with this id.
  virtual Future<Result<std::string, WebrtcError>> label() = 0;                             // 1
  virtual Future<Result<bool, WebrtcError>> ordered() = 0;                                  // 2
  virtual Future<Result<std::optional<uint16_t>, WebrtcError>> max_packet_life_time() = 0;  // 3
  virtual Future<Result<std::optional<uint16_t>, WebrtcError>> max_retransmits() = 0;       // 4
  virtual Future<Result<std::string, WebrtcError>> protocol() = 0;                          // 5
  virtual Future<Result<bool, WebrtcError>> negotiated() = 0;                               // 6
  virtual uint64_t id() const = 0;                                                          // 7
  virtual Future<Result<RTCDataChannelState, WebrtcError>> ready_state() = 0;               // 8
  virtual Future<Result<uint32_t, WebrtcError>> buffered_amount_high_threshold() = 0;       // 9
  virtual Future<Result<void, WebrtcError>> set_buffered_amount_high_threshold(
      uint32_t v) = 0;                                                                // 10
  virtual Future<Result<uint32_t, WebrtcError>> buffered_amount_low_threshold() = 0;  // 11
  virtual Future<Result<void, WebrtcError>> set_buffered_amount_low_threshold(
      uint32_t v) = 0;                                                  // 12
  virtual Future<Result<uint64_t, WebrtcError>> buffered_amount() = 0;  // 13
  // Waits until the channel is under the connection's send limit, then sends. Errors: "data
  // channel closed", "data channel is not open yet" (connecting), the core's own.
  virtual Future<Result<void, WebrtcError>> send(Bytes data) = 0;                  // 14
  virtual Future<Result<void, WebrtcError>> send_text(std::string_view text) = 0;  // 15
  // Completes once the buffered amount is below the send limit (at once without a limit).
  virtual Future<Result<void, WebrtcError>> wait_writable() = 0;  // 16
  // As send, without waiting: "data channel send buffer full" when something is buffered and the
  // message would take it past the limit; any message is taken while nothing is buffered.
  virtual Future<Result<void, WebrtcError>> send_nowait(Bytes data) = 0;                  // 17
  virtual Future<Result<void, WebrtcError>> send_text_nowait(std::string_view text) = 0;  // 18
  // The next delivered item (message or channel event); none once the queue is closed and
  // drained. One recv at a time; the others wait their turn.
  virtual Future<std::optional<DataChannelEvent>> recv() = 0;  // 19
  // Closes the channel (a closed one is left as it is); the close event (code 5) arrives
  // through the queue when the core reports it.
  virtual Future<Result<void, WebrtcError>> close() = 0;  // 20
};

class DataChannelHandle final : public DataChannel {
 public:
  DataChannelHandle(std::shared_ptr<PeerConnectionShared> shared,
                    ChannelReceiver<DataChannelEvent> receiver,
                    uint64_t id);
  // The release step: removes the channel's data_channels entry when that lock is free at this
  // moment (else the driver finds the queue closed, its receiving end gone with the handle).
  ~DataChannelHandle() override;
  DataChannelHandle(const DataChannelHandle&) = delete;
  DataChannelHandle& operator=(const DataChannelHandle&) = delete;

  Future<Result<std::string, WebrtcError>> label() override;
  Future<Result<bool, WebrtcError>> ordered() override;
  Future<Result<std::optional<uint16_t>, WebrtcError>> max_packet_life_time() override;
  Future<Result<std::optional<uint16_t>, WebrtcError>> max_retransmits() override;
  Future<Result<std::string, WebrtcError>> protocol() override;
  Future<Result<bool, WebrtcError>> negotiated() override;
  uint64_t id() const override { return id_; }
  Future<Result<RTCDataChannelState, WebrtcError>> ready_state() override;
  Future<Result<uint32_t, WebrtcError>> buffered_amount_high_threshold() override;
  Future<Result<void, WebrtcError>> set_buffered_amount_high_threshold(uint32_t v) override;
  Future<Result<uint32_t, WebrtcError>> buffered_amount_low_threshold() override;
  Future<Result<void, WebrtcError>> set_buffered_amount_low_threshold(uint32_t v) override;
  Future<Result<uint64_t, WebrtcError>> buffered_amount() override;
  Future<Result<void, WebrtcError>> send(Bytes data) override;
  Future<Result<void, WebrtcError>> send_text(std::string_view text) override;
  Future<Result<void, WebrtcError>> wait_writable() override;
  Future<Result<void, WebrtcError>> send_nowait(Bytes data) override;
  Future<Result<void, WebrtcError>> send_text_nowait(std::string_view text) override;
  Future<std::optional<DataChannelEvent>> recv() override;
  Future<Result<void, WebrtcError>> close() override;

 private:
  template <class F>
  auto getter(F f);
  Future<Result<void, WebrtcError>> set_threshold(bool high, uint32_t value);
  Future<Result<void, WebrtcError>> send_waiting(RTCDataChannelMessage message);
  Future<Result<void, WebrtcError>> send_now(RTCDataChannelMessage message);
  // The core step of a send (refused past `limit` when one is given), then the write notification.
  Future<Result<void, WebrtcError>> send_through_core(RTCDataChannelMessage message,
                                                      std::optional<uint64_t> limit);

  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<AsyncMutex<ChannelReceiver<DataChannelEvent>>> receiver_;
  uint64_t id_;
};

// A handle for the channel `id` over the receiving end of its delivery queue.
std::shared_ptr<DataChannelHandle> data_channel_handle_new(
    std::shared_ptr<PeerConnectionShared> shared,
    ChannelReceiver<DataChannelEvent> receiver,
    uint64_t id);

using DataChannelSenders = std::unordered_map<uint64_t, ChannelSender<DataChannelEvent>>;

// With data_channels locked: inserts the sender unless one for `id` is there with its queue still
// open (then the given sender is dropped and the answer is false); a closed one is replaced.
bool data_channel_sender_insert(DataChannelSenders& senders,
                                uint64_t id,
                                ChannelSender<DataChannelEvent> sender);

// Whether a send of `length` bytes fits the limit with `buffered` bytes waiting: anything fits
// while nothing is buffered; otherwise buffered + length (saturating) must not pass the limit.
bool data_channel_send_fits(uint64_t buffered, size_t length, uint64_t limit);

// The items the driver holds for channels whose queue was full, each channel's in arrival order.
class PendingDeliveries {
 public:
  // Past this many held items a channel is held back at the core (see the file comment).
  static constexpr size_t kMaxHeldPerChannel = 256;

  bool empty() const { return held_.empty(); }
  bool holds(uint64_t id) const { return held_.count(id) != 0; }
  size_t held(uint64_t id) const;
  // Some channel holds kMaxHeldPerChannel items: take nothing more from the core's data-channel
  // output until it has room again. The output is one queue for every channel of the connection,
  // so the whole output waits: its next message may be for the full channel. Events that reach
  // the driver by the core's event path (open, close, thresholds) are still held past the bound:
  // they follow the channel's state and our own sends, never the far side's message rate.
  bool holding_back() const { return full_channels_ != 0; }
  void append(uint64_t id, DataChannelEvent event);

  // The driver's retry: moves each channel's held items into its queue while they fit; a channel
  // whose queue is closed, or that data_channels no longer names, loses its held items. Sets the
  // shared deliveries_pending flag and answers whether anything is still held.
  Future<bool> retry(PeerConnectionShared& shared);

 private:
  void count_full(size_t before, size_t after);

  std::unordered_map<uint64_t, std::deque<DataChannelEvent>> held_;
  size_t full_channels_ = 0;
};

// The driver's delivery of one item for channel `id`: behind what is held for it already, else
// into its queue without waiting; a full queue holds it (and sets deliveries_pending). Logged,
// target webrtc::peer_connection::driver: no queue for the id, error "Failed to get
// data_channel: {id} for event"; a closed queue, debug "data channel {id} has no live receiver".
// `shared` and `pending` outlive the returned future.
Future<void> driver_data_channel_events(PeerConnectionShared& shared,
                                        PendingDeliveries& pending,
                                        uint64_t id,
                                        DataChannelEvent event);

}  // namespace kestrovan::webrtc

// The link estimate between the peer connection and the session: the congestion controller's
// bitrate estimate, published by EstimateTap into a watched cell that the session loop reads
// after each wake-up to steer the encoder.
//
// The cell is shared (reference-counted) between the chain's EstimateTap, which writes it on the
// connection's driver sequence, and the session, which watches it; any thread may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::session {

inline constexpr uint32_t kStartBitrate = 1'000'000;  // bit/s

class LinkEstimateCell : public std::enable_shared_from_this<LinkEstimateCell> {
 public:
  struct Reading {
    uint32_t bitrate = 0;  // bit/s
    uint64_t version = 0;  // changes with every publication
  };

  // While a Watch lives, publications are made and reach its wake-up.
  class Watch {
   public:
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    Reading read() const { return cell_->read(); }

   private:
    friend class LinkEstimateCell;
    Watch(std::shared_ptr<LinkEstimateCell> cell, uint64_t id) : cell_(std::move(cell)), id_(id) {}
    std::shared_ptr<LinkEstimateCell> cell_;
    uint64_t id_ = 0;
  };

  static std::shared_ptr<LinkEstimateCell> make(uint32_t initial = kStartBitrate);

  Reading read() const;
  bool watched() const;
  // Starts watching; `on_change` (may be empty) runs after each publication, outside the cell's
  // lock, on the publishing thread: it should only wake the watcher (notify a task, a condition).
  Watch watch(std::function<void()> on_change = {});
  // Stores the value, advances the version and wakes every watcher.
  void publish(uint32_t bitrate);

 private:
  explicit LinkEstimateCell(uint32_t initial) : value_(initial) {}
  void unwatch(uint64_t id);

  mutable std::mutex mutex_;
  uint32_t value_;                                     // guarded by mutex_
  uint64_t version_ = 0;                               // guarded by mutex_
  uint64_t next_watch_ = 1;                            // guarded by mutex_
  std::map<uint64_t, std::function<void()>> watches_;  // guarded by mutex_
};

// Publishes the congestion controller's estimate (MessageAttributes::bitrate_estimate of read-side
// messages) into the cell while somebody watches it: a finite estimate above 0, clamped to
// 4,294,967,295 and cut to whole bit/s. Every message passes unchanged. No timers.
class EstimateTap final : public webrtc::QueueingInterceptor {
 public:
  explicit EstimateTap(std::shared_ptr<LinkEstimateCell> cell) : cell_(std::move(cell)) {}
  std::string_view name() const override { return "estimate tap"; }
  void handle_read(webrtc::ChainMessage message) override;

 private:
  std::shared_ptr<LinkEstimateCell> cell_;
};

}  // namespace kestrovan::session

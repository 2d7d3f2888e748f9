#include "session/media/bandwidth.h"

#include <cmath>
#include <vector>

#include "base/check.h"

namespace kestrovan::session {

std::shared_ptr<LinkEstimateCell> LinkEstimateCell::make(uint32_t initial) {
  return std::shared_ptr<LinkEstimateCell>(new LinkEstimateCell(initial));
}

LinkEstimateCell::Reading LinkEstimateCell::read() const {
  std::lock_guard lock(mutex_);
  return {value_, version_};
}

bool LinkEstimateCell::watched() const {
  std::lock_guard lock(mutex_);
  return !watches_.empty();
}

LinkEstimateCell::Watch LinkEstimateCell::watch(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_watch_++;
  watches_.emplace(id, std::move(on_change));
  return Watch(shared_from_this(), id);
}

void LinkEstimateCell::publish(uint32_t bitrate) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    value_ = bitrate;
    ++version_;
    for (const auto& [id, f] : watches_) {
      if (f)
        wake.push_back(f);
    }
  }
  for (const auto& f : wake)
    f();
}

void LinkEstimateCell::unwatch(uint64_t id) {
  std::lock_guard lock(mutex_);
  watches_.erase(id);
}

LinkEstimateCell::Watch::Watch(Watch&& other) noexcept
    : cell_(std::move(other.cell_)), id_(other.id_) {}

LinkEstimateCell::Watch& LinkEstimateCell::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (cell_)
      cell_->unwatch(id_);
    cell_ = std::move(other.cell_);
    id_ = other.id_;
  }
  return *this;
}

LinkEstimateCell::Watch::~Watch() {
  if (cell_)
    cell_->unwatch(id_);
}

void EstimateTap::handle_read(webrtc::ChainMessage message) {
  const auto estimate = message.attributes.bitrate_estimate;
  if (estimate && std::isfinite(*estimate) && *estimate > 0 && cell_->watched()) {
    constexpr double kMax = 4'294'967'295.0;
    cell_->publish(static_cast<uint32_t>(std::min(*estimate, kMax)));
  }
  queue_read(std::move(message));
}

}  // namespace kestrovan::session

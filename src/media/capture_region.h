// The screen rectangle that the app's pictures show, shared between the capture sources and the
// window scene (which write it), the capture-encode thread (which hands it on) and the input side
// (which maps the viewer's points with it). None while no area is known. The mutex is held only
// for a single read or write.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/rect.h"

namespace kestrovan::media {

class CaptureRegion {
 public:
  CaptureRegion() : state_(std::make_shared<State>()) {}

  std::optional<platform::Rect> get() const {
    std::lock_guard lock(state_->mutex);
    return state_->rect;
  }
  void set(std::optional<platform::Rect> rect) const {
    std::lock_guard lock(state_->mutex);
    state_->rect = rect;
  }
  void clear() const { set(std::nullopt); }
  // Whether both handles name the same region.
  bool same_as(const CaptureRegion& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mutex;
    std::optional<platform::Rect> rect;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrovan::media

// CaptureRegion: the screen rectangle that the app's pictures show, shared by the capture side
// (which writes it) and the input side (which maps the viewer's points into it). Copies share one
// rectangle; none while no area is known. The mutex is held for a single read or write only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/rect.h"

namespace kestrovan::media {

class CaptureRegion {
 public:
  CaptureRegion() : shared_(std::make_shared<Shared>()) {}

  std::optional<platform::Rect> get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->rect;
  }
  void set(std::optional<platform::Rect> rect) {
    std::lock_guard lock(shared_->mutex);
    shared_->rect = rect;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<platform::Rect> rect;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrovan::media

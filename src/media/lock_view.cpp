#include "media/lock_view.h"

#include "base/log.h"
#include "platform/services.h"

namespace kestrovan::media {

void LockView::set_connection(std::unique_ptr<LockScreenFrames> frames) const {
  std::unique_ptr<LockScreenFrames> old;
  {
    std::lock_guard lock(*connection_mutex);
    old = std::move(*connection);
    *connection = std::move(frames);
    input.generation->fetch_add(1, std::memory_order_acq_rel);
  }
  // `old` is closed here, outside the lock.
}

Result<LockViewOutcome, Error> next_lock_view_frame(const LockView& view,
                                                    std::chrono::milliseconds wait) {
  std::unique_ptr<LockScreenFrames> closing;
  std::unique_lock lock(*view.connection_mutex);
  LockScreenFrames* frames = view.connection->get();
  if (!frames) {
    lock.unlock();
    if (!view.locked())
      return LockViewOutcome{LockViewOutcome::Kind::NotLocked, {}};
    platform::clock().sleep_for(wait);
    return LockViewOutcome{LockViewOutcome::Kind::NoPicture, {}};
  }
  LockScreenRead read = frames->read_frame(wait);
  switch (read.kind) {
    case LockScreenRead::Kind::Frame:
      return LockViewOutcome{LockViewOutcome::Kind::Picture, std::move(read.frame)};
    case LockScreenRead::Kind::Nothing:
      return LockViewOutcome{LockViewOutcome::Kind::NoPicture, {}};
    case LockScreenRead::Kind::Ended:
      closing = std::move(*view.connection);
      view.input.generation->fetch_add(1, std::memory_order_acq_rel);
      view.set_locked(false);
      return LockViewOutcome{LockViewOutcome::Kind::LockOver, {}};
    case LockScreenRead::Kind::Failed:
      // The state first: whoever reads the warning finds the helper already marked stopped.
      closing = std::move(*view.connection);
      view.input.generation->fetch_add(1, std::memory_order_acq_rel);
      view.helper_stopped->store(true, std::memory_order_release);
      KLOG_WARN(kLockViewLogTarget,
                fmt::format("the lock screen's helper stopped: {}",
                            read.error ? read.error->joined() : std::string("no reason given")));
      return LockViewOutcome{LockViewOutcome::Kind::NoPicture, {}};
    case LockScreenRead::Kind::Broken:
      break;
  }
  return Err{read.error.value_or(Error("the lock view cannot be read"))};
}

}  // namespace kestrovan::media

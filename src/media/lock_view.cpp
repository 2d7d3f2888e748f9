#include "media/lock_view.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

// Discards the sender under the input lock; the reader lock must not be held.
void discard_sender(const LockView& view) {
  std::optional<lock::LockInputSender> closing;
  std::lock_guard lock(*view.input.pipe_mutex);
  closing = std::move(*view.input.sender);
  view.input.sender->reset();
}

void bump_generation(const LockView& view) {
  view.input.generation->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

LockView lock_view_new() {
  return LockView();
}

void lock_view_set(const LockView& view, lock::LockViewClient client) {
  bump_generation(view);
  {
    std::lock_guard lock(*view.connection_mutex);
    lock::close_lock_view_handle(*view.reader);
    view.reader->emplace(std::move(client.reader));
  }
  {
    std::lock_guard lock(*view.input.pipe_mutex);
    view.input.sender->reset();
    view.input.sender->emplace(std::move(client.sender));
  }
  view.helper_stopped->store(false, std::memory_order_release);
  view.input.locked->store(true, std::memory_order_release);
}

void lock_view_take(const LockView& view) {
  bump_generation(view);
  {
    std::lock_guard lock(*view.connection_mutex);
    lock::close_lock_view_handle(*view.reader);
  }
  discard_sender(view);
  view.helper_stopped->store(false, std::memory_order_release);
  view.input.locked->store(false, std::memory_order_release);
}

uint64_t lock_view_generation(const LockView& view) {
  return view.input.generation->load(std::memory_order_acquire);
}

bool lock_view_active(const LockView& view) {
  return view.input.locked->load(std::memory_order_acquire);
}

bool lock_view_stopped(const LockView& view) {
  return view.helper_stopped->load(std::memory_order_acquire);
}

Result<LockViewOutcome, Error> next_lock_view_frame(const LockView& view,
                                                    std::chrono::milliseconds wait) {
  std::unique_lock lock(*view.connection_mutex);
  if (!*view.reader) {
    lock.unlock();
    if (!view.locked())
      return LockViewOutcome{LockViewOutcome::Kind::NotLocked, {}};
    platform::clock().sleep_for(wait);
    return LockViewOutcome{LockViewOutcome::Kind::NoPicture, {}};
  }
  auto read = lock::read_lock_frames(**view.reader, wait);
  if (read && read->kind == lock::LockFrameRead::Kind::Frame) {
    lock.unlock();
    CapturedFrame picture{.pixels = std::move(read->frame.pixels),
                          .width = read->frame.width,
                          .height = read->frame.height,
                          .rotation = static_cast<uint8_t>(read->frame.rotation)};
    return LockViewOutcome{LockViewOutcome::Kind::Picture, std::move(picture)};
  }
  if (read && read->kind == lock::LockFrameRead::Kind::NoNewFrame)
    return LockViewOutcome{LockViewOutcome::Kind::NoPicture, {}};
  bump_generation(view);
  lock::close_lock_view_handle(*view.reader);
  lock.unlock();
  discard_sender(view);
  if (read) {  // the lock ended
    view.input.locked->store(false, std::memory_order_release);
    return LockViewOutcome{LockViewOutcome::Kind::LockOver, {}};
  }
  // The state first: whoever reads the warning finds the helper already marked stopped.
  view.helper_stopped->store(true, std::memory_order_release);
  KLOG_WARN(kLockViewLogTarget,
            fmt::format("the lock screen's helper stopped: {}", read.error().joined()));
  return LockViewOutcome{LockViewOutcome::Kind::NoPicture, {}};
}

}  // namespace kestrovan::media

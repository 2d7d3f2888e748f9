#include "media/session_activity.h"

#include <condition_variable>
#include <mutex>

namespace kestrovan::media {
namespace {

struct ActivityCount {
  std::mutex mutex;
  std::condition_variable_any idle;
  size_t sessions = 0;  // guarded by mutex
};

ActivityCount& activity_count() {
  static ActivityCount count;
  return count;
}

void count_session(bool add) {
  auto& a = activity_count();
  std::lock_guard lock(a.mutex);
  if (add) {
    ++a.sessions;
  } else if (--a.sessions == 0) {
    a.idle.notify_all();
  }
}

}  // namespace

SessionActivityMark::SessionActivityMark() : counted_(true) {
  count_session(true);
}

SessionActivityMark::SessionActivityMark(const SessionActivityMark& other)
    : counted_(other.counted_) {
  if (counted_)
    count_session(true);
}

SessionActivityMark::SessionActivityMark(SessionActivityMark&& other) noexcept
    : counted_(other.counted_) {
  other.counted_ = false;
}

SessionActivityMark& SessionActivityMark::operator=(const SessionActivityMark& other) {
  if (this != &other && counted_ != other.counted_) {
    counted_ = other.counted_;
    count_session(counted_);
  }
  return *this;
}

SessionActivityMark& SessionActivityMark::operator=(SessionActivityMark&& other) noexcept {
  if (this != &other) {
    if (counted_)
      count_session(false);
    counted_ = other.counted_;
    other.counted_ = false;
  }
  return *this;
}

SessionActivityMark::~SessionActivityMark() {
  if (counted_)
    count_session(false);
}

size_t active_session_count() {
  auto& a = activity_count();
  std::lock_guard lock(a.mutex);
  return a.sessions;
}

std::chrono::steady_clock::duration wait_while_sessions_active(std::stop_token stop) {
  auto& a = activity_count();
  std::unique_lock lock(a.mutex);
  if (a.sessions == 0)
    return {};
  const auto from = std::chrono::steady_clock::now();
  a.idle.wait(lock, stop, [&] { return a.sessions == 0; });
  return std::chrono::steady_clock::now() - from;
}

}  // namespace kestrovan::media

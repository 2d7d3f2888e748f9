// Sessions starting or streaming in this process, counted so that background work that competes
// with them for the processors (the codec measurement) steps aside while any runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

namespace kestrovan::media {

// Counts one session while it lives. A copy counts once more; a moved-from mark counts no more.
class SessionActivityMark {
 public:
  SessionActivityMark();
  SessionActivityMark(const SessionActivityMark& other);
  SessionActivityMark(SessionActivityMark&& other) noexcept;
  SessionActivityMark& operator=(const SessionActivityMark& other);
  SessionActivityMark& operator=(SessionActivityMark&& other) noexcept;
  ~SessionActivityMark();

 private:
  bool counted_ = false;
};

// The sessions counted now.
size_t active_session_count();

// Blocks while any session is counted, or until `stop` is requested; how long it blocked (zero
// when none was).
std::chrono::steady_clock::duration wait_while_sessions_active(std::stop_token stop = {});

}  // namespace kestrovan::media

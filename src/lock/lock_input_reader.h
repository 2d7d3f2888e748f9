// The lock helper's secure input: a thread reads the viewer's input from the input pipe, checks
// before every event (and again before every record) that the PC is still locked on the Winlogon
// desktop without a UAC prompt, and injects the event's records there. Any malformed message,
// failed guard or refused injection ends the reader and with it the helper (exit code 0); only
// the lock cover in front and a capture not yet published make it drop single events.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "lock/lock_error.h"
#include "platform/input.h"
#include "platform/pipes.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::lock {

inline constexpr std::string_view kInvalidInputPoint = "invalid input point";
inline constexpr std::string_view kInvalidInputGeometry = "invalid input geometry";
inline constexpr std::string_view kWheelExceedsLimit = "wheel input exceeds limit";
inline constexpr std::string_view kInvalidScanCode = "invalid scan code";
inline constexpr std::string_view kInputExceedsLimit = "input exceeds limit";
inline constexpr std::string_view kSecureInputNotAccepted = "secure input was not accepted";

inline constexpr int32_t kMaxWheelDelta = 12000;
inline constexpr size_t kMaxSecureTextBytes = 4096;
// The size of one INPUT record as SendInput is told it.
inline constexpr uint32_t kInputRecordSize = 40;

// The screen metrics a point is mapped with: the primary display's size and the virtual screen.
struct ScreenMetrics {
  int32_t cx = 0, cy = 0;  // SM_CXSCREEN, SM_CYSCREEN
  int32_t vx = 0, vy = 0;  // SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN
  int32_t vw = 0, vh = 0;  // SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN
};

// Where the records of an event go: the secure desktop through send_secure_input, or a recorder.
class SecureInputTarget {
 public:
  virtual ~SecureInputTarget() = default;
  virtual ScreenMetrics screen_metrics() = 0;
  virtual LockResult<void> send(const platform::InputRecord& record) = 0;
};

// The secure desktop of the session: the system's metrics, send_secure_input for each record.
class SystemSecureInput final : public SecureInputTarget {
 public:
  explicit SystemSecureInput(uint32_t session) : session_(session) {}
  ScreenMetrics screen_metrics() override;
  LockResult<void> send(const platform::InputRecord& record) override;

 private:
  uint32_t session_;
};

// The point on the primary display in the absolute 0..65535 coordinates of the virtual desktop:
// "invalid input point" unless x and y are finite and in [0, 1], "invalid input geometry" for
// metrics that cannot carry a point.
LockResult<std::pair<int32_t, int32_t>> secure_point_coordinates(const ScreenMetrics& metrics,
                                                                 float x,
                                                                 float y);
// Maps the point and sends the absolute move (flags 0xC001).
LockResult<void> map_secure_point(SecureInputTarget& target, float x, float y);
// The event's limits, then its records one by one, stopping at the first failure.
LockResult<void> secure_input_to_events(SecureInputTarget& target,
                                        const protocol::ViewerInput& input);
LockResult<void> secure_input_to_events(uint32_t session, const protocol::ViewerInput& input);
// The guards (lock state, UAC prompt, Winlogon the input desktop), then SendInput of one record.
LockResult<void> send_secure_input(uint32_t session, const platform::InputRecord& record);

// The reader's loop on the input pipe, from its first read to its end, injecting through
// `target`; the calling thread must be attached to Winlogon. Returns when the reader ends.
void run_lock_input_reader(uint32_t session,
                           int input_pipe,
                           const std::atomic<bool>& secure_input_enabled,
                           SecureInputTarget& target);
// The thread body: attaches the thread to Winlogon for input, runs the loop, closes the pipe
// and the desktop, and ends the helper process with exit code 0 on every end.
[[noreturn]] void lock_input_reader(uint32_t session,
                                    platform::OwnedHandle input_pipe,
                                    const std::atomic<bool>& secure_input_enabled);

}  // namespace kestrovan::lock

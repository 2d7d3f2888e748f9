// The duplication of one simulated monitor. Each frame is the one composer's picture of the
// monitor at the machine's time, laid out in the output's own unturned orientation, so that a
// reader turning it by the output's rotation sees the desktop upright.
//
// When a frame comes: the first at once; later ones when the composed picture would change (a
// window's content frame, move, resize, show, hide, a change of z-order), with the changed windows'
// old and new rectangles as dirty rectangles and a window that only moved as a move rectangle; a
// change of the pointer alone gives a frame with present time 0 and no picture. A duplication
// opened from a thread on the secure desktop (Winlogon) shows that desktop (compose.h) and brings
// a frame whenever its frame number or its field changes (and a pointer-only one when the pointer
// alone moved). A duplication is lost for good once
// the input desktop is not the one it was opened on, or the monitor's
// rectangle or rotation changed.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/capture.h"
#include "platform/sim/sim_capture.h"

namespace kestrovan::platform::sim {

// What of the desktop shows on an output: the windows drawn over it, bottom first, with what
// decides their pixels at one instant.
struct OutputWindow {
  WindowId id = 0;
  Rect frame;
  std::optional<uint8_t> alpha;
  SimContent content;
  uint32_t content_frame = 0;
  bool painted = true;  // past its "paints_after" repaints
  bool operator==(const OutputWindow&) const = default;
};
std::vector<OutputWindow> output_windows(const DesktopState& state,
                                         const Rect& output,
                                         int64_t now_ms);

struct OutputChange {
  std::vector<MoveRect> moves;
  std::vector<Rect> dirty;
};
// The move and dirty rectangles from `before` to `after`, in output coordinates (minus the
// output's origin), cut to the output.
OutputChange output_change(const std::vector<OutputWindow>& before,
                           const std::vector<OutputWindow>& after,
                           const Rect& output);

// The first machine millisecond at which a pattern window shows content frame `n` (at or after
// it opened).
int64_t content_frame_start_ms(const SimWindow& window, uint32_t n);
// The machine time after `now_ms` at which one of the windows shows its next content frame.
std::optional<int64_t> next_content_frame_ms(const DesktopState& state,
                                             const std::vector<OutputWindow>& windows,
                                             int64_t now_ms);

// The secure desktop as a duplication shows it: its look and the primary monitor's rectangle.
struct SecureView {
  SecureLook look;
  Rect primary;
};

// Paints `out` with the desktop (the secure one when `secure` is given) from `origin`'s top-left as an output turned `quarter_turns`
// clockwise lays it out (the desktop area is out's height x width for odd turns). `scratch` holds
// the upright picture on the way. An unturned output's picture is composed only where it is read.
void duplicated_picture(SimTexture& out,
                        Image& scratch,
                        const DesktopState& state,
                        const Rect& origin,
                        uint8_t quarter_turns,
                        int64_t now_ms,
                        const std::filesystem::path& root,
                        const SecureView* secure = nullptr);

std::unique_ptr<Duplication> make_sim_duplication(std::shared_ptr<const SimCaptureContext> context,
                                                  const SimMonitor& monitor,
                                                  std::string opener_desktop);

}  // namespace kestrovan::platform::sim

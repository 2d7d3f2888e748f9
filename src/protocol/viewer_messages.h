// The messages of the "input" data channel, both tagged by "type": ViewerInput from the viewer
// (pointer, wheel, keys, text, clipboard pieces, a new viewport, a keyframe request) and
// StreamerEvent to the viewer (picture size, app closed, pointer shape, clipboard pieces, refused
// input, lock screen). Also the cutting of clipboard text into pieces and their joining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_read.h"
#include "protocol/viewport.h"

namespace kestrovan::protocol {

enum class MouseButton : uint8_t { Left, Right, Middle };
// Why an input was not injected.
enum class InputRefusal : uint8_t { NotInFront, Covered, Locked };

std::string_view mouse_button_name(MouseButton value);     // "left", "right", "middle"
std::string_view input_refusal_name(InputRefusal value);   // "not_in_front", "covered", "locked"

namespace viewer_input {

// x and y are fractions of the streamed picture (0 left/top, 1 right/bottom); a value that is not
// finite is written as null.
struct MouseMove {
  float x = 0;
  float y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
  float x = 0;
  float y = 0;
  protocol::MouseButton button = protocol::MouseButton::Left;
  bool down = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
// Windows wheel units (120 per notch); positive dy away from the user, positive dx to the right.
struct Wheel {
  float x = 0;
  float y = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  uint16_t vk = 0;
  bool down = false;
  std::optional<uint16_t> scan;  // 0xE0xx for an extended key; written only when present
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Clipboard {
  std::string text;
  bool more = false;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct Viewport {
  protocol::Viewport viewport;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};
struct RequestKeyframe {
  friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};

using Variant =
    std::variant<MouseMove, MouseButton, Wheel, Key, Text, Clipboard, Viewport, RequestKeyframe>;

}  // namespace viewer_input

struct ViewerInput : viewer_input::Variant {
  using viewer_input::Variant::Variant;
};

namespace streamer_event {

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<uint16_t> scale_pct;  // left out when none
  std::optional<bool> resizable;      // left out when none
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};
struct AppClosed {
  friend bool operator==(const AppClosed&, const AppClosed&) = default;
};
struct Cursor {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  std::string rgba;  // base64 of width x height RGBA pixels, rows from the top
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct CursorHidden {
  friend bool operator==(const CursorHidden&, const CursorHidden&) = default;
};
struct Clipboard {
  std::string text;
  bool more = false;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct InputRefused {
  InputRefusal reason = InputRefusal::NotInFront;
  friend bool operator==(const InputRefused&, const InputRefused&) = default;
};
struct LockScreen {
  bool shown = false;
  friend bool operator==(const LockScreen&, const LockScreen&) = default;
};

using Variant =
    std::variant<FrameSize, AppClosed, Cursor, CursorHidden, Clipboard, InputRefused, LockScreen>;

}  // namespace streamer_event

struct StreamerEvent : streamer_event::Variant {
  using streamer_event::Variant::Variant;
};

bool read_value(json::Source& s, MouseButton& out);
void write_value(json::JsonWriter& w, MouseButton value);
bool read_value(json::Source& s, InputRefusal& out);
void write_value(json::JsonWriter& w, InputRefusal value);
bool read_value(json::Source& s, ViewerInput& out);
void write_value(json::JsonWriter& w, const ViewerInput& value);
bool read_value(json::Source& s, StreamerEvent& out);
void write_value(json::JsonWriter& w, const StreamerEvent& value);

// Reads one data-channel message (only whitespace may follow the object).
json::ReadResult<ViewerInput> de_viewer_input(std::string_view text);
// The variant's index 0..7 for its tag, or the unknown-variant error.
json::ReadResult<size_t> viewer_input_type_from_str(std::string_view tag);
json::ReadResult<size_t> mouse_button_variant_from_str(std::string_view name);

// Appends the event as one compact object.
void encode_streamer_event(const StreamerEvent& event, json::JsonWriter& w);
// The event's text, in a buffer with 128 bytes of initial room.
std::string encode_streamer_event(const StreamerEvent& event);
void encode_mouse_button(MouseButton value, json::JsonWriter& w);
void write_mouse_button_entry(json::JsonWriter& w, std::string_view key, MouseButton value);
void encode_input_refusal(InputRefusal value, json::JsonWriter& w);
void write_input_refusal_entry(json::JsonWriter& w, std::string_view key, InputRefusal value);

// Clipboard text crosses the channel in pieces of at most this many bytes.
inline constexpr size_t kClipboardPieceBytes = 16384;

struct ClipboardPiece {
  std::string text;
  bool more = false;
  friend bool operator==(const ClipboardPiece&, const ClipboardPiece&) = default;
};

// Cuts `text` into pieces as long as possible without splitting a UTF-8 character; `more` is true
// on all but the last; an empty text is one empty piece.
std::vector<ClipboardPiece> split_clipboard_text(std::string_view text);

// Joins the viewer's pieces in arrival order. Text beyond `max_bytes` is dropped whole: the
// clipboard is then not applied, rather than applied cut short.
class ClipboardJoiner {
 public:
  explicit ClipboardJoiner(size_t max_bytes) : max_bytes_(max_bytes) {}
  // The whole text when `piece` ends it (more false) and it stayed within the limit.
  std::optional<std::string> add(std::string_view text, bool more);
  // True when the text being joined (or the last one ended) went over the limit.
  bool overflowed() const { return overflowed_; }

 private:
  size_t max_bytes_;
  std::string joined_;
  bool overflowed_ = false;
  bool starting_ = true;  // the next piece begins a new text
};

}  // namespace kestrovan::protocol

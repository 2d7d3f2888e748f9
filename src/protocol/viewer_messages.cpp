#include "protocol/viewer_messages.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;
namespace vi = viewer_input;
namespace se = streamer_event;

constexpr std::string_view kButtonNames[] = {"left", "right", "middle"};
constexpr json::EnumSpec kButton{"enum MouseButton", kButtonNames};
constexpr std::string_view kRefusalNames[] = {"not_in_front", "covered", "locked"};
constexpr json::EnumSpec kRefusal{"enum InputRefusal", kRefusalNames};

constexpr json::FieldSpec kMouseMoveFields[] = {
    json::field<&vi::MouseMove::x>("x"),
    json::field<&vi::MouseMove::y>("y"),
};
constexpr json::FieldSpec kMouseButtonFields[] = {
    json::field<&vi::MouseButton::x>("x"),
    json::field<&vi::MouseButton::y>("y"),
    json::field<&vi::MouseButton::button>("button"),
    json::field<&vi::MouseButton::down>("down"),
};
constexpr json::FieldSpec kWheelFields[] = {
    json::field<&vi::Wheel::x>("x"),
    json::field<&vi::Wheel::y>("y"),
    json::field<&vi::Wheel::dx>("dx"),
    json::field<&vi::Wheel::dy>("dy"),
};
constexpr json::FieldSpec kKeyFields[] = {
    json::field<&vi::Key::vk>("vk"),
    json::field<&vi::Key::down>("down"),
    json::field<&vi::Key::scan, Omit::IfNone>("scan", Presence::Optional),
};
constexpr json::FieldSpec kTextFields[] = {json::field<&vi::Text::text>("text")};
constexpr json::FieldSpec kClipboardInFields[] = {
    json::field<&vi::Clipboard::text>("text"),
    json::field<&vi::Clipboard::more>("more", Presence::Defaulted),
};
constexpr json::FieldSpec kViewportFields[] = {json::field<&vi::Viewport::viewport>("viewport")};

constexpr json::RecordSpec kMouseMove{"struct variant ViewerInput::MouseMove", kMouseMoveFields};
constexpr json::RecordSpec kMouseButtonMsg{"struct variant ViewerInput::MouseButton",
                                           kMouseButtonFields};
constexpr json::RecordSpec kWheel{"struct variant ViewerInput::Wheel", kWheelFields};
constexpr json::RecordSpec kKey{"struct variant ViewerInput::Key", kKeyFields};
constexpr json::RecordSpec kText{"struct variant ViewerInput::Text", kTextFields};
constexpr json::RecordSpec kClipboardIn{"struct variant ViewerInput::Clipboard",
                                        kClipboardInFields};
constexpr json::RecordSpec kViewportMsg{"struct variant ViewerInput::Viewport", kViewportFields};

constexpr json::VariantSpec kInputVariants[] = {
    {"mouse_move", &kMouseMove},
    {"mouse_button", &kMouseButtonMsg},
    {"wheel", &kWheel},
    {"key", &kKey},
    {"text", &kText},
    {"clipboard", &kClipboardIn},
    {"viewport", &kViewportMsg},
    {"request_keyframe", nullptr, "unit variant ViewerInput::RequestKeyframe"},
};
constexpr json::TaggedSpec kViewerInput{"type", "internally tagged enum ViewerInput",
                                        kInputVariants,
                                        KESTROVAN_JSON_VARIANT_HOOKS(ViewerInput)};

constexpr json::FieldSpec kFrameSizeFields[] = {
    json::field<&se::FrameSize::width>("width"),
    json::field<&se::FrameSize::height>("height"),
    json::field<&se::FrameSize::scale_pct, Omit::IfNone>("scale_pct", Presence::Optional),
    json::field<&se::FrameSize::resizable, Omit::IfNone>("resizable", Presence::Optional),
};
constexpr json::FieldSpec kCursorFields[] = {
    json::field<&se::Cursor::width>("width"),
    json::field<&se::Cursor::height>("height"),
    json::field<&se::Cursor::hotspot_x>("hotspot_x"),
    json::field<&se::Cursor::hotspot_y>("hotspot_y"),
    json::field<&se::Cursor::rgba>("rgba"),
};
constexpr json::FieldSpec kClipboardOutFields[] = {
    json::field<&se::Clipboard::text>("text"),
    json::field<&se::Clipboard::more>("more"),
};
constexpr json::FieldSpec kInputRefusedFields[] = {
    json::field<&se::InputRefused::reason>("reason")};
constexpr json::FieldSpec kLockScreenFields[] = {json::field<&se::LockScreen::shown>("shown")};

constexpr json::RecordSpec kFrameSize{"struct variant StreamerEvent::FrameSize",
                                      kFrameSizeFields};
constexpr json::RecordSpec kCursor{"struct variant StreamerEvent::Cursor", kCursorFields};
constexpr json::RecordSpec kClipboardOut{"struct variant StreamerEvent::Clipboard",
                                         kClipboardOutFields};
constexpr json::RecordSpec kInputRefused{"struct variant StreamerEvent::InputRefused",
                                         kInputRefusedFields};
constexpr json::RecordSpec kLockScreen{"struct variant StreamerEvent::LockScreen",
                                       kLockScreenFields};

constexpr json::VariantSpec kEventVariants[] = {
    {"frame_size", &kFrameSize},
    {"app_closed", nullptr, "unit variant StreamerEvent::AppClosed"},
    {"cursor", &kCursor},
    {"cursor_hidden", nullptr, "unit variant StreamerEvent::CursorHidden"},
    {"clipboard", &kClipboardOut},
    {"input_refused", &kInputRefused},
    {"lock_screen", &kLockScreen},
};
constexpr json::TaggedSpec kStreamerEvent{"type", "internally tagged enum StreamerEvent",
                                          kEventVariants,
                                          KESTROVAN_JSON_VARIANT_HOOKS(StreamerEvent)};

json::ReadResult<size_t> match_name(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return Err<json::ReadError>{json::ReadError{json::unknown_variant_text(name, names)}};
}

}  // namespace

std::string_view mouse_button_name(MouseButton v) { return kButtonNames[static_cast<size_t>(v)]; }
std::string_view input_refusal_name(InputRefusal v) {
  return kRefusalNames[static_cast<size_t>(v)];
}

bool read_value(json::Source& s, MouseButton& out) { return json::read_enum(s, kButton, out); }
void write_value(json::JsonWriter& w, MouseButton v) { json::write_enum(w, kButton, v); }
bool read_value(json::Source& s, InputRefusal& out) { return json::read_enum(s, kRefusal, out); }
void write_value(json::JsonWriter& w, InputRefusal v) { json::write_enum(w, kRefusal, v); }
bool read_value(json::Source& s, ViewerInput& out) {
  return json::read_tagged(s, kViewerInput, &out);
}
void write_value(json::JsonWriter& w, const ViewerInput& v) {
  json::write_tagged(w, kViewerInput, &v);
}
bool read_value(json::Source& s, StreamerEvent& out) {
  return json::read_tagged(s, kStreamerEvent, &out);
}
void write_value(json::JsonWriter& w, const StreamerEvent& v) {
  json::write_tagged(w, kStreamerEvent, &v);
}

json::ReadResult<ViewerInput> de_viewer_input(std::string_view text) {
  return json::read_text_as<ViewerInput>(text);
}

json::ReadResult<size_t> viewer_input_type_from_str(std::string_view tag) {
  std::string_view names[std::size(kInputVariants)];
  for (size_t i = 0; i < std::size(kInputVariants); ++i) names[i] = kInputVariants[i].name;
  return match_name(tag, names);
}

json::ReadResult<size_t> mouse_button_variant_from_str(std::string_view name) {
  return match_name(name, kButtonNames);
}

void encode_streamer_event(const StreamerEvent& event, json::JsonWriter& w) {
  write_value(w, event);
}

std::string encode_streamer_event(const StreamerEvent& event) {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out);
  write_value(w, event);
  return out;
}

void encode_mouse_button(MouseButton value, json::JsonWriter& w) { write_value(w, value); }
void write_mouse_button_entry(json::JsonWriter& w, std::string_view key, MouseButton value) {
  w.key(key);
  write_value(w, value);
}
void encode_input_refusal(InputRefusal value, json::JsonWriter& w) { write_value(w, value); }
void write_input_refusal_entry(json::JsonWriter& w, std::string_view key, InputRefusal value) {
  w.key(key);
  write_value(w, value);
}

std::vector<ClipboardPiece> split_clipboard_text(std::string_view text) {
  std::vector<ClipboardPiece> pieces;
  do {
    size_t cut = std::min(text.size(), kClipboardPieceBytes);
    if (cut < text.size()) {
      // Never start the next piece on a continuation byte (10xxxxxx).
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = std::min(text.size(), kClipboardPieceBytes);  // not UTF-8 at all
    }
    pieces.push_back({std::string(text.substr(0, cut)), cut < text.size()});
    text.remove_prefix(cut);
  } while (!text.empty());
  return pieces;
}

std::optional<std::string> ClipboardJoiner::add(std::string_view text, bool more) {
  if (starting_) {
    starting_ = false;
    overflowed_ = false;
    joined_.clear();
  }
  if (!overflowed_) {
    if (joined_.size() + text.size() > max_bytes_) {
      overflowed_ = true;
      std::string().swap(joined_);
    } else {
      joined_.append(text);
    }
  }
  if (more) return std::nullopt;
  starting_ = true;
  if (overflowed_) return std::nullopt;
  return std::move(joined_);
}

}  // namespace kestrovan::protocol

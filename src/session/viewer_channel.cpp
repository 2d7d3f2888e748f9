#include "session/viewer_channel.h"

#include <type_traits>
#include <variant>

#include "base/log.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace {

// The fields of an SDP line, split on spaces and tabs.
std::string_view nth_field(std::string_view line, size_t n) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos)
      return {};
    const size_t end = std::min(line.find_first_of(" \t", pos), line.size());
    if (i == n)
      return line.substr(pos, end - pos);
    pos = end;
  }
}

}  // namespace

bool viewer_wants_audio(std::string_view sdp) {
  bool wants = false;
  bool in_audio = false;
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.starts_with("m=")) {
      in_audio = nth_field(line.substr(2), 0) == "audio";
      if (in_audio) {
        const auto port = nth_field(line, 1);
        wants = !port.empty() && port != "0";
      }
    } else if (in_audio && (line.starts_with("a=inactive") || line.starts_with("a=sendonly"))) {
      wants = false;
    }
  }
  return wants;
}

bool marks_viewer_activity(const protocol::ViewerInput& input) {
  namespace vi = protocol::viewer_input;
  if (const auto* b = std::get_if<vi::MouseButton>(&input))
    return b->down;
  if (const auto* k = std::get_if<vi::Key>(&input))
    return k->down;
  return std::holds_alternative<vi::Text>(input);
}

void dispatch_viewer_message(std::string_view text, platform::SteadyTime now,
                             ViewerInputTargets& targets, std::string_view session_id) {
  namespace vi = protocol::viewer_input;
  auto parsed = protocol::de_viewer_input(text);
  if (!parsed.ok()) {
    KLOG_DEBUG(kSessionLogTarget, "bad input message: " + parsed.error().message,
               {"session_id", session_id});
    return;
  }
  protocol::ViewerInput input = std::move(parsed).value();
  if (const auto* v = std::get_if<vi::Viewport>(&input)) {
    if (targets.viewport)
      *targets.viewport = v->viewport;
    if (targets.post_viewport)
      targets.post_viewport(v->viewport);
    return;
  }
  if (std::holds_alternative<vi::RequestKeyframe>(input)) {
    if (targets.pipeline)
      targets.pipeline->keyframe_wanted.store(true, std::memory_order_relaxed);
    return;
  }
  if (marks_viewer_activity(input) && targets.last_input)
    *targets.last_input = now;
  if (targets.to_input_thread)
    targets.to_input_thread(std::move(input));
}

std::string_view streamer_event_type(const protocol::StreamerEvent& event) {
  namespace se = protocol::streamer_event;
  return std::visit(
      [](const auto& e) -> std::string_view {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, se::FrameSize>)
          return "frame_size";
        else if constexpr (std::is_same_v<T, se::AppClosed>)
          return "app_closed";
        else if constexpr (std::is_same_v<T, se::Cursor>)
          return "cursor";
        else if constexpr (std::is_same_v<T, se::CursorHidden>)
          return "cursor_hidden";
        else if constexpr (std::is_same_v<T, se::Clipboard>)
          return "clipboard";
        else if constexpr (std::is_same_v<T, se::InputRefused>)
          return "input_refused";
        else
          return "lock_screen";
      },
      static_cast<const protocol::streamer_event::Variant&>(event));
}

void log_event_send_failure(const protocol::StreamerEvent& event, size_t bytes,
                            std::string_view error, std::string_view session_id) {
  KLOG_DEBUG(kSessionLogTarget,
             "could not send " + std::string(streamer_event_type(event)) + " event (" +
                 std::to_string(bytes) + " bytes): " + std::string(error),
             {"session_id", session_id});
}

}  // namespace kestrovan::session

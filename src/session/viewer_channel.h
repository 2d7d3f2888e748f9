// The session's side of the "input" data channel and of its sound decision: the dispatch of one
// viewer message, the sending of one event, and whether the viewer's answer takes sound.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "media/pipeline.h"
#include "platform/clock.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::session {

// The viewer's answer asks for sound: its last audio section has a port other than 0 and is
// neither a=inactive nor a=sendonly. No audio section: no sound.
bool viewer_wants_audio(std::string_view answer_sdp);

// A press (mouse button or key down) or any typed text: the viewer is at the controls.
bool marks_viewer_activity(const protocol::ViewerInput& input);

// Where the inputs of the viewer go.
struct ViewerInputTargets {
  protocol::Viewport* viewport = nullptr;  // the session's current viewport
  std::function<void(const protocol::Viewport&)> post_viewport;  // to the window control
  media::PipelineControl* pipeline = nullptr;                     // null while none runs
  std::optional<platform::SteadyTime>* last_input = nullptr;
  std::function<void(protocol::ViewerInput)> to_input_thread;
};

// Handles one text message of the channel. One that is not a ViewerInput is logged at debug
// ("bad input message: {error}") and dropped; the channel goes on.
void dispatch_viewer_message(std::string_view text, platform::SteadyTime now,
                             ViewerInputTargets& targets, std::string_view session_id);

// The event's tag as it stands in its JSON ("frame_size", "clipboard", ...).
std::string_view streamer_event_type(const protocol::StreamerEvent& event);

// A failed send is logged at debug with the event's type and size only: clipboard text and
// cursor pictures stay out of the log.
void log_event_send_failure(const protocol::StreamerEvent& event, size_t bytes,
                            std::string_view error, std::string_view session_id);

// The one way a session sends an event: serialised, sent as one text message and awaited, so
// that events leave in the order they are made. `send` takes the text and gives the error's
// text on failure; a failure is logged and the caller goes on.
template <class Send>
boost::asio::awaitable<void> send_streamer_event(Send& send, const protocol::StreamerEvent& event,
                                                 std::string_view session_id) {
  std::string json = protocol::encode_streamer_event(event);
  const size_t bytes = json.size();
  std::optional<std::string> error = co_await send(std::move(json));
  if (error)
    log_event_send_failure(event, bytes, *error, session_id);
}

}  // namespace kestrovan::session

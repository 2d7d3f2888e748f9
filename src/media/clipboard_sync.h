// Clipboard sync: the PC's clipboard text and the viewer's kept the same, both ways, within a
// size limit. The session reads the PC's changes on its clipboard tick (read_clipboard_text,
// then clipboard_watch); the input thread assembles the viewer's pieces (apply_viewer_clipboard)
// and puts the whole text on the PC (set_clipboard_text). `last`, the text exchanged last either
// way, keeps a text from going back to the side it came from. The two mutexes are never held
// together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::media {

inline constexpr std::string_view kClipboardTarget = "kestrovan_streamer::clipboard";
inline constexpr std::string_view kPlatformClipboardTarget =
    "kestrovan_streamer::platform::windows::clipboard";
inline constexpr uint64_t kDefaultClipboardMaxBytes = 1'048'576;
// Attempts to open the clipboard, and the pause between them.
inline constexpr int kClipboardOpenTries = 100;
inline constexpr std::chrono::milliseconds kClipboardRetry{10};

// One per session with clipboard sync on; shared by the session and the input thread.
struct ClipboardSync {
  explicit ClipboardSync(uint64_t max_bytes = kDefaultClipboardMaxBytes) : max_bytes(max_bytes) {}

  std::mutex last_mutex;
  std::optional<std::string> last;  // guarded by last_mutex

  std::mutex incoming_mutex;
  std::string incoming;     // guarded by incoming_mutex: the viewer's text so far
  bool over_limit = false;  // guarded by incoming_mutex

  const uint64_t max_bytes;
};

// The session's clipboard tick: the PC's text when the clipboard changed since `last_sequence`
// and holds text, with "\r\n" as "\n". The sequence number is taken only once the text was read,
// so a clipboard another program held all the time is read at the next tick.
std::optional<std::string> read_clipboard_text(uint32_t& last_sequence);

// PC to viewer: the text to send, or none when it equals `last`. A text over `max_bytes` is not
// sent (WARN "the PC's clipboard is over {} bytes; not sent to the viewer").
std::optional<std::string> clipboard_watch(ClipboardSync& sync, const std::string& text);

// Viewer to PC, for each piece: the whole text to put on the PC once the last piece (more
// false) came, unless it is over `max_bytes` (dropped with a WARN) or equals `last`.
std::optional<std::string> apply_viewer_clipboard(ClipboardSync& sync,
                                                  std::string_view piece,
                                                  bool more);

// Puts the text on the clipboard as CF_UNICODETEXT, every line break as "\r\n". Throws Error
// "the clipboard is held by another program" when it cannot be opened in 100 tries 10 ms apart,
// or the failing step's error. The clipboard is closed on every path once opened.
void set_clipboard_text(std::string_view text);

}  // namespace kestrovan::media

// The clipboard family: the system clipboard's Unicode text (CF_UNICODETEXT). Thread-safe. The
// clipboard is one system-wide resource: a session opened on it keeps every other process out
// until it is closed, which its destructor does on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/outcome.h"

namespace kestrovan::platform {

// One opening of the clipboard (OpenClipboard .. CloseClipboard).
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;  // CloseClipboard
  // GetClipboardData(CF_UNICODETEXT) with GlobalSize: the whole block's UTF-16 units (a
  // terminating 0 included when the block has one); none when there is no text or it cannot be
  // read.
  virtual std::optional<std::u16string> text() = 0;
  // EmptyClipboard.
  virtual Outcome<void> empty() = 0;
  // SetClipboardData(CF_UNICODETEXT) with the units given (the caller adds the terminating 0).
  virtual Outcome<void> set_text(const std::u16string& units) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // GetClipboardSequenceNumber: raised by every change.
  virtual uint32_t sequence() = 0;
  // IsClipboardFormatAvailable(CF_UNICODETEXT).
  virtual bool has_text() = 0;
  // OpenClipboard with no owner window; fails (5) while another process holds it open.
  virtual Outcome<std::unique_ptr<ClipboardSession>> open() = 0;
};

}  // namespace kestrovan::platform

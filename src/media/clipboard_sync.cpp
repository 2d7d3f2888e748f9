#include "media/clipboard_sync.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/clipboard.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

constexpr std::string_view kHeld = "the clipboard is held by another program";

// OpenClipboard with up to 100 attempts 10 ms apart; none when every one failed.
std::unique_ptr<platform::ClipboardSession> open_with_retries() {
  auto& clipboard = platform::clipboard();
  for (int attempt = 0; attempt < kClipboardOpenTries; ++attempt) {
    if (attempt > 0)
      platform::clock().sleep_for(kClipboardRetry);
    auto opened = clipboard.open();
    if (opened)
      return std::move(opened).value();
  }
  return nullptr;
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out += text[i];
  }
  return out;
}

// Stores `text` in `last` unless it is there already; whether it was stored.
bool exchange_last(ClipboardSync& sync, const std::string& text) {
  std::lock_guard lock(sync.last_mutex);
  if (sync.last == text)
    return false;
  sync.last = text;
  return true;
}

}  // namespace

std::optional<std::string> read_clipboard_text(uint32_t& last_sequence) {
  auto& clipboard = platform::clipboard();
  const uint32_t s = clipboard.sequence();
  if (s == last_sequence)
    return std::nullopt;
  if (!clipboard.has_text()) {
    last_sequence = s;
    return std::nullopt;
  }
  auto session = open_with_retries();
  if (!session) {
    // Not read this time: the sequence number stays, so the next tick tries again.
    KLOG_DEBUG(kPlatformClipboardTarget,
               std::string("could not read the clipboard: ") + std::string(kHeld));
    return std::nullopt;
  }
  auto units = session->text();
  session.reset();  // CloseClipboard
  if (!units)
    return std::nullopt;
  last_sequence = s;
  const auto nul = units->find(u'\0');
  const std::u16string_view text = std::u16string_view(*units).substr(0, nul);
  return crlf_to_lf(utf16_to_utf8_lossy(text));
}

std::optional<std::string> clipboard_watch(ClipboardSync& sync, const std::string& text) {
  if (text.size() > sync.max_bytes) {
    KLOG_WARN(
        kClipboardTarget,
        fmt::format("the PC's clipboard is over {} bytes; not sent to the viewer", sync.max_bytes));
    return std::nullopt;
  }
  if (!exchange_last(sync, text))
    return std::nullopt;
  return text;
}

std::optional<std::string> apply_viewer_clipboard(ClipboardSync& sync,
                                                  std::string_view piece,
                                                  bool more) {
  std::string text;
  bool over = false;
  {
    std::lock_guard lock(sync.incoming_mutex);
    if (!sync.over_limit) {
      if (sync.incoming.size() + piece.size() > sync.max_bytes) {
        sync.over_limit = true;
        std::string().swap(sync.incoming);
      } else {
        sync.incoming.append(piece);
      }
    }
    if (more)
      return std::nullopt;
    text.swap(sync.incoming);
    over = std::exchange(sync.over_limit, false);
  }
  if (over) {
    KLOG_WARN(kClipboardTarget,
              fmt::format("the viewer's clipboard is over {} bytes; not copied to the PC",
                          sync.max_bytes));
    return std::nullopt;
  }
  if (!exchange_last(sync, text))
    return std::nullopt;
  return text;
}

void set_clipboard_text(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      crlf += "\r\n";
    } else if (text[i] == '\n') {
      crlf += "\r\n";
    } else {
      crlf += text[i];
    }
  }
  auto session = open_with_retries();
  if (!session)
    throw Error(std::string(kHeld));
  if (auto emptied = session->empty(); !emptied)
    throw Error(emptied.error().text).with_context("EmptyClipboard");
  std::u16string units = utf8_to_utf16(crlf);
  units.push_back(0);
  if (auto set = session->set_text(units); !set)
    throw Error(set.error().text).with_context("SetClipboardData");
}

}  // namespace kestrovan::media

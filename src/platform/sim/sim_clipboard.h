// The clipboard family on the simulated machine: clipboard.json under the root,
//   {"text":"a\r\nb","sequence":7,"holder":{"pid":4711,"thread":4712,"until":1843211}}
// `text` is UTF-8 (or "raw", the UTF-16 units in hex, for data that is not a terminated,
// well-paired text); `sequence` is raised by every set and every empty; `holder` is the process
// (and thread) that has it open, until a machine millisecond (tests hold it for a while). open()
// fails with 5 while another holds it; the session's destructor closes it. Faults:
// clipboard.open (open fails), clipboard.read (text() answers none).
#pragma once

#include <filesystem>

#include "platform/clipboard.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(std::filesystem::path root);
  uint32_t sequence() override;
  bool has_text() override;
  Outcome<std::unique_ptr<ClipboardSession>> open() override;

 private:
  std::filesystem::path root_;
  CachedJsonFile file_;
};

// The units clipboard.json's text stands for (the terminating 0 included for "text").
std::optional<std::u16string> clipboard_units(const nlohmann::json& clipboard);
// Sets clipboard.json's text (as `text` when terminated and well-paired, else `raw`) and raises
// the sequence; under the root lock.
void store_clipboard_units(nlohmann::json& clipboard, const std::u16string& units);
// The machine's own acts (tests, kestrovan-sim): a UTF-8 text put on the clipboard, and the
// clipboard held open by `pid` for `hold_ms` from now.
void set_clipboard_text_of_machine(const std::filesystem::path& root, const std::string& text);
void hold_clipboard_for(const std::filesystem::path& root, uint32_t pid, int64_t hold_ms);

}  // namespace kestrovan::platform::sim

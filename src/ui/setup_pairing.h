// The setup window's view of pairing: read from pairing-now.json, which the process that pairs
// writes, and the after-install page rebuilt from it on the window's refresh timer.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ui/setup_pages.h"

namespace kestrovan::ui {

// What the setup window keeps for its pairing page. Owned by the window's thread.
struct SetupPairingContext {
  std::filesystem::path pairing_now;  // pairing-now.json
  int64_t since = 0;       // Unix seconds the window began to wait for a code; 0 or less unknown
  int64_t fresh_from = 0;  // the lowest acceptable write time, Unix seconds
  InstallReport report;
  UiLang lang = UiLang::English;
  PairingView view;  // the view last shown
};

// The view now: the file's record (none when missing, unreadable or unusable, or written more
// than 2 s before `fresh_from`), waiting for a code for 60 s from `since`, then no code; a code
// stays for 60 s after it ran out.
PairingView setup_read_pairing_now(const SetupPairingContext& context);
// Reads the view, logs it when it differs from the kept one, keeps it and builds the
// after-install page from it.
SetupPage setup_refresh_pairing_page(SetupPairingContext& context, bool copied);
// One information line naming the view (never the code itself).
void log_pairing_view(const PairingView& view);
// Whether two views differ as the log tells them apart: another kind, or another code.
bool pairing_view_changed(const PairingView& before, const PairingView& now);

}  // namespace kestrovan::ui

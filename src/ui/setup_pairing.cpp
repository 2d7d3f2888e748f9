#include "ui/setup_pairing.h"

#include "base/log.h"
#include "hub/status_board.h"

namespace kestrovan::ui {
namespace {

constexpr std::string_view kSetupLogTarget = "kestrovan_streamer::platform::windows::setup";

}  // namespace

PairingView setup_read_pairing_now(const SetupPairingContext& context) {
  const auto record = state::read_pairing_now_file(context.pairing_now);
  return state::setup_pairing_state(record, context.fresh_from, context.since,
                                    hub::now_unix_secs());
}

bool pairing_view_changed(const PairingView& before, const PairingView& now) {
  if (before.index() != now.index())
    return true;
  const auto* old_code = std::get_if<state::SetupCode>(&before);
  const auto* new_code = std::get_if<state::SetupCode>(&now);
  return old_code && new_code && old_code->code != new_code->code;
}

SetupPage setup_refresh_pairing_page(SetupPairingContext& context, bool copied) {
  PairingView view = setup_read_pairing_now(context);
  if (pairing_view_changed(context.view, view))
    log_pairing_view(view);
  SetupPage page = after_install_page(context.report, view, copied, context.lang);
  context.view = std::move(view);
  return page;
}

void log_pairing_view(const PairingView& view) {
  if (std::holds_alternative<state::SetupWaiting>(view)) {
    KLOG_INFO(kSetupLogTarget, "setup's window: waiting for the pairing code");
  } else if (std::holds_alternative<state::SetupNoCode>(view)) {
    KLOG_INFO(kSetupLogTarget, "setup's window: no pairing code yet; pointing to the tray");
  } else if (std::holds_alternative<state::SetupCode>(view)) {
    KLOG_INFO(kSetupLogTarget, "setup's window: showing a pairing code");
  } else {
    const auto& paired = std::get<state::SetupPaired>(view);
    KLOG_INFO(kSetupLogTarget, fmt::format("setup's window: paired to {}'s account", paired.owner));
  }
}

}  // namespace kestrovan::ui

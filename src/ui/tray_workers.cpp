// The tray's workers: sign-out and pairing again, the firewall fix, the update question and the
// question whether to connect to an account.
#include "ui/tray_workers.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "hub/sign_out.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "platform/program_update.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "runtime/blocking.h"
#include "state/streamer_config.h"
#include "ui/notices.h"
#include "ui/setup_pages.h"
#include "ui/setup_window.h"
#include "ui/tray.h"
#include "ui/tray_dialogs.h"
#include "ui/tray_state.h"

namespace kestrovan::ui {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFirewallFixLimitMs = 60'000;
constexpr auto kNewProgramWait = 2000ms;

std::atomic<bool> twk_sign_out_busy{false};
std::atomic<bool> twk_update_busy{false};

struct TwkStarts {
  std::mutex mutex;
  bool set = false;          // guarded by mutex
  TrayProgramStarts starts;  // guarded by mutex
};
TwkStarts& twk_starts() {
  static TwkStarts* s = new TwkStarts;  // read by workers that may outlive main
  return *s;
}
TrayProgramStarts twk_program_starts() {
  auto& s = twk_starts();
  std::lock_guard lock(s.mutex);
  return s.starts;
}

void twk_name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

void twk_queue_notice(const Notice& notice) {
  tray_post_message(notice.title, notice.text);
}

// Starts the program again with `args` and gives it 2 s to show that it runs.
void twk_start_again(const std::vector<std::string>& args) {
  auto own = platform::program_update().own_program();
  if (!own)
    throw Error(own.error().text).with_context("finding this program");
  const std::filesystem::path folder = own.value().parent_path();
  if (folder.empty())
    throw Error(own.value().string()).with_context("finding this program's folder");
  const TrayProgramStarts starts = twk_program_starts();
  if (!starts.start_again)
    throw Error("this program cannot start itself again here");
  auto child = starts.start_again(args, folder);
  if (!child)
    throw Error(child.error());
  const auto ended = (*child)->wait(kNewProgramWait);
  if (ended && ended.value().has_value())
    throw Error("the new program ended as soon as it started");
  KLOG_INFO(kTrayLogTarget, "started again to pair anew: this one ends");
}

void twk_quit() {
  if (const auto& quit = tray_context().quit)
    quit();
}

void twk_update_thread() {
  const bool korean = core::ui_lang() == UiLang::Korean;
  if (const auto offer = hub::current_update_offer()) {
    const auto question = hub::update_confirm_text(offer->version, korean);
    if (show_message_box(question.title, question.text,
                         mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) ==
        platform::Answer::Yes) {
      const bool started = hub::update_on_request(korean, [korean](const Error&) {
        const auto failed = hub::update_failed_notice(korean);
        tray_post_message(failed.title, failed.text);
      });
      if (!started)
        KLOG_INFO(kTrayLogTarget, "no update to install any more");
    }
  }
  twk_update_busy = false;
}

}  // namespace

void set_tray_program_starts(TrayProgramStarts starts) {
  auto& s = twk_starts();
  std::lock_guard lock(s.mutex);
  if (s.set)
    return;
  s.starts = std::move(starts);
  s.set = true;
}

bool tray_sign_out_running() {
  return twk_sign_out_busy.load();
}

bool tray_update_question_open() {
  return twk_update_busy.load();
}

void spawn_tray_sign_out(SignOutMode mode) {
  const auto& context = tray_context();
  if (!context.restart_options || !context.pin || twk_sign_out_busy.exchange(true))
    return;
  TraySignOutInput input{.mode = mode,
                         .restart_args = *context.restart_options,
                         .pairing_file = context.pin->pairing_file,
                         .can_ask_server = context.diagnostics.has_value()};
  try {
    runtime::start_process_thread([input = std::move(input)] {
      twk_name_thread("sign-out");
      tray_sign_out(input);
      twk_sign_out_busy = false;
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTrayLogTarget, fmt::format("could not start signing out: {}", e.what()));
    twk_sign_out_busy = false;
  }
}

void tray_sign_out(const TraySignOutInput& input) {
  const UiLang lang = core::ui_lang();
  const bool sign_out = input.mode == SignOutMode::SignOut;
  const std::string server_url = tray_context().server_base_url.value_or("");
  std::optional<state::StreamerConfig> pairing;
  try {
    pairing = state::load_streamer_config(input.pairing_file);
  } catch (const Error&) {
    // no pairing: the server cannot be asked, and the restart goes to the known address
  }

  // 1. The question.
  SetupPage question = sign_out ? sign_out_page(hub::status_account().owner, server_url, lang)
                                : pair_again_page(server_url, lang);
  if (!confirm_in_setup_window(std::move(question))) {
    close_setup_window();
    return;
  }
  tray_end_session("signing out at the tray");

  // 2. The server forgets the PC (a sign-out only); failing that, the question whether to sign
  // out on this PC alone.
  if (sign_out) {
    std::optional<std::string> failure;
    if (!pairing) {
      failure = "this PC's pairing could not be read";
    } else if (!input.can_ask_server) {
      failure = "no runtime to ask the server on";
    } else {
      const hub::SignOutOutcome asked =
          hub::sign_out_remote(pairing->server, pairing->token, "sign_out");
      if (asked.kind == hub::SignOutOutcome::Kind::Failed)
        failure = asked.error;
    }
    if (failure && !confirm_in_setup_window(sign_out_here_page(server_url, lang))) {
      close_setup_window();
      return;
    }
  }
  close_setup_window();

  // 3. Forget the pairing here.
  std::optional<std::string> server;
  if (pairing)
    server = pairing->server;
  else if (const auto& url = tray_context().server_base_url)
    server = tray_console_base(*url);
  try {
    (void)hub::sign_out_local(input.pairing_file, sign_out ? "sign out" : "pair again");
  } catch (const Error& e) {
    KLOG_WARN(kTrayLogTarget, "could not forget this PC's pairing: " + e.joined());
    twk_queue_notice(notice_sign_out_failed(false, lang));
    return;
  }

  // 4. The program again, to pair anew; this one ends either way.
  std::vector<std::string> args;
  if (server) {
    args.push_back("--server");
    args.push_back(*server);
  }
  args.insert(args.end(), input.restart_args.begin(), input.restart_args.end());
  try {
    twk_start_again(args);
  } catch (const Error& e) {
    KLOG_WARN(kTrayLogTarget, "could not start again after signing out: " + e.joined());
    const Notice failed = notice_sign_out_failed(true, lang);
    (void)show_message_box(failed.title, failed.text, mb::kIconWarning);
  }
  twk_quit();
}

void start_firewall_fix() {
  try {
    runtime::start_process_thread([] {
      twk_name_thread("fix-firewall");
      tray_fix_firewall_thread();
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTrayLogTarget, fmt::format("could not start the firewall fix: {}", e.what()));
  }
}

void tray_fix_firewall_thread() {
  auto own = platform::program_update().own_program();
  if (!own)
    return;
  const TrayProgramStarts starts = twk_program_starts();
  if (!starts.run_elevated) {
    KLOG_INFO(kTrayLogTarget, "fix-firewall did not run: no way to run it as an administrator");
    return;
  }
  auto code = starts.run_elevated(own.value(), "fix-firewall", kFirewallFixLimitMs);
  if (!code) {
    KLOG_INFO(kTrayLogTarget, "fix-firewall did not run: " + code.error().joined());
    return;
  }
  KLOG_INFO(kTrayLogTarget, "fix-firewall ended", {"code", std::to_string(*code)});
}

void tray_update_offer() {
  if (twk_update_busy.exchange(true))
    return;
  try {
    runtime::start_process_thread([] {
      twk_name_thread("update");
      twk_update_thread();
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTrayLogTarget, fmt::format("could not ask about the update: {}", e.what()));
    twk_update_busy = false;
  }
}

bool tray_ask_connect(const std::string& owner, std::chrono::nanoseconds limit) {
  const UiLang lang = core::ui_lang();
  const std::string server = tray_context().server_base_url.value_or("");
  const SetupAnswer answer =
      setup_window_ask_with_timeout(connect_confirm_page(owner, server, lang), limit);
  if (answer == SetupAnswer::NoWindow) {
    KLOG_WARN(
        kTrayLogTarget,
        fmt::format("no window to ask whether to connect to {}'s account: not connected", owner));
    return false;
  }
  return answer == SetupAnswer::Yes;
}

}  // namespace kestrovan::ui

// kestrovan-setup-ask: shows one setup page on the simulated machine and prints the answer (a
// test peer for driving the setup window from a shell; not part of the product).
//   kestrovan-setup-ask remove | connect | pin
// prints "Yes", "No" or "NoWindow"; for pin, the PIN setter prints "set" first.
#include <cstdio>
#include <string>

#include "platform/host.h"
#include "ui/setup_window.h"

int main(int argc, char** argv) {
  namespace ui = kestrovan::ui;
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  const std::string what = argc > 1 ? argv[1] : "remove";
  const auto lang = ui::UiLang::English;
  ui::SetupAnswer answer = ui::SetupAnswer::NoWindow;
  if (what == "pin") {
    answer = ui::ask_pin_in_setup_window(ui::pin_entry_page(1, lang), [](std::string_view) {
      std::puts("set");
      return std::optional<std::string>();
    });
  } else if (what == "connect") {
    answer = ui::setup_window_ask(
        ui::connect_confirm_page("ana@example.com", "https://hub.example.com", lang));
  } else {
    answer = ui::setup_window_ask(ui::remove_confirm_page(lang));
  }
  ui::close_setup_window();
  std::puts(answer == ui::SetupAnswer::Yes  ? "Yes"
            : answer == ui::SetupAnswer::No ? "No"
                                            : "NoWindow");
  return 0;
}

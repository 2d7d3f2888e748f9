// The text rules that take outside text: the server address (command line, pairing files), the
// viewer's name from the phone and the tooltip's cut. Each must hold its promise on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/utf8.h"
#include "ui/setup_pages.h"
#include "ui/tray_lines.h"

using namespace kestrovan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view host = ui::server_host_text(text);
  CHECK(host.data() >= text.data() && host.data() + host.size() <= text.data() + text.size());
  CHECK(host.find('/') == std::string_view::npos);
  if (const auto url = ui::web_console_url(text)) {
    CHECK(url->ends_with("/dashboard"));
    CHECK(url->starts_with("https://") || url->starts_with("http://"));
    CHECK(is_valid_utf8(*url));
  }

  const std::string fitted = ui::fit_tooltip(text);
  CHECK(ui::utf16_units(fitted) < 128);
  if (ui::utf16_units(text) < 128)
    CHECK(fitted == text);

  const std::string name = ui::printable_or_default(std::string(text), "phone");
  CHECK(name == "phone" || (is_valid_utf8(name) && count_code_points(name) <= 254));

  const auto panel =
      ui::pairing_code_panel(state::SetupCode{std::string(text), 65}, text, core::UiLang::Korean);
  CHECK(panel.big_code);
  return 0;
}

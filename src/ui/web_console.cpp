#include "ui/web_console.h"

#include <fmt/format.h>

#include "apps/process_start.h"
#include "base/ascii.h"
#include "base/log.h"
#include "core/startup.h"
#include "apps/shell_start.h"
#include "platform/services.h"
#include "platform/shell.h"

namespace kestrovan::ui {
namespace {

constexpr char kWebConsoleTarget[] = "kestrovan_streamer::platform::windows::setup_window";

}  // namespace

bool is_web_address(std::string_view address) {
  return ascii_istarts_with(address, "http://") || ascii_istarts_with(address, "https://");
}

std::string web_console_address_text(std::string_view address, core::UiLang lang) {
  const std::string_view lead =
      lang == core::UiLang::Korean
          ? "Kestrovan은 관리자 권한으로 실행 중인데, 브라우저를 사용자의 보통 권한으로 열 수 "
            "없어 열지 않았습니다. 브라우저에서 이 주소를 여세요:"
          : "Kestrovan runs with administrator rights and could not open the browser with your "
            "ordinary rights, so it did not open it. Open this address in your browser:";
  return fmt::format("{}\n\n{}", lead, address);
}

void open_web_console(std::string_view address) {
  // Only web addresses: the shell would open a file or start a program given anything else.
  if (!is_web_address(address)) {
    KLOG_WARN(kWebConsoleTarget, "did not open the web console: not a web address",
              {"url", std::string(address)});
    return;
  }
  if (apps::process_is_elevated_cached()) {
    if (auto opened = apps::open_web_console_unelevated(address); !opened) {
      KLOG_WARN(kWebConsoleTarget,
                fmt::format("did not open the web console: it would run with administrator rights "
                            "({}); showing its address instead",
                            opened.error().joined()));
      core::product_message_box(web_console_address_text(address, core::ui_lang()));
    }
    return;
  }
  if (auto opened = platform::shell().open(address); !opened)
    KLOG_WARN(kWebConsoleTarget, "could not open the web console", {"url", std::string(address)},
              {"code", opened.error().code});
}

}  // namespace kestrovan::ui

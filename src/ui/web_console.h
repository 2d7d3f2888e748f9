// Opening the web console (or a help page) in the user's browser, with the user's ordinary
// rights also when the program runs as administrator.
#pragma once

#include <string>
#include <string_view>

#include "core/ui_lang.h"

namespace kestrovan::ui {

// Opens an http:// or https:// address; anything else is refused with a warning. Elevated, it
// goes through Explorer with the user's rights and, when that fails, shows the address in a box
// instead of starting the browser as administrator. Failures are logged, never returned.
void open_web_console(std::string_view address);

// The box's text when the browser could not be started with the user's rights.
std::string web_console_address_text(std::string_view address, core::UiLang lang);

// Whether the address is one the web console opens (http:// or https://, scheme in any case).
bool is_web_address(std::string_view address);

}  // namespace kestrovan::ui

// Small helpers the ui folder's text builders share.
#pragma once

#include <string>

#include "core/texts.h"

namespace kestrovan::ui {

using core::texts::Bilingual;

inline std::string text_of(const Bilingual& text, core::UiLang lang) {
  return std::string(text.in(lang));
}

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace kestrovan::ui

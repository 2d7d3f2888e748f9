// The two UI languages under short names for the ui folder's tests.
#pragma once

#include "core/ui_lang.h"

namespace kestrovan::ui {

inline constexpr core::UiLang kEn = core::UiLang::English;
inline constexpr core::UiLang kKo = core::UiLang::Korean;

}  // namespace kestrovan::ui

#include "core/ui_lang.h"

#include <string>

#include "base/ascii.h"
#include "core/utf8.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/tokens.h"

namespace kestrovan::core {

std::string_view ui_lang_code(UiLang lang) {
  return lang == UiLang::Korean ? "ko" : "en";
}

std::optional<UiLang> ui_lang_from_env_value(std::string_view value) {
  std::string text = ascii_lower(trim_white_space(value));
  text = text.substr(0, text.find_first_of("-_."));
  if (text == "ko")
    return UiLang::Korean;
  if (text == "en")
    return UiLang::English;
  return std::nullopt;
}

UiLang ui_lang_from_langid(uint16_t langid) {
  constexpr uint16_t kLangKorean = 0x12;
  return (langid & 0x3ff) == kLangKorean ? UiLang::Korean : UiLang::English;
}

UiLang decide_ui_lang(const std::optional<std::string>& env_value, uint16_t user_langid) {
  if (env_value && is_valid_utf8(*env_value)) {
    if (auto lang = ui_lang_from_env_value(*env_value))
      return *lang;
  }
  return ui_lang_from_langid(user_langid);
}

UiLang ui_lang() {
  static OnceValue<UiLang> value;
  return value.get([] {
    auto& machine = platform::machine();
    return decide_ui_lang(machine.env("KESTROVAN_LANG"), machine.ui_language());
  });
}

bool running_from_package() {
  static OnceValue<bool> value;
  return value.get([] {
    auto name = platform::machine().package_full_name();
    return name.ok() || name.error().code == platform::win::kInsufficientBuffer;
  });
}

bool process_elevated() {
  static OnceValue<bool> value;
  return value.get([] {
    auto facts = platform::tokens().self_facts();
    return facts.ok() && facts->elevation == platform::Elevation::Full;
  });
}

bool decide_installed_by_setup(const InstallFacts& facts) {
  if (facts.from_package)
    return false;
  if (!facts.user_install && !facts.machine_install)
    return false;
  if (facts.protected_state)
    return facts.machine_install;
  return true;
}

}  // namespace kestrovan::core

namespace kestrovan::core {

bool installed_by_setup(const std::function<InstallFacts()>& probe) {
  static OnceValue<bool> value;
  return value.get([&] {
    if (running_from_package())
      return false;
    InstallFacts facts = probe();
    facts.from_package = false;
    return decide_installed_by_setup(facts);
  });
}

}  // namespace kestrovan::core

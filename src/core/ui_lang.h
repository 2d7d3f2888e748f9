// The user-interface language and the other facts of the process that are computed once, on
// first use, and never change while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrovan::core {

enum class UiLang { English, Korean };

// "en" or "ko", as help links write it.
std::string_view ui_lang_code(UiLang lang);

// The language a KESTROVAN_LANG value names: trimmed of white space, lower-cased in ASCII, cut
// before the first '-', '_' or '.'; "ko" and "en" decide, anything else does not.
std::optional<UiLang> ui_lang_from_env_value(std::string_view value);
// From the user's UI language: Korean when its primary language (low 10 bits) is 0x12.
UiLang ui_lang_from_langid(uint16_t langid);
// The whole rule: the variable when it decides, else the system's language.
UiLang decide_ui_lang(const std::optional<std::string>& env_value, uint16_t user_langid);

// The process's language: KESTROVAN_LANG, else the user's UI language (platform machine).
UiLang ui_lang();

// Whether the process has a package identity (the Store install).
bool running_from_package();

// Whether the process token is elevated (full), as first answered.
bool process_elevated();

// Whether this is an installed copy that an update may replace.
struct InstallFacts {
  bool from_package = false;
  bool user_install = false;     // the per-user installed program
  bool machine_install = false;  // the whole-PC installed program
  bool protected_state = false;  // the process-wide protected-state flag
};
bool decide_installed_by_setup(const InstallFacts& facts);
// The process's installed-copy flag, computed on the first call: the package flag, and the
// install facts that `probe` (the install subsystem's checks) gives at that moment.
bool installed_by_setup(const std::function<InstallFacts()>& probe);

// A process-wide value computed by its first caller; callers that come meanwhile wait, later
// callers read it. Thread-safe.
template <class T>
class OnceValue {
 public:
  template <class F>
  const T& get(F&& compute) {
    std::call_once(once_, [&] { value_.emplace(compute()); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;
};

}  // namespace kestrovan::core

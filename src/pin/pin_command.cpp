#include "pin/pin_command.h"

#include <cstdio>
#include <variant>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/ui_lang.h"
#include "hub/audit_append.h"
#include "hub/update_offer.h"
#include "pin/pin_attempts.h"
#include "pin/remembered_phones.h"
#include "platform/console.h"
#include "platform/services.h"
#include "platform/standard_input.h"
#include "state/config_paths.h"
#include "state/run_level_readers.h"

namespace kestrovan::pin {
namespace fs = std::filesystem;

namespace {

// A PIN as typed, overwritten when released.
class TypedPin {
 public:
  explicit TypedPin(std::string text) : text_(std::move(text)) {}
  TypedPin(const TypedPin&) = delete;
  TypedPin& operator=(const TypedPin&) = delete;
  ~TypedPin() {
    if (!text_.empty())
      OPENSSL_cleanse(text_.data(), text_.size());
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void print(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written)
    throw Error("writing to standard output");
}

std::string_view new_pin_prompt(core::UiLang lang) {
  return lang == core::UiLang::Korean ? "새 PIN: " : "New PIN: ";
}
std::string_view again_prompt(core::UiLang lang) {
  return lang == core::UiLang::Korean ? "한 번 더: " : "Again: ";
}

std::string read_on_terminal(std::string_view prompt) {
  print(prompt);
  auto line = platform::console().read_line_no_echo();
  if (!line.ok())
    throw Error(line.error().text).with_context("reading the PIN");
  return std::move(line).value();
}

// The PIN typed twice on the terminal, or the line given on standard input.
std::unique_ptr<TypedPin> read_new_pin(bool from_stdin) {
  auto& input = platform::standard_input();
  if (from_stdin) {
    auto line = input.read_line();
    if (!line.ok())
      throw Error(line.error().text).with_context("reading the PIN from stdin");
    return std::make_unique<TypedPin>(pin_from_stdin_line(std::move(line).value().value_or("")));
  }
  if (!input.is_terminal())
    throw Error("give the PIN on a terminal, or on stdin with --stdin");
  const core::UiLang lang = core::ui_lang();
  auto first = std::make_unique<TypedPin>(read_on_terminal(new_pin_prompt(lang)));
  const TypedPin second(read_on_terminal(again_prompt(lang)));
  if (first->text() != second.text())
    throw Error("the two PINs differ; nothing was changed");
  return first;
}

void set_command(PinState& state, bool from_stdin) {
  std::unique_ptr<TypedPin> pin = read_new_pin(from_stdin);
  try {
    set_pin(state, pin->text());
  } catch (const PinSetError& e) {
    // pin.json was replaced before a later step failed: the new PIN holds and is audited.
    if (e.pin_in_force())
      hub::append_audit_event(state.folder, "pc_pin_set", std::nullopt, "cli");
    throw;
  }
  pin.reset();
  hub::append_audit_event(state.folder, "pc_pin_set", std::nullopt, "cli");
  print(fmt::format("PIN set. Kept in {}\n", hub::store_package_data_dirs(state.folder).string()));
}

void clear_command(PinState& state) {
  if (clear_pin(state)) {
    hub::append_audit_event(state.folder, "pc_pin_cleared", std::nullopt, "cli");
    print("PIN turned off.\n");
  } else {
    print("There was no PIN.\n");
  }
}

void phones_command(PinState& state) {
  std::string text;
  for (const PhoneSummary& phone : list_remembered_phones(state.phones, pin_now())) {
    text += fmt::format("{}\t{}\tcreated_at={}\tlast_used_at={}\n", phone.label, phone.account,
                        phone.created_at, phone.last_used_at);
  }
  if (!text.empty())
    print(text);
}

}  // namespace

fs::path pin_command_folder(const fs::path& pairing_file) {
  fs::path streamer_json = pairing_file;
  if (auto moved = state::check_moved_to_elevated(&state::read_machine_text, pairing_file)) {
    const fs::path folder(*moved);
    auto facts = platform::files().facts(folder);
    if (!moved->empty() && facts.ok() && facts->exists && facts->is_directory)
      streamer_json = folder / "streamer.json";
  }
  return state::pin_folder(streamer_json);
}

std::string pin_from_stdin_line(std::string line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
    --end;
  if (end < line.size()) {
    // The cut-off tail may not be left behind in the string's buffer either.
    OPENSSL_cleanse(line.data() + end, line.size() - end);
    line.resize(end);
  }
  return line;
}

std::string pin_status_text(const PinStatus& status) {
  std::string text = fmt::format("pin: {}\n", status.unreadable ? "unreadable"
                                              : status.set      ? "on"
                                                                : "off");
  if (status.set)
    text += fmt::format("set_at: {}\n", status.set_at);
  text += fmt::format("failures: {}\n", status.failures);
  if (status.locked)
    text += fmt::format("locked_until: {}\n", status.locked_until);
  text += fmt::format("remembered_phones: {}\n", status.remembered_phones);
  return text;
}

void run_pin_command(const fs::path& pairing_file, const core::PinCommand& command) {
  std::shared_ptr<PinState> state = pin_state_new(pin_command_folder(pairing_file));
  if (const auto* set = std::get_if<core::pin::Set>(&command)) {
    set_command(*state, set->stdin_line);
  } else if (std::holds_alternative<core::pin::Clear>(command)) {
    clear_command(*state);
  } else if (std::holds_alternative<core::pin::Status>(command)) {
    print(pin_status_text(pin_status(*state, pin_now())));
  } else if (std::holds_alternative<core::pin::Phones>(command)) {
    phones_command(*state);
  } else {
    const size_t count = forget_remembered_phones(*state, "cli");
    print(fmt::format("Forgot {} remembered phone(s).\n", count));
  }
}

}  // namespace kestrovan::pin

#include "platform/sim/sim_console.h"

#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

using json = nlohmann::json;

constexpr char kConsolesFile[] = "consoles.json";

Err<SysError> no_console() {
  return sys_error(win::kInvalidHandle, "The handle is invalid.");
}

// The owner of the console that `pid` owns or shares, from consoles.json.
std::optional<uint32_t> console_owner_of(const json& consoles, uint32_t pid) {
  if (!consoles.is_object())
    return std::nullopt;
  const std::string key = std::to_string(pid);
  if (consoles.contains(key) && consoles[key].is_object())
    return pid;
  for (const auto& [owner, console] : consoles.items()) {
    if (!console.is_object() || !console.contains("members") || !console["members"].is_array())
      continue;
    for (const auto& member : console["members"])
      if (member.is_number_unsigned() && member.get<uint32_t>() == pid)
        return static_cast<uint32_t>(std::stoul(owner));
  }
  return std::nullopt;
}

}  // namespace

Outcome<> SimConsole::detach() {
  {
    std::lock_guard lock(mutex_);
    if (attached_owner_) {
      attached_owner_.reset();
      input_open_ = false;
      return Ok{};
    }
  }
  return terminal_.detach();
}

Outcome<> SimConsole::attach_to(uint32_t pid) {
  std::lock_guard lock(mutex_);
  if (attached_owner_)
    return sys_error(win::kAccessDenied, "Access is denied.");
  const auto consoles = read_json_file(root_ / kConsolesFile).value_or(json::object());
  const auto owner = console_owner_of(consoles, pid);
  if (!owner)
    return no_console();
  attached_owner_ = owner;
  return Ok{};
}

Outcome<> SimConsole::open_input() {
  std::lock_guard lock(mutex_);
  if (!attached_owner_)
    return no_console();
  input_open_ = true;
  return Ok{};
}

void SimConsole::close_input() {
  std::lock_guard lock(mutex_);
  input_open_ = false;
}

Outcome<uint32_t> SimConsole::input_mode() {
  std::lock_guard lock(mutex_);
  if (!attached_owner_ || !input_open_)
    return no_console();
  const auto consoles = read_json_file(root_ / kConsolesFile).value_or(json::object());
  const std::string key = std::to_string(*attached_owner_);
  if (!consoles.is_object() || !consoles.contains(key) || !consoles[key].is_object())
    return no_console();
  const auto& mode = consoles[key].value("input_mode", json());
  return mode.is_number_unsigned() ? mode.get<uint32_t>() : 0u;
}

Outcome<> SimConsole::set_input_mode(uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (!attached_owner_ || !input_open_)
    return no_console();
  const std::string key = std::to_string(*attached_owner_);
  bool gone = false;
  change_json_object(root_, kConsolesFile, [&](json& consoles) {
    if (!consoles.contains(key) || !consoles[key].is_object()) {
      gone = true;
      return;
    }
    consoles[key]["input_mode"] = mode;
  });
  if (gone)
    return no_console();
  return Ok{};
}

}  // namespace kestrovan::platform::sim

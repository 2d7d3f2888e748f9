#include "platform/sim/tools/sim_app_script.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "platform/command_line.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/desktop_state.h"
#include "platform/sim/machine_root.h"
#include "platform/sim/windows_paths.h"

namespace kestrovan::platform::sim::app {
namespace {

using nlohmann::json;

constexpr int32_t kBadScript = 13;

Err<SysError> bad_step(size_t index, const std::string& why) {
  return sys_error(kBadScript, fmt::format("step {}: {}", index + 1, why));
}

}  // namespace

Outcome<std::vector<Step>> parse_script(const json& script) {
  if (!script.is_object() || !script.contains("steps") || !script["steps"].is_array())
    return sys_error(kBadScript, "the script must be {\"steps\":[...]}");
  std::vector<Step> steps;
  const json& list = script["steps"];
  for (size_t i = 0; i < list.size(); ++i) {
    const json& s = list[i];
    if (!s.is_object())
      return bad_step(i, "a step must be an object");
    Step step;
    std::optional<std::string> form;
    for (const auto& [key, value] : s.items()) {
      if (key == "of") {
        if (!value.is_number_unsigned())
          return bad_step(i, "\"of\" must be a window's number from 0");
        step.of = value.get<size_t>();
        continue;
      }
      if (key == "breakaway") {
        if (!value.is_boolean() || !s.contains("spawn"))
          return bad_step(i, "\"breakaway\" goes with \"spawn\", true or false");
        continue;
      }
      if (form)
        return bad_step(i, fmt::format("one action a step: \"{}\" and \"{}\"", *form, key));
      form = key;
      if (key == "window") {
        if (!value.is_object())
          return bad_step(i, "\"window\" must be a windows.json object");
        for (const char* own : {"id", "pid", "start", "thread"}) {
          if (value.contains(own))
            return bad_step(i, fmt::format("\"{}\" is the app's own", own));
        }
        step.action = OpenWindow{value};
      } else if (key == "after") {
        if (!value.is_number_integer() || value.get<int64_t>() < 0)
          return bad_step(i, "\"after\" must be milliseconds, 0 or more");
        step.action = Wait{value.get<int64_t>()};
      } else if (key == "move") {
        auto frame = parse_rect(value);
        if (!frame || frame->width() < 0 || frame->height() < 0)
          return bad_step(i, "\"move\" must be [left, top, right, bottom]");
        step.action = MoveTo{*frame};
      } else if (key == "title") {
        if (!value.is_string())
          return bad_step(i, "\"title\" must be a text");
        step.action = Rename{value.get<std::string>()};
      } else if (key == "desktop") {
        auto g = value.is_string() ? Guid::parse(value.get<std::string>()) : std::nullopt;
        if (!g)
          return bad_step(i, "\"desktop\" must be a GUID");
        step.action = ToDesktop{*g};
      } else if (key == "show" || key == "hide" || key == "close" || key == "maximize" ||
                 key == "front") {
        if (value != true)
          return bad_step(i, fmt::format("\"{}\" must be true", key));
        if (key == "close")
          step.action = Close{};
        else if (key == "maximize")
          step.action = Maximize{};
        else if (key == "front")
          step.action = Front{};
        else
          step.action = SetVisible{key == "show"};
      } else if (key == "spawn") {
        if (!value.is_string() || value.get<std::string>().empty())
          return bad_step(i, "\"spawn\" must be a command line");
        step.action = SpawnChild{value.get<std::string>(), s.value("breakaway", false) == true};
      } else if (key == "exit") {
        if (!value.is_number_integer())
          return bad_step(i, "\"exit\" must be an exit code");
        step.action = Exit{value.get<int>()};
      } else {
        return bad_step(i, fmt::format("unknown step \"{}\"", key));
      }
    }
    if (!form)
      return bad_step(i, "no action");
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<int> run_script(const std::vector<Step>& steps) {
  DesktopStore store(machine_root());
  const auto self = static_cast<uint32_t>(::getpid());
  std::vector<WindowId> windows;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    auto fail = [&](const std::string& why) -> std::optional<int> {
      std::fprintf(stderr, "kestrovan-sim-app: step %zu: %s\n", i + 1, why.c_str());
      return 1;
    };
    WindowId target = 0;
    if (!std::holds_alternative<OpenWindow>(step.action) &&
        !std::holds_alternative<Wait>(step.action) && !std::holds_alternative<Exit>(step.action) &&
        !std::holds_alternative<SpawnChild>(step.action)) {
      const size_t index = step.of.value_or(windows.size() - 1);
      if (windows.empty() || index >= windows.size())
        return fail("no such window of this app");
      target = windows[index];
    }
    Outcome<void> done;
    if (const auto* open = std::get_if<OpenWindow>(&step.action)) {
      json spec = open->spec;
      spec["pid"] = self;  // with its start time: this incarnation's window
      auto id = open_window(store, spec, self);
      if (!id)
        return fail(id.error().text);
      windows.push_back(*id);
    } else if (const auto* wait = std::get_if<Wait>(&step.action)) {
      platform::clock().sleep_for(std::chrono::milliseconds(wait->ms));
    } else if (const auto* move = std::get_if<MoveTo>(&step.action)) {
      done = move_window(store, target, move->frame);
    } else if (const auto* rename = std::get_if<Rename>(&step.action)) {
      done = change_window(store, target, {{"title", rename->title}});
    } else if (const auto* to = std::get_if<ToDesktop>(&step.action)) {
      done = change_window(store, target, {{"desktop", to->desktop.text()}});
    } else if (const auto* visible = std::get_if<SetVisible>(&step.action)) {
      done = change_window(store, target, {{"visible", visible->visible}});
    } else if (std::holds_alternative<Close>(step.action)) {
      done = close_window(store, target);
    } else if (std::holds_alternative<Maximize>(step.action)) {
      done = change_window(store, target, {{"placement", "maximized"}});
    } else if (std::holds_alternative<Front>(step.action)) {
      done = front_window(store, target);
    } else if (const auto* spawn = std::get_if<SpawnChild>(&step.action)) {
      const auto args = split_command_line(spawn->command_line);
      std::filesystem::path program = args.empty() ? std::string() : args.front();
      if (!program.is_absolute()) {
        if (auto host = host_path_of(drive_c(machine_root()), program.string()))
          program = *host;
      }
      SpawnRequest request{.application = program,
                           .command_line = spawn->command_line,
                           .breakaway = spawn->breakaway};
      auto child = processes().spawn(request);
      if (!child)
        return fail("spawn: " + child.error().text);
    } else if (const auto* exit = std::get_if<Exit>(&step.action)) {
      return exit->code;
    }
    if (!done)
      return fail(done.error().text);
  }
  return std::nullopt;
}

}  // namespace kestrovan::platform::sim::app

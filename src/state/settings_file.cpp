#include "state/settings_file.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/services.h"
#include "state/text_rules.h"
#include "state/toml_lexing.h"
#include "state/toml_reader.h"

namespace kestrovan::state {
namespace {

constexpr char kLogTarget[] = "kestrovan_streamer::settings";

Error parse_error(toml::Error e, const std::string& text, const std::filesystem::path& path) {
  if (!e.text) e.text = text;
  return Error(e.render()).with_context(fmt::format("parsing {}", path.string()));
}

}  // namespace

std::string check_settings(const Settings& settings) {
  std::vector<std::string> seen;
  for (const AppSpec& app : settings.apps.list) {
    std::string name = toml::quoted(app.name);
    if (is_blank(app.name)) return "[[apps.list]] needs a name";
    if (is_blank(app.command)) return fmt::format("app {} needs a command", name);
    std::string lowered = lower_case(app.name);
    for (const std::string& earlier : seen) {
      if (earlier == lowered) return fmt::format("two apps are both named {}", name);
    }
    seen.push_back(std::move(lowered));
    if (app.launch_timeout_secs && *app.launch_timeout_secs == 0) {
      return fmt::format("app {}: launch_timeout_secs must be at least 1", name);
    }
  }
  if (settings.apps.launch_timeout_secs == 0) return "apps.launch_timeout_secs must be at least 1";
  return {};
}

Settings load_settings_file(const std::filesystem::path& path) {
  auto read = platform::files().read(path);
  if (!read.ok()) {
    int32_t code = read.error().code;
    if (code == platform::win::kFileNotFound || code == platform::win::kPathNotFound) {
      KLOG_DEBUG(kLogTarget, fmt::format("no {}; using default settings", path.string()));
      return Settings{};
    }
    throw Error(read.error().text).with_context(fmt::format("reading {}", path.string()));
  }
  const std::string& text = read.value();
  if (toml::first_invalid_utf8(text)) {
    throw Error("stream did not contain valid UTF-8").with_context(fmt::format("reading {}", path.string()));
  }
  auto tree = toml::parse(text);
  if (!tree.ok()) throw parse_error(std::move(tree).take_error(), text, path);
  auto settings = de_settings_toml(tree.value());
  if (!settings.ok()) throw parse_error(std::move(settings).take_error(), text, path);
  if (std::string failure = check_settings(settings.value()); !failure.empty()) throw Error(std::move(failure));
  return std::move(settings).value();
}

std::string example_settings_text() {
  return R"(# streamer.toml: settings of the Kestrovan streamer.
#
# Every key is optional; the active lines below are the values used when the key (or the whole
# file) is absent. Lines starting with '#' are comments. The file is read when the streamer
# starts; restart it after a change.

[apps]
# Which apps are closed when a viewer's session ends:
#   "never"     leave every app open
#   "launched"  close only an app that the streamer itself started
#   "always"    close the streamed app, also one that was already open
close_on_disconnect = "launched"

# Seconds from the polite request to close an app to ending it by force (for an app that waits
# on a prompt to save its changes).
close_grace_secs = 5

# Seconds an app is kept as it is after a lost connection, for the viewer to come back, before
# the close rule applies. After the viewer disconnects on purpose there is no wait.
reconnect_wait_secs = 120

# Seconds to wait for an app's window after starting it (at least 1). An app below may set its
# own.
launch_timeout_secs = 60

# Apps the viewer can always pick, running or not; picking one starts it. Remove the '#' in
# front of an entry's lines to use it. Names must differ, letter case aside.
#
# [[apps.list]]
# name = "Notepad"
# command = "C:\\Windows\\System32\\notepad.exe"
# args = []
# working_dir = "C:\\Users\\Public\\Documents"
# match_exe = "notepad.exe"            # the program file that shows the app's window
# launch_timeout_secs = 30             # this app's own wait for its window
# resize = "auto"                      # "auto" fits the window to the viewer, "never" leaves it
#
# [[apps.list]]
# name = "Game"
# command = "D:\\Games\\Game\\Game.exe"
# args = ["-windowed"]
# match_title = "Game"                 # the window's title, for a program started by a launcher
# resize = "never"

[clipboard]
# Whether the PC's and the viewer's clipboards follow each other (text only).
enabled = true

# The largest text exchanged at once, in bytes: larger text from the viewer is dropped, text
# sent to the viewer is cut to its start.
max_bytes = 1048576
)";
}

}  // namespace kestrovan::state

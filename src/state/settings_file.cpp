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

constexpr char kTarget[] = "kestrovan_streamer::settings";

Error parse_error(toml::Error e, const std::string& text, const std::filesystem::path& path) {
  if (!e.text)
    e.text = text;
  return Error(e.render()).with_context(fmt::format("parsing {}", path.string()));
}

}  // namespace

std::string check_settings(const Settings& settings) {
  std::vector<std::string> seen;
  for (const AppSpec& app : settings.apps.list) {
    std::string name = toml::quoted(app.name);
    if (is_blank(app.name))
      return "[[apps.list]] needs a name";
    if (is_blank(app.command))
      return fmt::format("app {} needs a command", name);
    std::string lowered = lower_case(app.name);
    for (const std::string& earlier : seen) {
      if (earlier == lowered)
        return fmt::format("two apps are both named {}", name);
    }
    seen.push_back(std::move(lowered));
    if (app.launch_timeout_secs && *app.launch_timeout_secs == 0) {
      return fmt::format("app {}: launch_timeout_secs must be at least 1", name);
    }
  }
  if (settings.apps.launch_timeout_secs == 0)
    return "apps.launch_timeout_secs must be at least 1";
  return {};
}

Settings load_settings_file(const std::filesystem::path& path) {
  auto read = platform::files().read(path);
  if (!read.ok()) {
    if (platform::is_missing(read.error())) {
      KLOG_DEBUG(kTarget, fmt::format("no {}; using default settings", path.string()));
      return Settings{};
    }
    throw Error(read.error().text).with_context(fmt::format("reading {}", path.string()));
  }
  const std::string& text = read.value();
  if (toml::first_invalid_utf8(text)) {
    throw Error("stream did not contain valid UTF-8")
        .with_context(fmt::format("reading {}", path.string()));
  }
  auto tree = toml::parse(text);
  if (!tree.ok())
    throw parse_error(std::move(tree).take_error(), text, path);
  auto settings = de_settings_toml(tree.value());
  if (!settings.ok())
    throw parse_error(std::move(settings).take_error(), text, path);
  if (std::string failure = check_settings(settings.value()); !failure.empty())
    throw Error(std::move(failure));
  return std::move(settings).value();
}

std::string example_settings_text() {
  return R"(# Kestrovan streamer settings (streamer.toml)
# This file is optional: without it, the defaults below apply. It goes next to streamer.json (the
# pairing details), or its path is passed with --settings.

[apps]
# What happens to the streamed app when a viewer's session ends:
#   "launched"  close only apps that Kestrovan started itself (the default)
#   "never"     always leave them open
#   "always"    always close them, apps you opened yourself too
close_on_disconnect = "launched"

# Seconds from the close request (WM_CLOSE) to ending the app by force, for an app that stays
# open on a "Save changes?" dialog.
close_grace_secs = 5

# When the connection is lost (not you pressing "Disconnect", but a switch of network and the
# like): seconds to wait for the viewer to come back before apps are closed by the rule above. A
# viewer that comes back to the same window within it finds the app as it was. When you
# disconnect there is no wait.
reconnect_wait_secs = 120

# Seconds to wait for an app's window after starting it. One app can have its own value in its
# [[apps.list]] entry.
launch_timeout_secs = 60

# The apps below are always offered to the viewer, running or not; Kestrovan starts one when the
# viewer picks it. Remove the '#' in front of an entry's lines to use it.
#
# An app's command names its program as Windows does:
#   a full path, with '\' or '/' (a TOML "..." text doubles each '\', a '...' text does not):
#     command = "C:\\Program Files\\Acme\\acme.exe"   command = 'C:\Program Files\Acme\acme.exe'
#   %NAME% references to the environment:  command = '%ProgramFiles%\Acme\acme.exe'
#   a program's name alone, found where Windows looks for programs (the folder of this program,
#   the current folder, System32, Windows, the folders of PATH, then the App Paths registrations):
#     command = "mspaint.exe"
#   a whole command line, the program in quotes and arguments after it:
#     command = '"C:\Program Files\Acme\acme.exe" --full-screen'
# Arguments are best given in args, one text each: args = ["--full-screen"].

# [[apps.list]]
# name = "Notepad"
# command = "C:\\Windows\\System32\\notepad.exe"
# args = []
# # A running window is told by the command's file name by default; match_exe names it outright.
# match_exe = "notepad.exe"

# [[apps.list]]
# name = "Calculator"
# command = "calc.exe"
# # Calculator does not show the window itself, so it is found by its title, as Windows shows it
# # in this PC's language.
# match_title = "Calculator"

# [[apps.list]]
# name = "Paint"
# command = "mspaint.exe"
# match_exe = "mspaint.exe"

# [[apps.list]]
# name = "Slow program"
# command = "C:\\Program Files\\Slow Program\\slow.exe"
# # Seconds to wait for this app's window; leaving it out means the value above.
# launch_timeout_secs = 600

# [[apps.list]]
# name = "Game"
# command = "C:\\Program Files (x86)\\Game\\game.exe"
# # Leaving resize out means "auto": fit the window to the phone, but leave apps running full
# # screen as they are. "never" never fits the window.
# resize = "never"

[clipboard]
# Whether the tablet's and the PC's clipboards follow each other: text copied on the tablet goes
# to the PC's clipboard, to paste with Ctrl+V in the app; text copied in an app on the PC goes to
# the tablet's clipboard. Only text is exchanged.
enabled = true

# The largest size exchanged at once, in bytes: from the tablet anything larger is dropped, to the
# tablet only the start is sent.
max_bytes = 1048576
)";
}

}  // namespace kestrovan::state

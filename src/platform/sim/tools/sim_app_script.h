// The script of kestrovan-sim-app, the test program that plays an app on the simulated machine:
// a real process whose windows are simulated and belong to it (its pid and start time). It
// reads the script from `--sim-script FILE`, else from the sidecar "<its program file>.sim.json",
// so that it obeys even when started with an app's own arguments:
//   {"steps":[{"window":{"class":"AcmeMain","title":"Acme","frame":[100,100,900,700]}},
//             {"after":1000}, {"move":[2000,100,2800,700]}, {"title":"Acme - a.txt"},
//             {"desktop":"{6F7A1C2B-3D4E-4F50-8192-A3B4C5D6E7F8}"}, {"hide":true},
//             {"show":true}, {"maximize":true}, {"front":true}, {"close":true}, {"exit":3}]}
// `{"spawn":"<command line>"}` starts a child (to play a launcher): a Windows command line whose
// first item is the program (a host path, or a C: or Z: path); with "breakaway": true the child
// leaves this process's job (CREATE_BREAKAWAY_FROM_JOB).
// `window` opens a window (a windows.json object without "id", "pid", "start" or "thread");
// `after` waits that many milliseconds; `move` puts the visible frame at [l,t,r,b]; `title`
// renames; `desktop` moves the window to that virtual desktop (added to the machine's list when
// it is not there yet), where it is cloaked while another desktop is on screen; `hide` and `show`
// change its visibility; `maximize` maximises it on its monitor; `front` brings it to the front
// (foreground, top of its band), as a click on it would; `close` destroys it; `exit` ends the process with the code. A step on a
// window acts on the one opened last, or with "of": N on the N-th opened (from 0). After the last
// step the process waits until it is ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/guid.h"
#include "platform/outcome.h"
#include "platform/rect.h"

namespace kestrovan::platform::sim::app {

struct OpenWindow {
  nlohmann::json spec;
};
struct Wait {
  int64_t ms = 0;
};
struct MoveTo {
  Rect frame;
};
struct Rename {
  std::string title;
};
struct ToDesktop {
  Guid desktop;
};
struct SetVisible {
  bool visible = true;
};
struct Close {};
struct Maximize {};
struct Front {};
struct Exit {
  int code = 0;
};
struct SpawnChild {
  std::string command_line;
  bool breakaway = false;
};

using Action =
    std::variant<OpenWindow, Wait, MoveTo, Rename, ToDesktop, SetVisible, Close, Exit, SpawnChild,
                 Maximize, Front>;

struct Step {
  Action action;
  std::optional<size_t> of;  // the window acted on, by opening order; none: the last opened
};

// The steps of a script; a step of an unknown or wrongly shaped form is refused with its number.
Outcome<std::vector<Step>> parse_script(const nlohmann::json& script);

// Plays the steps as the calling process; returns the exit code of an `exit` step, or none when
// the steps ran out. A step that the machine refuses ends the run with code 1 and a line on
// standard error.
std::optional<int> run_script(const std::vector<Step>& steps);

}  // namespace kestrovan::platform::sim::app

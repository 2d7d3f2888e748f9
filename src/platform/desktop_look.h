// DesktopLook: a run of desktop queries on one thread that together make one look at the desktop
// (a walk down the z-order from the top window). While one is on the stack, a desktop may answer
// every query of the run from the desktop as it was at the run's first query, as a walk over a
// window list that changes under it may see it anyway; a change this thread makes meanwhile is
// seen at once. Runs nest; the outermost one counts.
#pragma once

namespace kestrovan::platform {

class DesktopLook {
 public:
  DesktopLook() {
    if (state().depth++ == 0)
      state().fresh = false;
  }
  ~DesktopLook() {
    if (--state().depth == 0)
      state().fresh = false;
  }
  DesktopLook(const DesktopLook&) = delete;
  DesktopLook& operator=(const DesktopLook&) = delete;

  // What a desktop keeps for the run on this thread: `fresh` once it has looked for changes in
  // this run, cleared when the thread changes something.
  struct State {
    int depth = 0;
    bool fresh = false;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
};

}  // namespace kestrovan::platform

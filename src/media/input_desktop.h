// Whether the desktop that receives keyboard and mouse input counts as locked, for the input
// side, the window scene, the session and the window control. Each change of the input desktop
// is logged once; when the screen saver has the input, a small mouse movement made on a thread
// of its own ("end-screen-saver", at most one every 2 s) ends it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovan::media {

// True when the input desktop counts as locked: LockApp.exe is in front, or the input desktop
// cannot be opened or named (what this process cannot see into is not the user's desktop), or
// its name is neither "Default" nor "Screen-saver" (ASCII case-insensitive). Never fails; callable
// from any thread.
bool check_input_desktop();

// The body of the "end-screen-saver" thread: joins the input desktop and moves the pointer 24 px
// right and back in one call; the number of input events sent.
uint32_t end_screen_saver_thread();

// A desktop name as GetUserObjectInformationW filled its 64-unit buffer: the units up to the
// first NUL (all of them when there is none), unpaired surrogates read as U+FFFD.
std::string desktop_name_from_units(std::u16string_view units);

// Tests: forgets the last desktop seen and the last screen-saver touch.
void reset_input_desktop_state_for_testing();

}  // namespace kestrovan::media

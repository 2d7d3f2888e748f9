// The memory allocator's arenas. glibc's malloc gives a thread that meets contention an arena of
// its own (up to eight per processor), and an arena's pages, once touched, mostly stay with the
// process after its threads are gone. A long-running program whose sessions each start a dozen
// short-lived threads (capture, encoder workers, input, window control, blocking workers) grew by
// tens of megabytes at irregular sessions that way, none of it live objects. Bounding the arenas
// early, before any thread starts, keeps that memory reused. Windows' heap has no such arenas.
#pragma once

namespace kestrovan::platform {

// The arenas a program's allocations are spread over at most; set by bound_allocator_arenas.
inline constexpr int kProgramAllocatorArenas = 1;

// Lets the allocator make at most `arenas` arenas (the main one included) from now on. Call it
// first thing in main; arenas made before it stay. Without effect when the allocator is not
// glibc's (a sanitizer's own, Windows' heap); true when the bound was taken.
bool bound_allocator_arenas(int arenas);

// The number of arenas the allocator has made so far (0 when it cannot say).
int allocator_arena_count();

}  // namespace kestrovan::platform

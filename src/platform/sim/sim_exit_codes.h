// Exit codes wider than a Linux exit status: a Windows process ends with any 32-bit code, a Linux
// one with eight bits. A program of the simulated machine notes a wider code in the machine's
// run/exit/ folder before it exits, under its id and start time, and the child handles that the
// machine gives out answer the noted code once the process has ended with its low eight bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/processes.h"

namespace kestrovan::platform::sim {

// Notes `code` for this process when it does not fit an exit status; nothing otherwise, or when
// no machine root is set.
void note_exit_code(int64_t code);

// The code noted for the process `pid` started at `start`, taken (the note is removed).
std::optional<int32_t> take_noted_exit_code(const std::filesystem::path& root,
                                            uint32_t pid,
                                            uint64_t start);

// `child` answering a noted code in place of its exit status.
std::unique_ptr<Child> with_noted_exit_code(const std::filesystem::path& root,
                                            std::unique_ptr<Child> child,
                                            uint64_t start);

}  // namespace kestrovan::platform::sim

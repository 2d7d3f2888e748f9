// How an error ends the process: "Error: " and the error's full description on standard error,
// exit code 1. The full description is the outermost text, then, when there are causes, a blank
// line, "Caused by:" and one indented line per cause (numbered when there are several).
#pragma once

#include <string>

#include "base/error.h"

namespace kestrovan::core {

inline constexpr int kErrorExitCode = 1;

std::string full_description(const Error& error);
// "Error: " + full_description + "\n".
std::string exit_text(const Error& error);

}  // namespace kestrovan::core

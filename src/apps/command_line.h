// Splitting a Windows command-line text into arguments (the platform's one splitter).
#pragma once

#include "platform/command_line.h"

namespace kestrovan::apps {

using platform::split_command_line;

}  // namespace kestrovan::apps

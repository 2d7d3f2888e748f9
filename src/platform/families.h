// Every family's interface, for the registry's own translation unit and the mains.
#pragma once

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/network.h"
#include "platform/program_update.h"
#include "platform/run_value.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/standard_input.h"
#include "platform/tokens.h"
#include "platform/window_events.h"

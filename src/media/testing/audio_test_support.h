// Shared by the audio tests: the log sink that keeps record lines.
#pragma once

#include "base/testing/recorded_log_test_support.h"

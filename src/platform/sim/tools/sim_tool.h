// The commands of kestrovan-sim. Each answers its exit code: 0 done, 1 the machine refused
// (a window that does not exist, a file that does not parse), 2 a bad argument; a failure prints
// one line on standard error.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::platform::sim::tool {

inline constexpr int kDone = 0;
inline constexpr int kRefused = 1;
inline constexpr int kBadArgument = 2;

int monitor_command(const std::vector<std::string>& args);
int window_command(const std::vector<std::string>& args);
int show_command(const std::vector<std::string>& args);
int trust_command(const std::vector<std::string>& args);
int duplicate_command(const std::vector<std::string>& args);
int encoder_command(const std::vector<std::string>& args);
int lock_command(const std::vector<std::string>& args);
int unlock_command(const std::vector<std::string>& args);
int uac_command(const std::vector<std::string>& args);
int service_command(const std::vector<std::string>& args);
int screensaver_command(const std::vector<std::string>& args);
int input_command(const std::vector<std::string>& args);
int clipboard_command(const std::vector<std::string>& args);
int ui_command(const std::vector<std::string>& args);

// Prints "kestrovan-sim: <text>" on standard error and gives `code`.
int fail(int code, const std::string& text);

}  // namespace kestrovan::platform::sim::tool

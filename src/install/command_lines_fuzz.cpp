// Arbitrary bytes as the head of a program file (PE and ELF headers, note segments) and as
// command-line arguments and path texts: nothing may crash or read past the input, and every
// quoted argument must come back from the command line as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "install/command_lines.h"
#include "install/install_paths.h"
#include "platform/command_line.h"

using namespace kestrovan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)install::pe_subsystem_of(std::as_bytes(std::span(data, size)));

  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)install::normalized_path_text(text);
  (void)install::path_within(text, text.substr(0, text.size() / 2));

  // Arguments split at NUL bytes (which a command line cannot carry).
  std::vector<std::string> args;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  args.push_back(current);
  const auto split = platform::split_command_line(install::command_line_text("program.exe", args));
  if (split.size() != args.size() + 1)
    std::abort();
  for (size_t i = 0; i < args.size(); ++i) {
    if (split[i + 1] != args[i])
      std::abort();
  }
  return 0;
}

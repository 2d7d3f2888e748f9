// The command line and the KESTROVAN_LOG / KESTROVAN_LANG values are outside input: whatever
// they hold, parsing answers a Cli, a parser exit or a filter, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cli.h"
#include "core/log_filter.h"
#include "core/ui_lang.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto filter = kestrovan::core::LogFilter::from_env_value(text);
  (void)filter.enabled(kestrovan::log::Level::Info, "kestrovan_streamer::hub");
  (void)kestrovan::core::decide_ui_lang(text, 0x0409);

  // Arguments are the NUL-separated pieces of the input.
  std::vector<std::string> args = {"kestrovan-streamer"};
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (args.size() > 64)
    args.resize(64);
  auto result = kestrovan::core::parse_command_line(args);
  (void)result;
  return 0;
}

// Log filter directives: a comma-separated list where a bare level ("info") sets the level of
// every target, "target=level" sets it for every target whose name begins with that text (a plain
// prefix test that does not stop at module boundaries), a bare target enables all its levels,
// and "off" silences. The longest matching target prefix decides; a target that matches no
// directive takes the bare level, and without one it is silenced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kestrovan::core {

// The environment variable whose text replaces the default filter of an ordinary mode.
inline constexpr char kLogFilterEnv[] = "KESTROVAN_LOG";

// Info for every target; warn for the WebRTC stack's top-level modules; nothing of the TLS
// client's certificate verifier.
inline constexpr std::string_view kDefaultLogFilter =
    "info,kestrovan_rtc=warn,kestrovan_ice=warn,kestrovan_webrtc=warn,kestrovan_tls::verifier=off";
// The lock-screen service and its helper: the program's own records at info and above only.
inline constexpr std::string_view kServiceLogFilter = "kestrovan_streamer=info";

class LogFilter {
 public:
  // Nullopt when any directive does not parse (or the text holds none).
  static std::optional<LogFilter> parse(std::string_view text);
  // The ordinary filter: the variable's text when it is set, valid UTF-8 and parses as a whole;
  // otherwise the default filter.
  static LogFilter from_env_value(const std::optional<std::string>& value);

  bool enabled(log::Level level, std::string_view target) const;
  // The most verbose level any target may get; nullopt when everything is off.
  std::optional<log::Level> max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;
    std::optional<log::Level> level;  // nullopt: off
  };
  std::optional<log::Level> bare_;  // nullopt: off (or none given)
  std::vector<Directive> directives_;
  std::optional<log::Level> max_level_;
};

}  // namespace kestrovan::core

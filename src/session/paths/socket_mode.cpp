#include "session/paths/socket_mode.h"

#include <fmt/format.h>

namespace kestrovan::session {

std::string socket_mode_text(SocketMode mode) {
  std::string text;
  if (mode.plain)
    text = "plain";
  if (mode.wildcard)
    text += text.empty() ? "wildcard" : " wildcard";
  if (text.empty())
    text = "native";
  if (mode.icmp_reports)
    text += " +icmp";
  return text;
}

std::string socket_mode_debug(SocketMode mode) {
  return fmt::format("SocketMode {{ wildcard: {}, plain: {}, icmp_reports: {} }}", mode.wildcard,
                     mode.plain, mode.icmp_reports);
}

}  // namespace kestrovan::session

#include "core/exit_rule.h"

#include <fmt/format.h>

namespace kestrovan::core {

std::string full_description(const Error& error) {
  const auto& chain = error.chain();
  std::string out = chain.front();
  if (chain.size() == 1)
    return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) {
    out += "\n    " + chain[1];
    return out;
  }
  for (size_t i = 1; i < chain.size(); ++i)
    fmt::format_to(std::back_inserter(out), "\n    {}: {}", i - 1, chain[i]);
  return out;
}

std::string exit_text(const Error& error) {
  return "Error: " + full_description(error) + "\n";
}

}  // namespace kestrovan::core

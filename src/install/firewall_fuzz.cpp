// Arbitrary bytes as netsh's output and as a text put into the logon task's XML: every program
// path read from a line is a part of that line with no white space at its end, and the escaped
// text holds no markup character and reads back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/firewall_rules.h"
#include "install/logon_task.h"

using namespace kestrovan;

namespace {

std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool entity = false;
    for (const auto& [name, c] : {std::pair<std::string_view, char>{"&amp;", '&'},
                                  {"&lt;", '<'},
                                  {"&gt;", '>'},
                                  {"&quot;", '"'}}) {
      if (text.substr(i).starts_with(name)) {
        out += c;
        i += name.size();
        entity = true;
        break;
      }
    }
    if (!entity)
      out += text[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& program : install::rule_programs(text)) {
    if (text.find(program) == std::string::npos)
      std::abort();
    if (!program.empty() && (program.back() == ' ' || program.back() == '\t' ||
                             program.back() == '\r' || program.back() == '\n'))
      std::abort();
  }
  const std::string escaped = install::xml_escape(text);
  if (escaped.find_first_of("<>\"") != std::string::npos || unescaped(escaped) != text)
    std::abort();
  return 0;
}

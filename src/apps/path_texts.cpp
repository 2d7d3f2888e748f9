#include "apps/path_texts.h"

#include "state/text_rules.h"

namespace kestrovan::apps {

std::string_view unquoted(std::string_view text) {
  text = state::trim_white_space(text);
  while (!text.empty() && text.front() == '"')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '"')
    text.remove_suffix(1);
  return text;
}

std::string_view command_file_name(std::string_view command) {
  const std::string_view text = state::trim_white_space(command);
  if (text.size() > 1 && text.front() == '"') {
    const size_t close = text.find('"', 1);
    if (close != std::string_view::npos)
      return file_name_of(text.substr(1, close - 1));
  }
  return file_name_of(command);
}

}  // namespace kestrovan::apps

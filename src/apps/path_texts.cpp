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

}  // namespace kestrovan::apps

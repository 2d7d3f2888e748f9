#include "apps/appx_manifest.h"

#include "base/ascii.h"
#include "base/path_text.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of `name` in a tag: the name after white space, "=" (white space around it allowed),
// a double or single quote, and the text up to the next quote of the same kind.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !is_space(tag[at - 1]))
      continue;
    size_t i = at + name.size();
    while (i < tag.size() && is_space(tag[i]))
      ++i;
    if (i >= tag.size() || tag[i] != '=')
      continue;
    ++i;
    while (i < tag.size() && is_space(tag[i]))
      ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\''))
      continue;
    const char quote = tag[i];
    const size_t end = tag.find(quote, i + 1);
    if (end == std::string_view::npos)
      continue;
    return tag.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_appx_manifest_app(std::string_view manifest, std::string_view id) {
  constexpr std::string_view kOpen = "<application";
  for (size_t at = 0; at + kOpen.size() < manifest.size(); ++at) {
    if (!ascii_iequal(manifest.substr(at, kOpen.size()), kOpen) ||
        !is_space(manifest[at + kOpen.size()])) {
      continue;
    }
    const size_t end = manifest.find('>', at);
    const std::string_view tag =
        manifest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const auto tag_id = attribute(tag, "Id");
    if (!tag_id || !ascii_iequal(*tag_id, id)) {
      if (end == std::string_view::npos)
        return std::nullopt;
      at = end;
      continue;
    }
    const auto executable = attribute(tag, "Executable");
    if (!executable)
      return std::nullopt;
    const std::string name = state::lower_case(file_name_of(*executable));
    if (!name.ends_with(".exe"))
      return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace kestrovan::apps

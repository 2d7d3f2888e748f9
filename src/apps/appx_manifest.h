// The program file a Store app's package manifest (AppxManifest.xml) names for one of its
// applications. A plain scan of the text, not an XML parser: the manifest is outside input, and
// only the <Application> tags' Id and Executable attributes matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::apps {

// The Executable of the <Application> tag (tag name ignoring ASCII case) whose Id equals `id`
// ignoring ASCII case: its file name, lower-cased; none unless it ends in ".exe".
std::optional<std::string> read_appx_manifest_app(std::string_view manifest, std::string_view id);

}  // namespace kestrovan::apps

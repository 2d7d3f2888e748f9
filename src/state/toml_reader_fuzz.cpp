// Fuzz target: the TOML reader in both grammars, the settings mapping and error rendering must
// never crash, hang or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/settings.h"
#include "state/toml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (toml::Grammar grammar : {toml::Grammar::V1_1, toml::Grammar::V1_0}) {
    auto tree = toml::parse(text, grammar);
    if (!tree.ok()) {
      (void)tree.error().render();
      continue;
    }
    auto settings = de_settings_toml(tree.value());
    if (!settings.ok()) {
      toml::Error e = settings.error();
      e.text = std::string(text);
      (void)e.render();
    }
  }
  return 0;
}

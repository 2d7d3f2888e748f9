// Outside texts and blocks the apps read: a Store package's manifest, shortcut arguments, a
// certificate subject, a program's version block. Nothing may crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/appx_manifest.h"
#include "apps/command_line.h"
#include "apps/signers.h"
#include "apps/version_resource.h"

using namespace kestrovan::apps;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  (void)read_appx_manifest_app(text.substr(cut), text.substr(0, cut));
  (void)split_command_line(text);
  (void)signer_name_of_subject(text);
  const auto block = std::as_bytes(std::span(data, size));
  (void)version_of_block(block);
  (void)version_string(block, "FileDescription");
  return 0;
}

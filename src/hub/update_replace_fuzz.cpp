// The readers of a downloaded installer's markers (the server-URL trailer at its end and the
// version marker anywhere in it), and the checks built on them, with the bytes' own hash so that
// every check past the first is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/program_file.h"
#include "hub/update_replace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kestrovan::core::read_server_url_trailer(bytes);
  (void)kestrovan::core::find_version_marker(bytes);
  (void)kestrovan::hub::check_update_installer(bytes, kestrovan::core::sha256_hex(bytes), "0.5.11");
  return 0;
}

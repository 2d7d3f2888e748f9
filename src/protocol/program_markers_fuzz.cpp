// Arbitrary file bytes: the marker readers never crash, and stamping a URL onto any file leaves a
// trailer that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/program_markers.h"

using namespace kestrovan::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  (void)find_version_marker(file);
  (void)read_server_url_trailer(file);
  std::vector<uint8_t> copy(data, data + size);
  if (!server_url_trailer(copy, "https://hub.example/").ok()) std::abort();
  auto tail = std::span(copy).last(std::min(copy.size(), kTrailerMaxBytes));
  if (read_server_url_trailer(tail) != "https://hub.example/") std::abort();
  return 0;
}

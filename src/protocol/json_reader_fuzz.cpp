// Reads arbitrary bytes as each kind of wire text; whatever reads must write and read back to the
// same value, and nothing may crash, however deep or malformed the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/http_bodies.h"
#include "protocol/hub_messages.h"
#include "protocol/json_map.h"
#include "protocol/managed_config.h"

namespace {

using namespace kestrovan::protocol;

template <class T>
void round_trip(std::string_view text) {
  auto first = json::read_text_as<T>(text);
  if (!first) return;
  std::string written = json::write_text(*first);
  auto second = json::read_text_as<T>(written);
  if (!second || !(*second == *first)) std::abort();
  // The indented form reads back the same too.
  auto third = json::read_text_as<T>(json::write_text(*first, json::JsonWriter::Style::Pretty));
  if (!third || !(*third == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<ServerToStreamer>(text);
  round_trip<ManagedConfig>(text);
  round_trip<PairingResult>(text);
  round_trip<EnrollResponse>(text);
  return 0;
}

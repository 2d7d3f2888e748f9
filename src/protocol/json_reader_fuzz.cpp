// Reads arbitrary bytes as each kind of wire text; whatever reads must write and read back to the
// same value, and nothing may crash, however deep or malformed the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/http_bodies.h"
#include "protocol/hub_messages.h"
#include "protocol/json_map.h"
#include "protocol/managed_config.h"
#include "protocol/viewer_messages.h"

namespace {

using namespace kestrovan::protocol;

// Pointer positions that are not finite are written as null, which does not read back.
bool writable(const ServerToStreamer&) { return true; }
bool writable(const ManagedConfig&) { return true; }
bool writable(const PairingResult&) { return true; }
bool writable(const EnrollResponse&) { return true; }
bool writable(const ViewerInput& input) {
  return std::visit(
      [](const auto& v) {
        if constexpr (requires { v.x; }) return std::isfinite(v.x) && std::isfinite(v.y);
        return true;
      },
      static_cast<const viewer_input::Variant&>(input));
}

template <class T>
void round_trip(std::string_view text) {
  auto first = json::read_text_as<T>(text);
  if (!first || !writable(*first)) return;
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
  round_trip<ViewerInput>(text);
  return 0;
}

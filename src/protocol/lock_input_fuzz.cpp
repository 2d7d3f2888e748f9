// Arbitrary bytes on the lock helper's input pipe: framing and decoding never crash, and every
// message that decodes encodes again (when it fits) to a text that decodes to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/lock_input.h"

using namespace kestrovan::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LockInputFrameReader reader;
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty() && !reader.broken()) {
    rest = rest.subspan(reader.feed(rest));
    while (auto message = reader.poll()) {
      if (!message->ok()) continue;
      const ViewerInput& input = message->value();
      bool finite = std::visit(
          [](const auto& v) {
            if constexpr (requires { v.x; }) return std::isfinite(v.x) && std::isfinite(v.y);
            return true;
          },
          static_cast<const viewer_input::Variant&>(input));
      auto encoded = encode_viewer_input(input);
      if (!encoded.ok() || !finite) continue;
      auto again = decode_lock_input(encoded->text());
      if (!again.ok() || !(again.value() == input)) std::abort();
    }
  }
  return 0;
}

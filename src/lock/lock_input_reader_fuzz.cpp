// Arbitrary bytes as the input pipe of the lock helper: its messages read, decoded and turned
// into input records as the reader does, the records going to a recorder. Whatever passes must
// keep to the limits; nothing may crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>

#include "lock/lock_input_reader.h"
#include "lock/lock_protocol.h"
#include "protocol/lock_input.h"

using namespace kestrovan;
using namespace kestrovan::lock;

namespace {

class Recorder final : public SecureInputTarget {
 public:
  ScreenMetrics screen_metrics() override { return {1920, 1080, -1280, -200, 3200, 1480}; }
  LockResult<void> send(const platform::InputRecord& record) override {
    if (const auto* m = std::get_if<platform::MouseInput>(&record)) {
      const bool absolute = (m->flags & platform::win::kMouseEventAbsolute) != 0;
      if (absolute && (m->dx < 0 || m->dx > 65535 || m->dy < 0 || m->dy > 65535))
        std::abort();
      if (m->flags & (platform::win::kMouseEventWheel | platform::win::kMouseEventHWheel)) {
        const auto delta = static_cast<int32_t>(m->mouse_data);
        if (delta < -kMaxWheelDelta || delta > kMaxWheelDelta)
          std::abort();
      }
    }
    ++records;
    return {};
  }
  size_t records = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  Recorder recorder;
  for (;;) {
    auto message = read_lock_message([&](std::span<uint8_t> out) -> LockResult<void> {
      if (rest.size() < out.size())
        return lock_fail("the pipe ended");
      std::memcpy(out.data(), rest.data(), out.size());
      rest = rest.subspan(out.size());
      return {};
    });
    if (!message)
      break;
    auto decoded = protocol::decode_lock_input(message->text());
    message->wipe();
    if (!decoded)
      break;
    if (!secure_input_to_events(recorder, *decoded))
      break;
  }
  return 0;
}

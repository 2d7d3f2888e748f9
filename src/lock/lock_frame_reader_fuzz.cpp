// Arbitrary bytes as the agent's frame pipe, arriving in pieces of arbitrary sizes: the frame
// reader's assembly takes what each piece offers up to what the picture needs. A picture that
// comes out must be exactly what its header announced; nothing may crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lock/secure_desktop.h"

using namespace kestrovan;
using namespace kestrovan::lock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  std::vector<uint8_t> buffer;
  while (!rest.empty()) {
    // One byte tells how much the pipe has waiting this time (1 to 256 times 64 bytes).
    const size_t available = (size_t{rest.front()} + 1) * 64;
    rest = rest.subspan(1);
    auto needed = lock_frame_bytes_needed(buffer);
    if (!needed)
      break;
    const size_t take = std::min({*needed, available, rest.size()});
    buffer.insert(buffer.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(take));
    rest = rest.subspan(take);
    auto whole = take_whole_lock_frame(buffer);
    if (!whole)
      break;
    if (*whole) {
      const LockFrame& f = **whole;
      if (f.width == 0 || f.height == 0 || f.rotation > 3 ||
          f.pixels.size() != size_t{f.width} * f.height * 4 || !buffer.empty())
        std::abort();
    }
  }
  return 0;
}

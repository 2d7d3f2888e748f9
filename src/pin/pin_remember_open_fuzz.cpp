// Remember message openers fuzz target: sealed bytes from outside are refused or opened, never
// crash; the two openers use different keys, so one input never opens under both.
#include <cstdlib>
#include <span>

#include "pin/remember.h"

using namespace kestrovan::pin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SessionKeys keys = [] {
    const uint8_t ke[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return session_keys_from_ke(ke);
  }();
  const std::span<const uint8_t> sealed(data, size);
  auto label = open_remember_request(keys, sealed);
  auto credential = open_remember_grant(keys, sealed);
  if (label.ok() && credential.ok())
    std::abort();
  if (label.ok() && !label_is_acceptable(*label))
    std::abort();
  return 0;
}

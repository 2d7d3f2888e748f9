// Stored password hashes as verify_password reads them before any hashing: any text, never a
// crash, and what parses stays within the limits the hashing library takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/password_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::access;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto phc = parse_phc_hash(text);
  if (phc && (phc->salt.size() < 8 || phc->hash.size() < 4 || phc->passes == 0 || phc->lanes == 0 ||
              phc->memory_kib < 8ull * phc->lanes))
    std::abort();
  return 0;
}

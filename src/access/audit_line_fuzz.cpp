// Lines of audit files as pruning and the PIN listing read them: any bytes, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/audit_prune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)kestrovan::access::audit_line_time(line);
  return 0;
}

// blocks.json as the store reads it from a file any process of the host may have written: any
// bytes, never a crash; a document read back is written and read again to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/block_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::access;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = read_blocks_document(text);
  if (!blocks.ok())
    return 0;
  for (const Block& b : blocks.value())
    (void)subject_text(canonical_subject(b.subject));
  auto written = write_blocks_document(blocks.value());
  if (!written.ok())
    std::abort();  // whatever was read is valid UTF-8
  auto again = read_blocks_document(written.value());
  if (!again.ok() || !(again.value() == blocks.value()))
    std::abort();
  return 0;
}

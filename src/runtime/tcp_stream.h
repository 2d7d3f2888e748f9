// The TCP read and write loops of TaskRuntime's streams, over any non-blocking byte sink, so the
// loop rules hold whatever the stream is.
#pragma once

#include <functional>
#include <system_error>

#include "runtime/runtime.h"

namespace kestrovan::runtime {

// Writes all of `buffer`: an empty buffer succeeds at once without touching the stream; a write
// that takes 0 bytes fails with "failed to write any bytes" (IoErrc::WriteZero); would-block
// waits for `writable` and tries again. `try_write` returns the count written or an error.
Future<IoResult<void>> write_all_loop(ByteSpan buffer,
                                      std::function<IoResult<size_t>(ByteSpan)> try_write,
                                      std::function<Future<std::error_code>()> writable);

}  // namespace kestrovan::runtime

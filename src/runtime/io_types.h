// What the runtime's sockets answer: results that carry the operating system's error, the few
// errors of its own, which errors are worth another try, and ECN marks. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "base/result.h"

namespace kestrovan::runtime {

// I/O results carry the operating system's error unchanged.
template <class T>
using IoResult = Result<T, std::error_code>;

// Errors the runtime adds to the system's own (io_error_category()).
enum class IoErrc : int {
  WriteZero = 1,  // "failed to write any bytes"
};
const std::error_category& io_error_category();
std::error_code make_error_code(IoErrc e);

// Would block, timed out, interrupted, connection refused or reset: worth reading again.
bool is_transient_io_error(std::error_code code);

// Two-bit ECN codepoints (RFC 3168 section 5).
enum class EcnCodepoint : uint8_t { Ect0 = 0b10, Ect1 = 0b01, Ce = 0b11 };
std::optional<EcnCodepoint> ecn_from_bits(uint8_t tos);

}  // namespace kestrovan::runtime

template <>
struct std::is_error_code_enum<kestrovan::runtime::IoErrc> : std::true_type {};

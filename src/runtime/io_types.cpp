#include "runtime/io_types.h"

#include <string>

namespace kestrovan::runtime {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "webrtc io"; }
  std::string message(int value) const override {
    switch (static_cast<IoErrc>(value)) {
      case IoErrc::WriteZero:
        return "failed to write any bytes";
    }
    return "unknown I/O error";
  }
};

}  // namespace

const std::error_category& io_error_category() {
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) {
  return {static_cast<int>(e), io_error_category()};
}

bool is_transient_io_error(std::error_code code) {
  return code == std::errc::operation_would_block ||
         code == std::errc::resource_unavailable_try_again || code == std::errc::timed_out ||
         code == std::errc::interrupted || code == std::errc::connection_refused ||
         code == std::errc::connection_reset;
}

std::optional<EcnCodepoint> ecn_from_bits(uint8_t tos) {
  switch (tos & 0b11) {
    case 0b10:
      return EcnCodepoint::Ect0;
    case 0b01:
      return EcnCodepoint::Ect1;
    case 0b11:
      return EcnCodepoint::Ce;
    default:
      return std::nullopt;
  }
}

}  // namespace kestrovan::runtime

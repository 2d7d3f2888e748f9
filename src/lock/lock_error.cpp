#include "lock/lock_error.h"

#include <fmt/format.h>

namespace kestrovan::lock {

LockError LockError::system(const platform::SysError& e) {
  const auto kind = e.code < 0 ? SystemCodeKind::Hresult : SystemCodeKind::SystemError;
  const std::string text = e.text.empty() ? fmt::format("system error {}", e.code) : e.text;
  return LockError(Error(fmt::format("{} (os error {})", text, e.code)), kind, e.code);
}

LockError LockError::cover_desktop() {
  LockError e("input desktop is not Winlogon");
  e.cover_desktop_ = true;
  return e;
}

int32_t LockError::system_error_number() const {
  switch (kind_) {
    case SystemCodeKind::None:
      return -1;
    case SystemCodeKind::SystemError:
      return code_;
    case SystemCodeKind::Hresult: {
      const auto bits = static_cast<uint32_t>(code_);
      if ((bits >> 16) == 0x8007)
        return static_cast<int32_t>(bits & 0xFFFF);
      return -1;
    }
  }
  return -1;
}

bool lock_error_is(const LockError& e, int32_t system_error_number) {
  return e.system_error_number() == system_error_number;
}

}  // namespace kestrovan::lock

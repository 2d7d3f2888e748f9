// LockError: the error of every lock-screen step. Its texts are an Error's chain; it also keeps
// the system code it came from, and whether that code is an HRESULT (negative, facility in the
// high word) or a plain system error number, so that a refusal report can log it as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/outcome.h"

namespace kestrovan::lock {

enum class SystemCodeKind : uint8_t { None, Hresult, SystemError };

class LockError : public Error {
 public:
  explicit LockError(std::string message) : Error(std::move(message)) {}
  LockError(Error error, SystemCodeKind kind, int32_t code)
      : Error(std::move(error)), kind_(kind), code_(code) {}

  // A text of the lock vocabulary, carrying no system code.
  static LockError text(std::string_view message) { return LockError(std::string(message)); }
  // The system's failure, as the platform layer answered it: a code with the high bit set is an
  // HRESULT, any other a system error number. The text is the system's own.
  static LockError system(const platform::SysError& e);

  LockError& with_context(std::string context) & {
    Error::with_context(std::move(context));
    return *this;
  }
  LockError&& with_context(std::string context) && {
    Error::with_context(std::move(context));
    return std::move(*this);
  }

  // The input desktop is the ordinary Default one, where the lock cover lives: a passing state,
  // not a refusal, told apart from every other error by this mark (its text is the plain
  // refusal's, "input desktop is not Winlogon").
  static LockError cover_desktop();
  bool is_cover_desktop() const { return cover_desktop_; }

  SystemCodeKind code_kind() const { return kind_; }
  // The code as the system gave it (an HRESULT as a signed 32-bit value); 0 when there is none.
  int32_t code() const { return kind_ == SystemCodeKind::None ? 0 : code_; }
  // The system error number the code stands for: the number itself, or the low word of an
  // HRESULT made from one (facility 7); none (-1) otherwise.
  int32_t system_error_number() const;

 private:
  SystemCodeKind kind_ = SystemCodeKind::None;
  int32_t code_ = 0;
  bool cover_desktop_ = false;
};

template <class T = void>
using LockResult = Result<T, LockError>;

inline Err<LockError> lock_fail(std::string_view message) {
  return Err<LockError>{LockError::text(message)};
}
inline Err<LockError> lock_fail(const platform::SysError& e) {
  return Err<LockError>{LockError::system(e)};
}

// The Windows error code a system error number or an HRESULT made from one stands for.
bool lock_error_is(const LockError& e, int32_t system_error_number);

}  // namespace kestrovan::lock

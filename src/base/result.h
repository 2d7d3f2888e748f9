// Result<T, E>: a value or an error, for code on hot paths that must not throw (packet parsers,
// pipe readers). A failure that ends a mode uses Error (error.h) instead.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"

namespace kestrovan {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    CHECK(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    CHECK(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const {
    CHECK(!ok());
    return std::get<1>(v_);
  }
  E&& take_error() && {
    CHECK(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success or an error.
struct Ok {};
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}  // NOLINT
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    CHECK(!ok());
    return std::get<1>(v_);
  }
  E&& take_error() && {
    CHECK(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace kestrovan

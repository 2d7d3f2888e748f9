// Conversions of the number texts that the TOML reader keeps (toml_value.h) into machine numbers.
#pragma once

#include <optional>
#include <string>

#include "state/toml_value.h"

namespace kestrovan::state::toml {

// An integer in the narrowest of signed 64, unsigned 64, signed 128 and unsigned 128 bits that
// holds it, tried in that order.
struct Integer {
  enum class Width : uint8_t { I64, U64, I128, U128 };
  Width width = Width::I64;
  bool negative = false;
  unsigned __int128 magnitude = 0;

  std::string decimal() const;  // "-12", "18446744073709551615"
};

// The integer of an Integer value; none when it does not fit 128 bits.
std::optional<Integer> to_integer(const Value& value);
// The number of a Float value; none when it is finite in the text but too large for a double.
std::optional<double> to_double(const Value& value);
// A double as its shortest round-trip decimal text without exponent, always with a decimal point
// when finite ("5.0", "0.001", "1e20" as "100000000000000000000.0"); "inf", "-inf", "NaN".
std::string float_display(double value);

}  // namespace kestrovan::state::toml

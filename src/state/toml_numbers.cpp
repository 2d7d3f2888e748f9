#include "state/toml_numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrovan::state::toml {
namespace {

using u128 = unsigned __int128;

constexpr u128 kU128Max = ~static_cast<u128>(0);
constexpr u128 kI128Max = kU128Max >> 1;

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string Integer::decimal() const {
  std::string digits;
  u128 m = magnitude;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (negative && magnitude != 0)
    digits.insert(digits.begin(), '-');
  return digits;
}

std::optional<Integer> to_integer(const Value& value) {
  u128 m = 0;
  const u128 radix = value.radix;
  for (char c : value.text) {
    u128 d = static_cast<u128>(digit_value(c));
    if (m > (kU128Max - d) / radix)
      return std::nullopt;
    m = m * radix + d;
  }
  Integer out;
  out.negative = value.negative && m != 0;
  out.magnitude = m;
  constexpr u128 kI64Max = static_cast<u128>(std::numeric_limits<int64_t>::max());
  constexpr u128 kU64Max = static_cast<u128>(std::numeric_limits<uint64_t>::max());
  if (out.negative) {
    if (m <= kI64Max + 1) {
      out.width = Integer::Width::I64;
    } else if (m <= kI128Max + 1) {
      out.width = Integer::Width::I128;
    } else {
      return std::nullopt;
    }
  } else if (m <= kI64Max) {
    out.width = Integer::Width::I64;
  } else if (m <= kU64Max) {
    out.width = Integer::Width::U64;
  } else if (m <= kI128Max) {
    out.width = Integer::Width::I128;
  } else {
    out.width = Integer::Width::U128;
  }
  return out;
}

std::optional<double> to_double(const Value& value) {
  std::string_view text = value.text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double d = 0;
  if (text == "inf") {
    d = std::numeric_limits<double>::infinity();
  } else if (text == "nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Out of range is either too large (refused) or too small (it reads as a tiny number or 0).
      std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d))
        return std::nullopt;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -d : d;
}

std::string float_display(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  if (out.find('.') == std::string::npos)
    out += ".0";
  return out;
}

}  // namespace kestrovan::state::toml

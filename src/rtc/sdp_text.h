// Small readers of SDP field text shared by the description, attribute and answer code.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrovan::rtc {

// The words of `s` between runs of spaces (RFC 8866 separates fields by one space; runs are taken).
inline std::vector<std::string_view> split_at_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ')
      ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ')
      ++j;
    if (j > i)
      out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// `s` as a decimal number of type T: digits only, all of `s`, within T's range.
template <class T>
std::optional<T> sdp_decimal(std::string_view s) {
  T v{};
  if (s.empty())
    return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

}  // namespace kestrovan::rtc

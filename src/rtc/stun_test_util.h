// Helpers shared by the tests of this folder.
#pragma once

#include <cctype>
#include <string_view>

#include "base/bytes.h"

namespace kestrovan::rtc::testing {

// "00 01 a4" -> bytes; white space is ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)))
      continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::byte>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace kestrovan::rtc::testing

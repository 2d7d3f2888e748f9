#include "ui/setup_fonts.h"

#include <cmath>
#include <limits>

namespace kestrovan::ui {

FontSpec font_for_kind(int kind) {
  switch (kind) {
    case 0:
      return {22, 800, true};
    case 1:
    case 6:
    case 7:
      return {13, 400, false};
    case 2:
      return {11, 400, false};
    case 3:
      return {20, 700, false};
    case 4:
    case 8:
      return {14, 400, false};
    case 5:
      return {12, 400, false};
    case 9:
      return {14, 600, false};
    case 10:
      return {34, 700, false};
    default:
      return {13, 400, false};
  }
}

int32_t font_height(int size, double scale) {
  const double scaled = std::round(static_cast<double>(size) * scale);
  if (std::isnan(scaled))
    return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Clamped on both sides so that the negation cannot overflow.
  const double clamped = scaled > kMax ? kMax : (scaled < -kMax ? -kMax : scaled);
  return -static_cast<int32_t>(clamped);
}

}  // namespace kestrovan::ui

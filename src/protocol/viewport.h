// Viewport: the viewer's drawing area, carried by a session request and by the viewer's viewport
// input. Reading: width and height required; scale_pct defaults to 100 and span to true (a null is
// refused, not defaulted); array form [width, height, scale_pct?, span?]. Writing: all four
// members.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/json_read.h"

namespace kestrovan::protocol {

struct Viewport {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t scale_pct = 100;
  bool span = true;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

bool read_value(json::Source& s, Viewport& out);
void write_value(json::JsonWriter& w, const Viewport& value);
// Appends {"width":..,"height":..,"scale_pct":..,"span":..}; a failing writer stays failed.
void encode_viewport(const Viewport& value, json::JsonWriter& w);

}  // namespace kestrovan::protocol

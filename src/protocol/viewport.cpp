#include "protocol/viewport.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Presence;

constexpr json::FieldSpec kFields[] = {
    json::field<&Viewport::width>("width"),
    json::field<&Viewport::height>("height"),
    json::field<&Viewport::scale_pct>("scale_pct", Presence::Defaulted),
    json::field<&Viewport::span>("span", Presence::Defaulted),
};
constexpr json::RecordSpec kSpec{"struct Viewport", kFields};

}  // namespace

bool read_value(json::Source& s, Viewport& out) { return json::read_record(s, kSpec, &out); }
void write_value(json::JsonWriter& w, const Viewport& value) {
  json::write_record(w, kSpec, &value);
}
void encode_viewport(const Viewport& value, json::JsonWriter& w) { write_value(w, value); }

}  // namespace kestrovan::protocol

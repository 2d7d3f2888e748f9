#include "state/codec_choice_file.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_map.h"
#include "state/private_file.h"

namespace kestrovan::state {
namespace json = protocol::json;
namespace {

constexpr char kTarget[] = "kestrovan_streamer::encoder::av1_choice";

constexpr json::FieldSpec kAdapterFields[] = {
    json::field<&DisplayAdapter::vendor_id>("vendor_id"),
    json::field<&DisplayAdapter::device_id>("device_id"),
    json::field<&DisplayAdapter::description>("description"),
};
constexpr json::RecordSpec kAdapter{"struct DisplayAdapter", kAdapterFields};

constexpr json::FieldSpec kMeasurementFields[] = {
    json::field<&Measurement::width>("width"),
    json::field<&Measurement::height>("height"),
    json::field<&Measurement::threads>("threads"),
    json::field<&Measurement::median_ms>("median_ms"),
    json::field<&Measurement::keyframe_ms>("keyframe_ms"),
    json::field<&Measurement::frames>("frames"),
};
constexpr json::RecordSpec kMeasurement{"struct Measurement", kMeasurementFields};

}  // namespace

bool read_value(json::Source& s, DisplayAdapter& out) {
  return json::read_record(s, kAdapter, &out);
}
void write_value(json::JsonWriter& w, const DisplayAdapter& v) {
  json::write_record(w, kAdapter, &v);
}
bool read_value(json::Source& s, Measurement& out) {
  return json::read_record(s, kMeasurement, &out);
}
void write_value(json::JsonWriter& w, const Measurement& v) {
  json::write_record(w, kMeasurement, &v);
}

namespace {

constexpr json::FieldSpec kFingerprintFields[] = {
    json::field<&Fingerprint::cpu>("cpu"),
    json::field<&Fingerprint::logical_cores>("logical_cores"),
    json::field<&Fingerprint::adapters>("adapters"),
    json::field<&Fingerprint::av1_hardware_encoder>("av1_hardware_encoder",
                                                    json::Presence::Optional,
                                                    false),
    json::field<&Fingerprint::encoder>("encoder"),
};
constexpr json::RecordSpec kFingerprint{"struct Fingerprint", kFingerprintFields};

}  // namespace

bool read_value(json::Source& s, Fingerprint& out) {
  return json::read_record(s, kFingerprint, &out);
}
void write_value(json::JsonWriter& w, const Fingerprint& v) {
  json::write_record(w, kFingerprint, &v);
}

namespace {

constexpr json::FieldSpec kStoredFields[] = {
    json::field<&CodecStored::fingerprint>("fingerprint"),
    json::field<&CodecStored::decision>("decision"),
    json::field<&CodecStored::hardware_encoder>("hardware_encoder",
                                                json::Presence::Optional,
                                                false),
    json::field<&CodecStored::measurement>("measurement", json::Presence::Optional, false),
    json::field<&CodecStored::decided_at>("decided_at"),
};
constexpr json::RecordSpec kStored{"struct Stored", kStoredFields};

}  // namespace

json::ReadResult<CodecStored> de_codec_stored(std::string_view bytes) {
  CodecStored out;
  if (auto e = json::read_text(
          bytes, [](json::Source& s, void* o) { return json::read_record(s, kStored, o); }, &out)) {
    return Err<json::ReadError>{std::move(*e)};
  }
  return out;
}

std::string encode_codec_stored(const CodecStored& stored) {
  std::string out;
  json::JsonWriter w(out, json::JsonWriter::Style::Pretty);
  json::write_record(w, kStored, &stored);
  return out;
}

bool is_usable(const CodecStored& s) {
  if (s.decision == kDecisionVp9 || s.decision == kDecisionAv1Software)
    return s.measurement.has_value();
  if (s.decision == kDecisionAv1Hardware)
    return s.hardware_encoder.has_value();
  return false;
}

std::optional<CodecStored> read_codec_choice(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (!bytes.ok())
    return std::nullopt;
  auto stored = de_codec_stored(bytes.value());
  if (!stored.ok()) {
    KLOG_WARN(kTarget, fmt::format("{} is unreadable ({}): measuring again", path.string(),
                                   stored.error().message));
    return std::nullopt;
  }
  return std::move(stored).value();
}

std::optional<std::string> write_codec_choice_file(const std::filesystem::path& path,
                                                   const CodecStored& stored) {
  const std::string text = encode_codec_stored(stored);
  try {
    write_private_file_atomically(path, text, {.create_parent = false});
  } catch (const Error& e) {
    std::string warning =
        fmt::format("could not keep the codec decision in {}: {}", path.string(), e.joined());
    KLOG_WARN(kTarget, warning);
    return warning;
  }
  return std::nullopt;
}

}  // namespace kestrovan::state

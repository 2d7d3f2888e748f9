#include "platform/sim/encoders_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/sim/faults.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

Err<SysError> bad(std::string text) {
  return sys_error(mf::kEInvalidArg, "encoders.json: " + std::move(text));
}

// A whole number from 0 to `most`.
std::optional<uint32_t> count_of(const json& v, int64_t most) {
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > most)
    return std::nullopt;
  return static_cast<uint32_t>(v.get<int64_t>());
}

}  // namespace

bool EncoderKnobs::refuses(EncoderSetting s) const {
  return std::find(refuse.begin(), refuse.end(), s) != refuse.end();
}

Outcome<SimEncoderEntry> encoder_entry_from_json(const json& value) {
  if (!value.is_object())
    return bad("an encoder is an object");
  SimEncoderEntry e;
  const auto adapter = count_of(value.value("adapter", json(0)), 64);
  if (!adapter)
    return bad("\"adapter\" must be an adapter index (0 to 64)");
  e.info.adapter = *adapter;
  for (const char* key : {"name", "vendor_id"}) {
    if (!value.contains(key))
      continue;
    if (!value[key].is_string())
      return bad(fmt::format("\"{}\" must be a text", key));
    (key[0] == 'n' ? e.info.name : e.info.vendor_id) = value[key].get<std::string>();
  }
  const json knobs = value.value("knobs", json::object());
  if (!knobs.is_object())
    return bad("\"knobs\" must be an object");
  EncoderKnobs& k = e.knobs;
  const std::pair<const char*, bool*> flags[] = {
      {"have_output_first", &k.have_output_first},
      {"never_needs_input", &k.never_needs_input},
      {"never_outputs", &k.never_outputs},
      {"no_clean_point", &k.no_clean_point},
      {"strip_sequence_header", &k.strip_sequence_header},
      {"non_obu_output", &k.non_obu_output},
      {"no_texture_input", &k.no_texture_input},
  };
  for (const auto& item : knobs.items()) {
    const std::string name = item.key();
    const json& v = item.value();
    const auto flag = std::find_if(std::begin(flags), std::end(flags),
                                   [&](const auto& f) { return name == f.first; });
    if (flag != std::end(flags)) {
      if (!v.is_boolean())
        return bad(fmt::format("knob \"{}\" must be true or false", name));
      *flag->second = v.get<bool>();
    } else if (name == "refuse") {
      if (!v.is_array())
        return bad("knob \"refuse\" must be a list of settings");
      for (const json& s : v) {
        const auto it = s.is_string() ? std::find(kSettingNames.begin(), kSettingNames.end(),
                                                  s.get<std::string>())
                                      : kSettingNames.end();
        if (it == kSettingNames.end())
          return bad(fmt::format("unknown setting {} in \"refuse\"", s.dump()));
        k.refuse.push_back(static_cast<EncoderSetting>(it - kSettingNames.begin()));
      }
    } else if (name == "stream_changes") {
      const auto n = count_of(v, 2);
      if (!n)
        return bad("knob \"stream_changes\" must be 0, 1 or 2");
      k.stream_changes = *n;
    } else if (name == "fail_status_after") {
      k.fail_status_after = count_of(v, UINT32_MAX);
      if (!k.fail_status_after)
        return bad("knob \"fail_status_after\" must be a frame count");
    } else if (name == "start_failure") {
      k.start_failure = fault_code(v);
      if (!k.start_failure || *k.start_failure >= 0)
        return bad("knob \"start_failure\" must be a failed HRESULT such as \"0x80004005\"");
    } else {
      return bad(fmt::format("unknown knob \"{}\"", name));
    }
  }
  for (const auto& [name, v] : value.items()) {
    if (name != "adapter" && name != "name" && name != "vendor_id" && name != "knobs")
      return bad(fmt::format("unknown member \"{}\"", name));
  }
  return e;
}

Outcome<std::vector<SimEncoderEntry>> encoder_entries_from_json(const json& value) {
  const json list = value.is_array() ? value : json::array({value});
  std::vector<SimEncoderEntry> out;
  for (const json& item : list) {
    auto entry = encoder_entry_from_json(item);
    if (!entry.ok())
      return Err{entry.error()};
    for (const auto& other : out) {
      if (other.info.adapter == entry.value().info.adapter)
        return bad(fmt::format("adapter {} has two encoders", other.info.adapter));
    }
    out.push_back(std::move(entry).value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.info.adapter < b.info.adapter; });
  return out;
}

SysError hresult_error(int32_t code) {
  struct Known {
    int32_t code;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {mf::kENotImpl, "Not implemented"},
      {mf::kEFail, "Unspecified error"},
      {mf::kEInvalidArg, "The parameter is incorrect."},
      {mf::kNoEventsAvailable, "There are no events available in the queue."},
      {mf::kInvalidRequest, "The request is invalid in the current state."},
      {mf::kBufferTooSmall, "The buffer was too small to carry out the requested action."},
      {mf::kNotAccepting, "The callee is currently not accepting further input."},
      {mf::kInvalidMediaType, "The data specified for the media type is invalid."},
      {mf::kTransformStreamChange, "The format of the transform's output stream has changed."},
      {mf::kTransformNeedMoreInput,
       "The transform cannot produce output until it gets more "
       "input samples."},
      {mf::kUnsupportedD3dType, "The Direct3D device type is not supported."},
  };
  std::string text = "Unknown error";
  for (const Known& k : kKnown) {
    if (k.code == code)
      text = k.text;
  }
  return SysError{code, fmt::format("{} (0x{:08X})", text, static_cast<uint32_t>(code))};
}

}  // namespace kestrovan::platform::sim

// Finding and opening the hardware AV1 encoder.
#include "media/av1_hardware.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_format.h"
#include "media/color.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

using platform::EncoderSetting;

// Media Foundation starts once per process; a failure is kept and met by every later search.
struct StartupCell {
  std::mutex mutex;
  bool tried = false;                  // guarded by mutex
  std::optional<std::string> failure;  // guarded by mutex
};

StartupCell& startup_cell() {
  static StartupCell cell;
  return cell;
}

void media_foundation_startup() {
  StartupCell& cell = startup_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.tried) {
    cell.tried = true;
    if (auto started = platform::hardware_encoders().start(); !started.ok())
      cell.failure = started.error().text;
  }
  if (cell.failure)
    throw Error::format("starting Media Foundation: {}", *cell.failure);
}

std::string name_of(const platform::EncoderInfo& info) {
  return info.name && !info.name->empty() ? *info.name : kUnnamedAv1Mft;
}

// The codec values of a real-time stream, set in this order.
struct CodecValue {
  EncoderSetting setting;
  uint32_t value;
  const char* label;
};

}  // namespace

void reset_media_foundation_startup_for_testing() {
  StartupCell& cell = startup_cell();
  std::lock_guard lock(cell.mutex);
  cell.tried = false;
  cell.failure.reset();
}

std::vector<platform::EncoderInfo> find_hardware_av1_mft() {
  media_foundation_startup();
  auto found = platform::hardware_encoders().list();
  if (!found.ok())
    throw platform_error("MFTEnumEx", found.error());
  return std::move(found).value();
}

std::vector<std::string> list_hardware_av1_mfts() {
  std::vector<std::string> names;
  try {
    for (const auto& info : find_hardware_av1_mft())
      names.push_back(info.vendor_id ? fmt::format("{} ({})", name_of(info), *info.vendor_id)
                                     : name_of(info));
  } catch (const Error& e) {
    KLOG_INFO(kAv1MfLogTarget, fmt::format("no hardware AV1 encoder: {}", e.joined()));
    names.clear();
  }
  return names;
}

std::optional<uint32_t> wanted_vendor(std::string_view text) {
  constexpr std::string_view kPrefix = "VEN_";
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix)
    return std::nullopt;
  std::string_view digits = text.substr(kPrefix.size());
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

std::optional<platform::GpuAdapter> choose_adapter(
    const std::vector<platform::GpuAdapter>& adapters,
    std::optional<uint32_t> vendor) {
  std::optional<platform::GpuAdapter> first;
  for (const auto& a : adapters) {
    if (!a.description)
      continue;  // an adapter whose description cannot be read is skipped
    if (vendor && a.vendor == *vendor)
      return a;
    if (!first)
      first = a;
  }
  return first;
}

MfTextureInput av1_mf_device_manager(platform::HwEncoder& transform,
                                     const std::optional<std::string>& vendor,
                                     uint32_t width,
                                     uint32_t height) {
  auto adapters = platform::hardware_encoders().adapters();
  if (!adapters.ok())
    throw platform_error("CreateDXGIFactory1", adapters.error());
  const auto adapter =
      choose_adapter(adapters.value(), vendor ? wanted_vendor(*vendor) : std::nullopt);
  if (!adapter)
    throw Error("no DXGI adapter");
  auto textures = transform.use_device(adapter->index, width, height);
  if (!textures.ok())
    throw platform_error("MFT_MESSAGE_SET_D3D_MANAGER", textures.error());
  return MfTextureInput{.adapter = *adapter->description, .textures = std::move(textures).value()};
}

void set_codec_api_value(platform::HwEncoder& transform,
                         EncoderSetting setting,
                         uint32_t value,
                         std::string_view label) {
  if (auto set = transform.set(setting, value); !set.ok()) {
    KLOG_WARN(kAv1MfLogTarget,
              fmt::format("the hardware AV1 encoder refused {}: {}", label, set.error().text));
  }
}

MfAv1Encoder::MfAv1Encoder(uint32_t width, uint32_t height) : width_(width), height_(height) {}

MfAv1Encoder::~MfAv1Encoder() {
  if (transform)
    transform->end_streaming();
}

EncoderOutput MfAv1Encoder::encode(const CapturedFrame& frame,
                                   bool keyframe,
                                   uint64_t duration_us) {
  return av1_mf_encode(*this, frame, keyframe, duration_us);
}

void MfAv1Encoder::set_bitrate(uint32_t bitrate) {
  set_codec_api_value(*transform, EncoderSetting::MeanBitrate, bitrate, "a new bitrate");
}

std::unique_ptr<MfAv1Encoder> av1_mf_open(uint32_t width, uint32_t height, uint32_t bitrate) {
  if (width % 2 || height % 2)
    throw Error("frame size must be even");
  const auto found = find_hardware_av1_mft();
  if (found.empty())
    throw Error("no hardware AV1 encoder MFT");
  const platform::EncoderInfo& info = found.front();

  auto enc = std::make_unique<MfAv1Encoder>(width, height);
  enc->name = name_of(info);
  auto transform = platform::hardware_encoders().open(info);
  if (!transform.ok())
    throw platform_error(fmt::format("activating {}", enc->name), transform.error());
  enc->transform = std::move(transform).value();
  platform::HwEncoder& t = *enc->transform;

  try {
    enc->texture_input = av1_mf_device_manager(t, info.vendor_id, width, height);
  } catch (const Error& e) {
    KLOG_WARN(kAv1MfLogTarget,
              fmt::format("{}: no D3D11 device ({}); giving it frames in system memory", enc->name,
                          e.joined()));
  }

  const CodecValue values[] = {
      {EncoderSetting::RateControlMode, 0, "CBR"},  // eAVEncCommonRateControlMode_CBR
      {EncoderSetting::LowLatency, 1, "low latency"},
      {EncoderSetting::BFrameCount, 0, "no B-frames"},
      {EncoderSetting::GopSize, kAv1MfGopSize, "a long GOP"},
      {EncoderSetting::MeanBitrate, bitrate, "the bitrate"},
  };
  for (const CodecValue& v : values)
    set_codec_api_value(t, v.setting, v.value, v.label);

  const platform::EncoderFormat format{.width = width, .height = height, .bitrate = bitrate};
  if (auto set = t.set_output_type(format); !set.ok()) {
    throw Error(set.error().text)
        .with_context(fmt::format("{} refused AV1 main {}x{}", enc->name, width, height));
  }
  if (auto set = t.set_input_type(format); !set.ok()) {
    throw Error(set.error().text)
        .with_context(fmt::format("{} refused NV12 {}x{}", enc->name, width, height));
  }
  enc->nv12.assign(nv12_size(width, height), 0);
  const platform::EncoderStreamInfo stream = t.stream_info();
  enc->provides_samples = stream.provides_samples;
  enc->output_size =
      std::max<uint32_t>(stream.buffer_size, static_cast<uint32_t>(enc->nv12.size()));
  if (auto begun = t.begin_streaming(); !begun.ok())
    throw platform_error("MFT_MESSAGE_NOTIFY_BEGIN_STREAMING", begun.error());

  KLOG_INFO(
      kAv1MfLogTarget, fmt::format("AV1 encoder: {} (hardware MFT), CBR, low latency", enc->name),
      {"width", width}, {"height", height}, {"bitrate", bitrate},
      {"input", enc->texture_input ? fmt::format("NV12 textures on {}", enc->texture_input->adapter)
                                   : std::string("NV12 in system memory")});
  return enc;
}

}  // namespace kestrovan::media

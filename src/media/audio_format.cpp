#include "media/audio_format.h"

namespace kestrovan::media {

Result<DeviceFormat, Error> read_device_format(const platform::WaveFormat& f) {
  uint16_t tag = f.tag;
  if (tag == platform::kWaveFormatExtensible) {
    tag = f.sub_format == platform::WaveSubFormat::IeeeFloat ? platform::kWaveFormatIeeeFloat
                                                             : platform::kWaveFormatPcm;
  }
  const bool is_float = tag == platform::kWaveFormatIeeeFloat;
  // Float samples are read as 32-bit values, so a float format of another width is refused
  // rather than misread.
  if ((is_float && f.bits != 32) || (!is_float && f.bits != 16)) {
    return Err{Error::format("unsupported audio format: {} bits, tag {}", f.bits, tag)};
  }
  if (f.channels == 0)
    return Err{Error("the audio endpoint reports no channels")};
  // A rate of 0 would stall the rate conversion; no real endpoint reports one.
  if (f.rate == 0)
    return Err{Error("the audio endpoint reports a rate of 0 Hz")};
  return DeviceFormat{.channels = f.channels, .rate = f.rate, .is_float = is_float};
}

Error platform_error(std::string_view context, const platform::SysError& error) {
  return Error(error.text).with_context(std::string(context));
}

}  // namespace kestrovan::media

// Encoding one picture with the hardware AV1 encoder: the NV12 sample, the two waits on the
// transform's events, the output and its checks.
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_format.h"
#include "media/av1_hardware.h"
#include "media/color.h"
#include "media/obu.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

using platform::EncoderEventType;

// One wait on the transform's events for `wanted`; the other kind of request or announcement is
// counted into `other` for a later use. Polls every kAv1MfPoll and gives up after kAv1MfWait.
void wait_for_event(MfAv1Encoder& enc,
                    EncoderEventType wanted,
                    uint32_t& other,
                    const char* timeout_context) {
  platform::Clock& clock = platform::clock();
  const platform::SteadyTime t0 = clock.steady_now();
  for (;;) {
    auto event = enc.transform->next_event();
    if (!event.ok()) {
      if (event.error().code != platform::mf::kNoEventsAvailable)
        throw platform_error("GetEvent", event.error());
      if (clock.steady_now() - t0 > kAv1MfWait) {
        throw Error::format("nothing in {} ms", kAv1MfWait.count()).with_context(timeout_context);
      }
      clock.sleep_for(kAv1MfPoll);
      continue;
    }
    const platform::EncoderEvent e = event.value();
    if (e.status < 0) {
      throw Error::format("HRESULT 0x{:08X}", static_cast<uint32_t>(e.status))
          .with_context("the encoder reported an error");
    }
    if (e.type == wanted)
      return;
    if (e.type != EncoderEventType::Other)
      ++other;
  }
}

// Copies the NV12 picture into the staging texture's rows and on into the next input texture.
platform::Nv12Frame texture_sample(MfTextureInput& input,
                                   const std::vector<uint8_t>& nv12,
                                   uint32_t width,
                                   uint32_t height) {
  auto mapped = input.textures->map_staging();
  if (!mapped.ok())
    throw platform_error("mapping the staging texture", mapped.error());
  const platform::MappedNv12 rows = mapped.value();
  const uint32_t chroma_rows = (height + 1) / 2;
  for (uint32_t r = 0; r < height + chroma_rows; ++r)
    std::memcpy(rows.data + size_t{r} * rows.row_pitch, nv12.data() + size_t{r} * width, width);
  input.textures->unmap_staging();
  // The two input textures alternate, so the encoder may still read the last one.
  const uint32_t texture = input.next_texture;
  input.next_texture ^= 1;
  input.textures->copy_staging_to(texture);
  return platform::Nv12Frame{.texture = texture};
}

void renegotiate(MfAv1Encoder& enc) {
  if (auto r = enc.transform->renegotiate_output(); !r.ok())
    throw platform_error("SetOutputType", r.error());
  const platform::EncoderStreamInfo stream = enc.transform->stream_info();
  enc.provides_samples = stream.provides_samples;
  enc.output_size = std::max<uint32_t>(stream.buffer_size, static_cast<uint32_t>(enc.nv12.size()));
}

platform::EncoderOutputItem process_output(MfAv1Encoder& enc) {
  auto out =
      enc.transform->output(enc.provides_samples ? std::nullopt : std::optional(enc.output_size));
  if (!out.ok())
    throw platform_error("ProcessOutput", out.error());
  return std::move(out).value();
}

// The sample ProcessOutput gives, with one stream change absorbed.
platform::EncodedPacket take_output(MfAv1Encoder& enc) {
  platform::EncoderOutputItem item = process_output(enc);
  if (std::holds_alternative<platform::StreamChange>(item)) {
    renegotiate(enc);
    item = process_output(enc);
    if (std::holds_alternative<platform::StreamChange>(item)) {
      renegotiate(enc);
      throw Error("the encoder kept changing its output type");
    }
  }
  if (auto* packet = std::get_if<platform::EncodedPacket>(&item))
    return std::move(*packet);
  throw Error("ProcessOutput gave no sample");
}

}  // namespace

bool first_frame_header_is_key(const std::vector<uint8_t>& unit) {
  const auto obus = split_av1_obus(unit);
  if (!obus)
    return false;
  for (const ObuSpan& o : *obus) {
    if (o.obu_type == kObuFrame || o.obu_type == kObuFrameHeader)
      return o.end > o.payload && unit[o.payload] < 32;
  }
  return false;
}

EncoderOutput av1_mf_encode(MfAv1Encoder& enc,
                            const CapturedFrame& frame,
                            bool keyframe,
                            uint64_t duration_us) {
  if (frame.width != enc.width() || frame.height != enc.height()) {
    throw Error::format("frame is {}x{}, encoder was made for {}x{}", frame.width, frame.height,
                        enc.width(), enc.height());
  }
  if (auto converted = bgra_to_nv12(frame.pixels, frame.width, frame.height, enc.nv12);
      !converted.ok()) {
    throw Error(converted.error());
  }
  const platform::Nv12Frame sample =
      enc.texture_input ? texture_sample(*enc.texture_input, enc.nv12, enc.width(), enc.height())
                        : platform::Nv12Frame{.bytes = enc.nv12};
  const uint64_t time = enc.sample_time, duration = duration_us * 10;
  enc.sample_time += duration;

  if (enc.need_input > 0) {
    --enc.need_input;
  } else {
    wait_for_event(enc, EncoderEventType::NeedInput, enc.have_output,
                   "the hardware AV1 encoder did not ask for a frame");
  }
  if (keyframe) {
    set_codec_api_value(*enc.transform, platform::EncoderSetting::ForceKeyframe, 1,
                        "a keyframe request");
  }
  if (auto in = enc.transform->input(sample, time, duration); !in.ok())
    throw platform_error("ProcessInput", in.error());

  if (enc.have_output > 0) {
    --enc.have_output;
  } else {
    wait_for_event(enc, EncoderEventType::HaveOutput, enc.need_input,
                   "the hardware AV1 encoder gave nothing back for a frame");
  }
  platform::EncodedPacket packet = take_output(enc);
  const bool clean_point = packet.clean_point.value_or(0) != 0;

  EncoderOutput out;
  out.bytes = std::move(packet.bytes);
  if (!split_av1_obus(out.bytes))
    throw Error("the hardware AV1 encoder's output is not OBUs with sizes");
  out.keyframe = clean_point || first_frame_header_is_key(out.bytes);
  auto checked = check_av1_obu_stream(enc.sequence_header, out.bytes, out.keyframe);
  if (!checked.ok())
    throw Error::format("{}: {}", enc.name, checked.error());
  if (checked.value() && !enc.warned_sequence_header) {
    KLOG_INFO(kAv1MfLogTarget,
              fmt::format("{}: a keyframe came without its sequence header; adding it", enc.name));
    enc.warned_sequence_header = true;
  }
  out.dropped = out.bytes.empty();
  return out;
}

}  // namespace kestrovan::media

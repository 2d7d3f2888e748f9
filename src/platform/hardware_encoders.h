// The hardware encoders family: the graphics hardware's AV1 encoders as Media Foundation offers
// them (asynchronous encoder transforms found by a search of the hardware video encoders), the
// display adapters a Direct3D 11 device can be made on, and one opened encoder.
//
// An opened encoder works asynchronously: it raises events when it wants an input sample and when
// it has an output; the program polls them. The steps of an opening follow the transform's own:
// activation (`open`), optionally a device on an adapter for texture input (`use_device`), codec
// values (`set`), the output and input types, and the start of streaming. Fallible calls answer
// the HRESULT the program's texts classify (rule 3).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

namespace mf {
inline constexpr int32_t kENotImpl = static_cast<int32_t>(0x80004001);
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kNoEventsAvailable = static_cast<int32_t>(0xC00D3E80);
inline constexpr int32_t kInvalidRequest = static_cast<int32_t>(0xC00D36B2);
inline constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0xC00D36B1);
inline constexpr int32_t kNotAccepting = static_cast<int32_t>(0xC00D36B5);
inline constexpr int32_t kInvalidMediaType = static_cast<int32_t>(0xC00D36B4);
inline constexpr int32_t kTransformStreamChange = static_cast<int32_t>(0xC00D6D61);
inline constexpr int32_t kTransformNeedMoreInput = static_cast<int32_t>(0xC00D6D72);
inline constexpr int32_t kUnsupportedD3dType = static_cast<int32_t>(0xC00D6D76);
}  // namespace mf

// One hardware AV1 encoder transform as the search lists it.
struct EncoderInfo {
  uint32_t adapter = 0;                  // the display adapter it belongs to
  std::optional<std::string> name;       // MFT_FRIENDLY_NAME_Attribute, when it has one
  std::optional<std::string> vendor_id;  // MFT_ENUM_HARDWARE_VENDOR_ID_Attribute ("VEN_1234")
};

// One display adapter as DXGI enumerates it (IDXGIAdapter1::GetDesc1).
struct GpuAdapter {
  uint32_t index = 0;
  uint32_t vendor = 0;                     // VendorId
  std::optional<std::string> description;  // none when the description cannot be read
};

// The codec values the program sets (ICodecAPI::SetValue).
enum class EncoderSetting : uint8_t {
  RateControlMode,  // CODECAPI_AVEncCommonRateControlMode (0 = CBR)
  LowLatency,       // CODECAPI_AVLowLatencyMode (1 = on)
  BFrameCount,      // CODECAPI_AVEncMPVDefaultBPictureCount
  GopSize,          // CODECAPI_AVEncMPVGOPSize
  MeanBitrate,      // CODECAPI_AVEncCommonMeanBitRate, bit/s; applies to a running encoder
  ForceKeyframe,    // CODECAPI_AVEncVideoForceKeyFrame (1: the next input becomes a keyframe)
};

// The size, rate and bitrate of the output and input types.
struct EncoderFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint32_t bitrate = 0;  // bit/s
};

// What the output stream says about its buffers (MFT_OUTPUT_STREAM_INFO).
struct EncoderStreamInfo {
  bool provides_samples = false;  // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
  uint32_t buffer_size = 0;       // cbSize
};

enum class EncoderEventType : uint8_t { NeedInput, HaveOutput, Other };

// One event of the encoder's queue (IMFMediaEventGenerator::GetEvent): its type and its status.
struct EncoderEvent {
  EncoderEventType type = EncoderEventType::Other;
  int32_t status = 0;  // the event's HRESULT; negative when the encoder failed
};

// The rows of the mapped staging texture (D3D11_MAP_WRITE): the luma rows, then the interleaved
// chroma rows, each `row_pitch` bytes apart.
struct MappedNv12 {
  uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
};

// The texture road's NV12 textures on the encoder's device: one staging texture the CPU writes and
// two input textures the encoder reads.
class Nv12Textures {
 public:
  virtual ~Nv12Textures() = default;
  virtual std::string adapter_description() const = 0;
  virtual Outcome<MappedNv12> map_staging() = 0;
  virtual void unmap_staging() = 0;
  // CopyResource from the staging texture into input texture 0 or 1.
  virtual void copy_staging_to(uint32_t input) = 0;
};

// One NV12 input picture: in system memory (width x (height + ceil(height / 2)) bytes), or one of
// the device's two input textures.
struct Nv12Frame {
  std::span<const uint8_t> bytes;
  std::optional<uint32_t> texture;
};

// One encoded sample.
struct EncodedPacket {
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> clean_point;  // MFSampleExtension_CleanPoint; none when it is not set
};
// ProcessOutput's MF_E_TRANSFORM_STREAM_CHANGE: the output type must be negotiated again.
struct StreamChange {};
// ProcessOutput succeeded but left the output buffer without a sample.
struct NoSample {};
using EncoderOutputItem = std::variant<EncodedPacket, StreamChange, NoSample>;

// One activated encoder. Used by one thread at a time; its events come from its own threads.
class HwEncoder {
 public:
  virtual ~HwEncoder() = default;
  // Makes a multithread-protected Direct3D 11 device on the adapter, hands the encoder its device
  // manager (MFT_MESSAGE_SET_D3D_MANAGER) and makes the three NV12 textures of the size.
  virtual Outcome<std::unique_ptr<Nv12Textures>> use_device(uint32_t adapter,
                                                            uint32_t width,
                                                            uint32_t height) = 0;
  virtual Outcome<void> set(EncoderSetting setting, uint32_t value) = 0;
  // AV1 Main 4:2:0 8-bit at the format's size, rate and bitrate.
  virtual Outcome<void> set_output_type(const EncoderFormat& format) = 0;
  // NV12 of the output type's size, the default stride its width.
  virtual Outcome<void> set_input_type(const EncoderFormat& format) = 0;
  virtual EncoderStreamInfo stream_info() = 0;
  // MFT_MESSAGE_NOTIFY_BEGIN_STREAMING and MFT_MESSAGE_NOTIFY_START_OF_STREAM.
  virtual Outcome<void> begin_streaming() = 0;
  // The next event without waiting; mf::kNoEventsAvailable when there is none.
  virtual Outcome<EncoderEvent> next_event() = 0;
  // ProcessInput with one sample: its time and duration in 100 ns units.
  virtual Outcome<void> input(const Nv12Frame& frame, uint64_t time, uint64_t duration) = 0;
  // ProcessOutput; `buffer_size` is the program's own output buffer when the stream does not
  // provide samples.
  virtual Outcome<EncoderOutputItem> output(std::optional<uint32_t> buffer_size) = 0;
  // After a stream change: the first available output type becomes the output type.
  virtual Outcome<void> renegotiate_output() = 0;
  // MFT_MESSAGE_NOTIFY_END_STREAMING; the encoder takes nothing more.
  virtual void end_streaming() = 0;
};

class HardwareEncoders {
 public:
  virtual ~HardwareEncoders() = default;
  // Media Foundation's start-up (MFStartup).
  virtual Outcome<void> start() = 0;
  // The hardware AV1 encoders taking NV12 (MFTEnumEx, sorted and filtered), in adapter order.
  virtual Outcome<std::vector<EncoderInfo>> list() = 0;
  // The display adapters by index (EnumAdapters1 until it fails).
  virtual Outcome<std::vector<GpuAdapter>> adapters() = 0;
  // Activates one listed encoder (ActivateObject).
  virtual Outcome<std::unique_ptr<HwEncoder>> open(const EncoderInfo& info) = 0;
};

}  // namespace kestrovan::platform

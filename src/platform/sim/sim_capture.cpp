#include "platform/sim/sim_capture.h"

#include <algorithm>
#include <cstring>

#include "platform/services.h"
#include "platform/sim/sim_duplication.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/sim_window_capture.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

// D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION.
constexpr uint32_t kMaxTextureSide = 16384;

Err<SysError> fault_error(const SimFault& fault, std::string text) {
  return sys_error(fault.error.value_or(win::kEFail), std::move(text));
}

std::string input_desktop_of(CachedJsonFile& session) {
  return session_input_desktop(session);
}

SimTexture& sim(Texture& t) {
  return static_cast<SimTexture&>(t);
}
const SimTexture& sim(const Texture& t) {
  return static_cast<const SimTexture&>(t);
}

class SimCaptureDevice final : public CaptureDevice {
 public:
  SimCaptureDevice(std::shared_ptr<const SimCaptureContext> context, uint32_t adapter)
      : context_(std::move(context)), adapter_(adapter) {}

  Outcome<std::unique_ptr<Texture>> create_texture(const TextureDesc& desc) override {
    if (desc.width == 0 || desc.height == 0 || desc.width > kMaxTextureSide ||
        desc.height > kMaxTextureSide)
      return sys_error(win::kEInvalidArg, "CreateTexture2D: the size is out of range");
    if (auto f = context_->fault("capture.texture", {{"width", std::to_string(desc.width)},
                                                     {"height", std::to_string(desc.height)}}))
      return fault_error(*f, "CreateTexture2D failed");
    return std::unique_ptr<Texture>(std::make_unique<SimTexture>(desc));
  }

  void copy_resource(Texture& destination, const Texture& source) override {
    const TextureDesc d = destination.desc(), s = source.desc();
    // Textures of different sizes: Direct3D drops the call.
    if (d.width != s.width || d.height != s.height)
      return;
    copy_region(destination, 0, 0, source, {0, 0, s.width, s.height});
  }

  void copy_region(Texture& destination,
                   uint32_t x,
                   uint32_t y,
                   const Texture& source,
                   const Box& box) override {
    const SimTexture& from = sim(source);
    SimTexture& to = sim(destination);
    const TextureDesc fd = from.desc(), td = to.desc();
    if (box.left >= box.right || box.top >= box.bottom || box.left >= fd.width ||
        box.top >= fd.height || x >= td.width || y >= td.height)
      return;
    const uint32_t w = std::min(box.right, fd.width) - box.left;
    const uint32_t h = std::min(box.bottom, fd.height) - box.top;
    const uint32_t cw = std::min(w, td.width - x);
    const uint32_t ch = std::min(h, td.height - y);
    if (&from == &to) {
      // Rows in one texture: through a copy, so that overlapping parts read what was there.
      std::vector<uint8_t> part(size_t{cw} * ch * 4);
      from.read(part.data(), size_t{cw} * 4, box.left, box.top, cw, ch);
      Image& out = to.image();
      for (uint32_t row = 0; row < ch; ++row)
        std::memcpy(out.pixel(x, y + row), &part[size_t{row} * cw * 4], size_t{cw} * 4);
      return;
    }
    if (from.deferred() && x == 0 && y == 0 && cw == td.width && ch == td.height) {
      // The whole destination: it shows the source's picture from the box on.
      to.share(from, box.left, box.top);
      return;
    }
    Image& out = to.image();
    from.read(out.pixel(x, y), out.pitch, box.left, box.top, cw, ch);
  }

  Outcome<MappedRows> map(Texture& texture) override {
    SimTexture& t = sim(texture);
    if (t.desc().usage != TextureUsage::Staging || !t.desc().cpu_read || t.mapped)
      return sys_error(win::kEInvalidArg, "Map: the texture cannot be mapped for reading");
    t.mapped = true;
    return MappedRows{t.image().bytes.data(), t.image().pitch};
  }

  void unmap(Texture& texture) override { sim(texture).mapped = false; }

  // A picture still to be painted is painted straight into `out`.
  Outcome<void> read_rows(Texture& texture,
                          uint32_t width,
                          uint32_t height,
                          uint8_t* out) override {
    SimTexture& t = sim(texture);
    if (t.desc().usage != TextureUsage::Staging || !t.desc().cpu_read || t.mapped)
      return sys_error(win::kEInvalidArg, "Map: the texture cannot be mapped for reading");
    if (width > t.desc().width || height > t.desc().height)
      return sys_error(win::kEInvalidArg, "Map: more rows or columns than the texture has");
    t.read(out, size_t{width} * 4, 0, 0, width, height);
    return {};
  }

  Outcome<std::unique_ptr<Duplication>> duplicate_output(uint32_t output) override {
    const auto layout = context_->store->monitors();
    const SimMonitor* monitor = output_monitor(*layout, adapter_, output);
    if (!monitor)
      return sys_error(win::kDxgiNotFound, "DuplicateOutput: no such output");
    const InputDesktops desktops = context_->desktops();
    if (desktops.thread != desktops.input)
      return sys_error(win::kEAccessDenied, "Access is denied.");
    if (auto f =
            context_->fault("capture.duplicate", {{"monitor", handle_text(monitor->monitor.id)}}))
      return fault_error(*f, "DuplicateOutput failed");
    return make_sim_duplication(context_, *monitor, desktops.thread);
  }

  Outcome<std::unique_ptr<WindowCaptureSession>> start_window_capture(
      const CaptureItem& item,
      WindowCaptureOptions options) override {
    std::optional<SysError> border;
    if (!options.border) {
      if (auto f = context_->fault("capture.border", {{"window", handle_text(item.window())}}))
        border = SysError{f->error.value_or(win::kEFail), "IsBorderRequired cannot be set"};
    }
    return make_sim_window_capture(context_, item, std::move(border));
  }

 private:
  std::shared_ptr<const SimCaptureContext> context_;
  uint32_t adapter_;
};

}  // namespace

uint32_t padded_pitch(uint32_t width) {
  return (width * 4 / 256 + 1) * 256;
}

SimTexture::SimTexture(const TextureDesc& desc) : desc_(desc) {
  image_.width = desc.width;
  image_.height = desc.height;
  image_.pitch = padded_pitch(desc.width);
}

void SimTexture::settle() const {
  if (image_.bytes.empty())
    image_.bytes.assign(size_t{image_.pitch} * image_.height, 0);
  if (!picture_)
    return;
  const auto picture = std::move(picture_);
  picture_.reset();
  picture->paint(image_.bytes.data(), image_.pitch, from_x_, from_y_, image_.width,
                 image_.height);
}

Image& SimTexture::image() {
  settle();
  return image_;
}

const Image& SimTexture::image() const {
  settle();
  return image_;
}

void SimTexture::show(std::shared_ptr<const DeferredPicture> picture,
                      int64_t from_x,
                      int64_t from_y) {
  picture_ = std::move(picture);
  from_x_ = from_x;
  from_y_ = from_y;
}

void SimTexture::share(const SimTexture& source, uint32_t x, uint32_t y) {
  show(source.picture_, source.from_x_ + x, source.from_y_ + y);
}

void SimTexture::read(uint8_t* out,
                      size_t pitch,
                      uint32_t x,
                      uint32_t y,
                      uint32_t width,
                      uint32_t height) const {
  if (picture_) {
    picture_->paint(out, pitch, from_x_ + x, from_y_ + y, width, height);
    return;
  }
  settle();
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(out + size_t{row} * pitch, image_.pixel(x, y + row), size_t{width} * 4);
}

std::optional<SimFault> SimCaptureContext::fault(std::string_view point,
                                                 const FaultFacts& facts) const {
  auto f = take_fault(root, point, facts);
  if (f) {
    const int64_t late = std::max(f->delay_ms.value_or(0), f->hang_ms.value_or(0));
    if (late > 0)
      platform::clock().sleep_for(std::chrono::milliseconds(late));
  }
  return f;
}

const SimMonitor* output_monitor(const MonitorLayout& layout, uint32_t adapter, uint32_t index) {
  std::vector<const SimMonitor*> outputs;
  for (const auto& m : layout.monitors) {
    if (m.monitor.adapter == adapter)
      outputs.push_back(&m);
  }
  std::stable_sort(outputs.begin(), outputs.end(), [](const SimMonitor* a, const SimMonitor* b) {
    return a->monitor.output < b->monitor.output;
  });
  return index < outputs.size() ? outputs[index] : nullptr;
}

uint32_t dxgi_rotation(uint8_t quarter_turns) {
  switch (quarter_turns) {
    case 1:
      return win::kDxgiRotation90;
    case 2:
      return win::kDxgiRotation180;
    case 3:
      return win::kDxgiRotation270;
    default:
      return win::kDxgiRotationIdentity;
  }
}

std::string machine_input_desktop(const std::filesystem::path& root) {
  CachedJsonFile session(root / "session.json");
  return input_desktop_of(session);
}

InputDesktopProbe machine_desktops(const std::filesystem::path& root, std::string thread_desktop) {
  auto session = std::make_shared<CachedJsonFile>(root / "session.json");
  return [session, thread = std::move(thread_desktop)] {
    return InputDesktops{thread, input_desktop_of(*session)};
  };
}

SimCapture::SimCapture(std::filesystem::path root, InputDesktopProbe desktops) {
  auto context = std::make_shared<SimCaptureContext>();
  context->store = std::make_shared<DesktopStore>(root);
  context->desktops = desktops ? std::move(desktops) : machine_desktops(root);
  context->root = std::move(root);
  context_ = std::move(context);
}

Outcome<AdapterInfo> SimCapture::adapter(uint32_t index) {
  const auto layout = context_->store->monitors();
  if (index >= layout->adapters.size())
    return sys_error(win::kDxgiNotFound, "no more adapters");
  const SimAdapter& a = layout->adapters[index];
  return AdapterInfo{index, a.vendor, a.device, a.description, a.software};
}

Outcome<OutputInfo> SimCapture::output(uint32_t adapter, uint32_t index) {
  const auto layout = context_->store->monitors();
  if (adapter >= layout->adapters.size())
    return sys_error(win::kDxgiNotFound, "no such adapter");
  const SimMonitor* m = output_monitor(*layout, adapter, index);
  if (!m)
    return sys_error(win::kDxgiNotFound, "no more outputs");
  return OutputInfo{m->monitor.id, m->monitor.rect, dxgi_rotation(m->monitor.rotation)};
}

Outcome<std::unique_ptr<CaptureDevice>> SimCapture::open_device(std::optional<uint32_t> adapter) {
  const uint32_t index = adapter.value_or(0);
  if (index >= context_->store->monitors()->adapters.size())
    return sys_error(win::kEInvalidArg, "D3D11CreateDevice: no such adapter");
  if (auto f = context_->fault("capture.device", {{"adapter", std::to_string(index)}}))
    return fault_error(*f, "D3D11CreateDevice failed");
  return std::unique_ptr<CaptureDevice>(std::make_unique<SimCaptureDevice>(context_, index));
}

Outcome<std::unique_ptr<CaptureItem>> SimCapture::create_capture_item(WindowId window) {
  if (auto f = context_->fault("capture.window_create", {{"window", handle_text(window)}});
      f && f->error)
    return sys_error(*f->error, "CreateForWindow failed");
  return make_sim_capture_item(*context_, window);
}

}  // namespace kestrovan::platform::sim

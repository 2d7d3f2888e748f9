#include "platform/sim/sim_capture.h"

#include <algorithm>
#include <atomic>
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

std::atomic<int64_t> g_live_screen_bitmaps{0};
std::atomic<int64_t> g_unwiped_screen_bitmaps{0};

class SimScreenCopy final : public ScreenCopy {
 public:
  SimScreenCopy(std::shared_ptr<const SimCaptureContext> context, bool screen, bool memory)
      : context_(std::move(context)), screen_(screen), memory_(memory) {}
  ~SimScreenCopy() override {
    if (!dib_)
      return;
    if (std::any_of(pixels_.begin(), pixels_.end(), [](uint8_t b) { return b != 0; }))
      ++g_unwiped_screen_bitmaps;
    --g_live_screen_bitmaps;
  }

  bool has_screen_dc() const override { return screen_; }
  bool has_memory_dc() const override { return memory_; }

  Outcome<uint8_t*> create_dib(int32_t width, int32_t height) override {
    if (!screen_ || width <= 0 || height <= 0 || width > kMaxComposeSide ||
        height > kMaxComposeSide)
      return sys_error(win::kInvalidParameter, "CreateDIBSection: the parameter is incorrect");
    const auto fault = context_->fault("capture.create_dib", {});
    if (fault && !fault->fields.value("no_pixels", false))
      return sys_error(fault->error.value_or(8), "CreateDIBSection failed");
    pixels_.assign(size_t(width) * size_t(height) * 4, 0);
    width_ = width, height_ = height;
    dib_ = true;
    ++g_live_screen_bitmaps;
    if (fault)
      return static_cast<uint8_t*>(nullptr);
    return pixels_.data();
  }

  bool select_dib() override {
    if (!dib_ || !memory_ || context_->fault("capture.select", {}))
      return false;
    selected_ = true;
    return true;
  }

  Outcome<void> blit(int32_t width, int32_t height) override {
    if (!selected_)
      return sys_error(6, "BitBlt: the handle is invalid");
    if (auto f = context_->fault("capture.bitblt", {}))
      return sys_error(f->error.value_or(6), "BitBlt failed");
    width = std::min(width, width_), height = std::min(height, height_);
    if (width <= 0 || height <= 0)
      return {};
    const Rect area{0, 0, width, height};
    Image picture = Image::blank(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    const std::string desktop = current_thread_desktop();
    if (desktop == "Winlogon") {
      const auto* primary = context_->store->monitors()->primary();
      compose_secure_into(picture, area, primary ? primary->monitor.rect : Rect{},
                          secure_look(session_json(), machine_now_ms()));
    } else if (desktop == "Default") {
      compose_desktop_into(picture, *context_->store->state(), area, machine_now_ms(),
                           context_->root);
    }
    for (int32_t row = 0; row < height; ++row)
      std::memcpy(&pixels_[size_t(row) * size_t(width_) * 4], picture.pixel(0, row),
                  size_t(width) * 4);
    return {};
  }

  Outcome<void> flush() override {
    if (auto f = context_->fault("capture.flush", {}))
      return sys_error(f->error.value_or(0), "GdiFlush failed");
    return {};
  }

 private:
  nlohmann::json session_json() const {
    return read_json_file(context_->root / "session.json").value_or(nlohmann::json::object());
  }

  std::shared_ptr<const SimCaptureContext> context_;
  bool screen_, memory_;
  bool dib_ = false, selected_ = false;
  int32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace

ScreenBitmapCounts screen_bitmap_counts() {
  return {g_live_screen_bitmaps.load(), g_unwiped_screen_bitmaps.load()};
}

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
  picture->paint(image_.bytes.data(), image_.pitch, from_x_, from_y_, image_.width, image_.height);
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

InputDesktopProbe thread_desktops(const std::filesystem::path& root) {
  auto session = std::make_shared<CachedJsonFile>(root / "session.json");
  return [session] { return InputDesktops{current_thread_desktop(), input_desktop_of(*session)}; };
}

SimCapture::SimCapture(std::filesystem::path root, InputDesktopProbe desktops) {
  auto context = std::make_shared<SimCaptureContext>();
  context->store = std::make_shared<DesktopStore>(root);
  context->desktops = desktops ? std::move(desktops) : thread_desktops(root);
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

Outcome<Monitor> SimCapture::primary_monitor_info() {
  if (auto f = context_->fault("capture.monitor_info", {}); f && f->error)
    return sys_error(*f->error, "GetMonitorInfoW failed");
  else if (f) {
    const auto layout = context_->store->monitors();
    Monitor m = layout->primary() ? layout->primary()->monitor : Monitor{};
    const auto& size = f->fields.value("size", nlohmann::json::array());
    if (size.is_array() && size.size() == 2 && size[0].is_number_integer() &&
        size[1].is_number_integer())
      m.rect = {m.rect.left, m.rect.top, size[0].get<int32_t>(), size[1].get<int32_t>()};
    if (f->fields.contains("primary"))
      m.primary = f->fields.value("primary", true);
    return m;
  }
  const auto layout = context_->store->monitors();
  for (const auto& m : layout->monitors) {
    const Rect& r = m.monitor.rect;
    if (r.left <= 0 && r.top <= 0 && r.right > 0 && r.bottom > 0)
      return m.monitor;
  }
  if (const auto* primary = layout->primary())
    return primary->monitor;
  return sys_error(1461, "GetMonitorInfoW: invalid monitor handle");
}

std::unique_ptr<ScreenCopy> SimCapture::copy_screen() {
  const bool screen = !context_->fault("capture.screen_dc", {});
  const bool memory = screen && !context_->fault("capture.memory_dc", {});
  return std::make_unique<SimScreenCopy>(context_, screen, memory);
}

Outcome<std::unique_ptr<CaptureItem>> SimCapture::create_capture_item(WindowId window) {
  if (auto f = context_->fault("capture.window_create", {{"window", handle_text(window)}});
      f && f->error)
    return sys_error(*f->error, "CreateForWindow failed");
  return make_sim_capture_item(*context_, window);
}

}  // namespace kestrovan::platform::sim

// The capture family on the simulated machine: adapters and outputs, the duplication's change and
// access-lost rules, the rotated layout, and window captures of a window's own pixels.
#include "platform/sim/sim_capture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

// A program's window (a phantom process: it needs no Linux process).
constexpr uint32_t kApp = 0x40000201;

// A texture's picture, packed, read back through a staging texture as a program reads it.
Image read_back(CaptureDevice& device, Texture& texture) {
  const TextureDesc d = texture.desc();
  auto staging = device.create_texture({d.width, d.height, TextureUsage::Staging, true});
  EXPECT_TRUE(staging.ok());
  device.copy_resource(**staging, texture);
  auto rows = device.map(**staging);
  EXPECT_TRUE(rows.ok());
  EXPECT_GT(rows->row_pitch, d.width * 4);
  Image out = Image::blank(d.width, d.height);
  for (uint32_t y = 0; y < d.height; ++y)
    std::memcpy(out.pixel(0, y), rows->data + size_t{y} * rows->row_pitch, size_t{d.width} * 4);
  device.unmap(**staging);
  return out;
}

bool same_pixels(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height)
    return false;
  for (uint32_t y = 0; y < a.height; ++y) {
    if (std::memcmp(a.pixel(0, y), b.pixel(0, y), size_t{a.width} * 4) != 0)
      return false;
  }
  return true;
}

struct Duplicated {
  std::unique_ptr<CaptureDevice> device;
  std::unique_ptr<Duplication> duplication;
};

Duplicated duplicate(uint32_t output = 0) {
  auto device = capture().open_device(0);
  EXPECT_TRUE(device.ok());
  auto duplication = (*device)->duplicate_output(output);
  EXPECT_TRUE(duplication.ok()) << duplication.error().text;
  return {std::move(*device), std::move(*duplication)};
}

// One acquisition without waiting: the frame's rectangles, released again.
struct Acquired {
  int32_t code = 0;  // 0: a frame
  DuplicatedFrame frame;
  std::vector<MoveRect> moves;
  std::vector<Rect> dirty;
};

Acquired acquire(Duplication& d, std::chrono::milliseconds wait = 0ms) {
  auto frame = d.acquire_next_frame(wait);
  if (!frame)
    return {frame.error().code};
  Acquired a{0, *frame, *d.frame_move_rects(), *d.frame_dirty_rects()};
  EXPECT_TRUE(d.release_frame().ok());
  return a;
}

TEST(SimCapture, AdaptersListOneOutputPerMonitorAndTellTheEndFromErrors) {
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3000, 1920}, .rotation = 1}});
  const auto adapters = capture().adapters();
  ASSERT_TRUE(adapters.ok());
  ASSERT_EQ(adapters->size(), 1u);
  const Adapter& a = adapters->front();
  EXPECT_EQ(a.info.description, "Simulated display adapter");
  EXPECT_EQ(a.info.vendor, 0x1234u);
  EXPECT_FALSE(a.info.software);
  ASSERT_EQ(a.outputs.size(), 2u);
  EXPECT_EQ(a.outputs[0].monitor, 0x20001u);
  EXPECT_EQ(a.outputs[1].rect, (Rect{1920, 0, 3000, 1920}));
  EXPECT_EQ(a.outputs[1].rotation, win::kDxgiRotation90);
  EXPECT_EQ(capture().adapter(1).error().code, win::kDxgiNotFound);
  EXPECT_EQ(capture().output(0, 2).error().code, win::kDxgiNotFound);

  m.fault({.point = "capture.device", .error = 0x887A0004});
  EXPECT_EQ(capture().open_device(0).error().code, static_cast<int32_t>(0x887A0004));
}

TEST(SimCapture, TextureCopiesFollowTheDevicesRules) {
  TestMachine m;
  auto device = capture().open_device(0);
  ASSERT_TRUE(device.ok());
  auto& d = **device;
  auto texture = [&](uint32_t w, uint32_t h) {
    return std::move(d.create_texture({w, h})).value();
  };
  EXPECT_EQ(d.create_texture({0, 10}).error().code, win::kEInvalidArg);
  auto source = texture(8, 8), target = texture(8, 8);
  // The source takes a known picture (the wallpaper) from a frame of the desktop.
  auto dup = d.duplicate_output(0);
  ASSERT_TRUE(dup.ok());
  auto frame = (*dup)->acquire_next_frame(0ms);
  ASSERT_TRUE(frame.ok());
  d.copy_region(*source, 0, 0, *frame->resource, {0, 0, 8, 8});
  const Image wallpaper = read_back(d, *source);
  ASSERT_EQ(wallpaper.pixel(3, 3)[0], kWallpaperGrey);
  // A box reaching past the source is cut to it, and the copy to the destination.
  d.copy_region(*target, 6, 6, *source, {4, 4, 100, 100});
  Image got = read_back(d, *target);
  EXPECT_EQ(got.pixel(7, 7)[0], kWallpaperGrey);
  EXPECT_EQ(got.pixel(5, 5)[0], 0);
  // An empty box, one that starts outside the source, and a place outside the destination
  // copy nothing; nor does a whole copy between textures of different sizes.
  auto fresh = texture(8, 8);
  d.copy_region(*fresh, 0, 0, *source, {4, 4, 4, 8});
  d.copy_region(*fresh, 0, 0, *source, {8, 0, 9, 8});
  d.copy_region(*fresh, 8, 0, *source, {0, 0, 8, 8});
  d.copy_resource(*fresh, *texture(4, 4));
  got = read_back(d, *fresh);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x)
      ASSERT_EQ(got.pixel(x, y)[3], 0) << x << "," << y;
  }
  // Only a staging texture with CPU read access maps, and once at a time.
  EXPECT_EQ(d.map(*fresh).error().code, win::kEInvalidArg);
  auto staging = std::move(d.create_texture({8, 8, TextureUsage::Staging, true})).value();
  ASSERT_TRUE(d.map(*staging).ok());
  EXPECT_EQ(d.map(*staging).error().code, win::kEInvalidArg);
  d.unmap(*staging);
  EXPECT_TRUE((*dup)->release_frame().ok());
}

TEST(SimCapture, FramesComeWhenThePictureChangesWithTheChangedRectangles) {
  TestMachine m({.manual_clock = true});
  const WindowId still =
      m.open_window({.pid = kApp, .frame = {100, 100, 500, 400}, .content = {{"kind", "still"}}});
  auto [device, dup] = duplicate();
  EXPECT_EQ(dup->mode().width, 1920u);

  // The first frame at once, the whole output dirty, its picture the composer's.
  const Acquired first = acquire(*dup);
  ASSERT_EQ(first.code, 0);
  EXPECT_NE(first.frame.last_present_time, 0);
  EXPECT_EQ(first.dirty, (std::vector<Rect>{{0, 0, 1920, 1080}}));
  ASSERT_TRUE(first.frame.resource);
  const auto desktop_state = m.desktop_store().state();
  EXPECT_TRUE(
      same_pixels(read_back(*device, *first.frame.resource),
                  compose_desktop(*desktop_state, {0, 0, 1920, 1080}, machine_now_ms(), m.root())));
  // Nothing changed: no frame.
  EXPECT_EQ(acquire(*dup).code, win::kDxgiWaitTimeout);

  // A pure move is a move rectangle.
  m.window(still).move({150, 120, 550, 420});
  const Acquired moved = acquire(*dup);
  EXPECT_EQ(moved.moves, (std::vector<MoveRect>{{100, 100, {150, 120, 550, 420}}}));
  EXPECT_TRUE(moved.dirty.empty());
  // A resize is the old and the new rectangle.
  m.window(still).move({150, 120, 600, 420});
  EXPECT_EQ(acquire(*dup).dirty, (std::vector<Rect>{{150, 120, 550, 420}, {150, 120, 600, 420}}));

  // A window showing a new content frame; a window across the output's edge, cut to it.
  const WindowId pattern = m.open_window({.pid = kApp, .frame = {1800, 500, 2100, 700}});
  EXPECT_EQ(acquire(*dup).dirty, (std::vector<Rect>{{1800, 500, 1920, 700}}));
  EXPECT_EQ(acquire(*dup).code, win::kDxgiWaitTimeout);
  m.clock().advance(34ms);
  EXPECT_EQ(acquire(*dup).dirty, (std::vector<Rect>{{1800, 500, 1920, 700}}));

  // Z-order: where the two overlap.
  m.window(pattern).move({500, 300, 800, 500});
  (void)acquire(*dup);
  m.window(still).front();
  EXPECT_EQ(acquire(*dup).dirty, (std::vector<Rect>{{500, 300, 600, 420}}));
  m.window(still).hide();
  EXPECT_EQ(acquire(*dup).dirty, (std::vector<Rect>{{150, 120, 600, 420}}));

  // The pointer alone: present time 0, no picture, no rectangles.
  m.set_cursor(10, 10);
  const Acquired pointer = acquire(*dup);
  ASSERT_EQ(pointer.code, 0);
  EXPECT_EQ(pointer.frame.last_present_time, 0);
  EXPECT_TRUE(pointer.frame.pointer_updated);
  EXPECT_FALSE(pointer.frame.resource);
  EXPECT_EQ(pointer.frame.total_metadata_size, 0u);
  EXPECT_EQ(acquire(*dup).code, win::kDxgiWaitTimeout);

  // One frame at a time.
  m.clock().advance(34ms);
  ASSERT_TRUE(dup->acquire_next_frame(0ms).ok());
  EXPECT_EQ(dup->acquire_next_frame(0ms).error().code, win::kDxgiInvalidCall);
  EXPECT_TRUE(dup->release_frame().ok());
  EXPECT_EQ(dup->release_frame().error().code, win::kDxgiInvalidCall);
}

// The part `box` of `image`, packed.
Image cut_out(const Image& image, const Box& box) {
  Image out = Image::blank(box.right - box.left, box.bottom - box.top);
  for (uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.pixel(0, y), image.pixel(box.left, box.top + y), size_t{out.width} * 4);
  return out;
}

// A copy of `box` of `source` into a new staging texture of the box's size, read back.
Image read_part(CaptureDevice& device, const Texture& source, const Box& box) {
  auto staging =
      device.create_texture({box.right - box.left, box.bottom - box.top, TextureUsage::Staging,
                             true});
  EXPECT_TRUE(staging.ok());
  device.copy_region(**staging, 0, 0, source, box);
  return read_back(device, **staging);
}

TEST(SimCapture, APartReadFromAFrameIsThatPartOfTheWholePicture) {
  TestMachine m({.manual_clock = true});
  // Windows across the parts' edges, one translucent over a pattern, one with grain, the pointer
  // over them.
  const WindowId app = m.open_window({.pid = kApp, .frame = {100, 100, 740, 460}});
  m.open_window({.frame = {600, 50, 900, 300}, .content = {{"kind", "solid"}, {"rgb", "2040A0"}}});
  m.open_window({.frame = {-50, 400, 300, 600}, .content = {{"kind", "pattern"}, {"noise", true}}});
  const WindowId glass = m.open_window(
      {.frame = {200, 200, 500, 350}, .content = {{"kind", "solid"}, {"rgb", "FFFF00"}}});
  m.set_cursor(300, 300);
  m.clock().advance(100ms);
  auto [device, dup] = duplicate();
  const std::vector<Box> parts = {{100, 100, 740, 460}, {590, 40, 910, 310}, {0, 390, 320, 610},
                                  {1, 1, 2, 2},         {1800, 1000, 1920, 1080}};
  for (const bool translucent : {false, true}) {
    SCOPED_TRACE(translucent ? "translucent" : "opaque");
    m.window(glass).set({{"alpha", translucent ? 100 : 255}});
    auto frame = dup->acquire_next_frame(0ms);
    ASSERT_TRUE(frame.ok());
    const auto state = m.desktop_store().state();
    const Image whole = compose_desktop(*state, {0, 0, 1920, 1080}, machine_now_ms(), m.root());
    // The machine moves on: what was acquired does not.
    m.clock().advance(100ms);
    m.window(app).move({120, 100, 760, 460});
    // Straight from the frame, and through a whole copy as the program keeps it.
    auto kept = device->create_texture({1920, 1080});
    ASSERT_TRUE(kept.ok());
    device->copy_resource(**kept, *frame->resource);
    for (const Box& box : parts) {
      SCOPED_TRACE(testing::Message() << box.left << "," << box.top);
      EXPECT_TRUE(same_pixels(read_part(*device, *frame->resource, box), cut_out(whole, box)));
      EXPECT_TRUE(same_pixels(read_part(*device, **kept, box), cut_out(whole, box)));
    }
    // A part pasted over a kept picture, and the picture under it, as a program pastes a window.
    auto staging = device->create_texture({640, 360, TextureUsage::Staging, true});
    ASSERT_TRUE(staging.ok());
    device->copy_region(**staging, 0, 0, **kept, {100, 100, 740, 460});
    device->copy_region(**staging, 10, 20, **kept, {0, 0, 50, 40});
    Image expected = cut_out(whole, {100, 100, 740, 460});
    for (uint32_t y = 0; y < 40; ++y)
      std::memcpy(expected.pixel(10, 20 + y), whole.pixel(0, y), 50 * 4);
    EXPECT_TRUE(same_pixels(read_back(*device, **staging), expected));
    // Rows read in one call, from a picture still to be painted and from pixels, packed.
    auto whole_copy = device->create_texture({640, 360, TextureUsage::Staging, true});
    ASSERT_TRUE(whole_copy.ok());
    device->copy_region(**whole_copy, 0, 0, **kept, {100, 100, 740, 460});
    for (auto* t : {&**whole_copy, &**staging}) {
      Image rows = Image::blank(640, 360);
      ASSERT_TRUE(device->read_rows(*t, 640, 360, rows.bytes.data()).ok());
      EXPECT_TRUE(
          same_pixels(rows, t == &**staging ? expected : cut_out(whole, {100, 100, 740, 460})));
    }
    Image too_many = Image::blank(641, 360);
    EXPECT_EQ(device->read_rows(**whole_copy, 641, 360, too_many.bytes.data()).error().code,
              win::kEInvalidArg);
    EXPECT_EQ(device->read_rows(**kept, 640, 360, too_many.bytes.data()).error().code,
              win::kEInvalidArg);
    ASSERT_TRUE(dup->release_frame().ok());
    m.window(app).move({100, 100, 740, 460});
    m.clock().advance(100ms);
  }
}

TEST(SimCapture, APartReadFromAWindowFrameIsThatPartOfTheWindowsPixels) {
  TestMachine m({.manual_clock = true});
  const WindowId app = m.open_window({.pid = kApp, .frame = {100, 100, 740, 300}});
  auto device = capture().open_device(std::nullopt);
  ASSERT_TRUE(device.ok());
  auto item = capture().create_capture_item(app);
  ASSERT_TRUE(item.ok());
  auto session = (*device)->start_window_capture(**item, {});
  ASSERT_TRUE(session.ok());
  // The pool's buffers are larger than the window: beyond it the surface is transparent black.
  ASSERT_TRUE((*session)->recreate(700, 250).ok());
  auto newest = [&] {
    std::unique_ptr<WindowFrame> last;
    while (auto next = (*session)->try_next_frame())
      last = std::move(next);
    return last;
  };
  m.clock().advance(34ms);
  auto frame = newest();
  ASSERT_TRUE(frame);
  auto surface = frame->surface();
  ASSERT_TRUE(surface.ok());
  const auto state = m.desktop_store().state();
  Image whole = Image::blank(700, 250);
  paint_window_into(whole, *state->find(app), machine_now_ms(), m.root());
  for (const Box& box : {Box{0, 0, 700, 250}, Box{600, 150, 700, 250}, Box{0, 0, 16, 16},
                         Box{639, 199, 641, 201}}) {
    SCOPED_TRACE(testing::Message() << box.left << "," << box.top);
    EXPECT_TRUE(same_pixels(read_part(**device, **surface, box), cut_out(whole, box)));
  }
  // Excluded from capture: opaque black all over.
  m.window(app).set({{"exclude_capture", true}});
  frame.reset();
  auto excluded = newest();
  ASSERT_TRUE(excluded);
  const Image black = read_part(**device, **excluded->surface(), {0, 0, 700, 250});
  for (uint32_t y = 0; y < black.height; y += 7) {
    for (uint32_t x = 0; x < black.width; x += 7) {
      const uint8_t* p = black.pixel(x, y);
      ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) << x << "," << y;
    }
  }
}

TEST(SimCapture, AWaitingAcquisitionEndsAtTheNextContentFrameOrTimesOut) {
  TestMachine m;
  m.services().clock = std::make_unique<JumpClock>();
  const WindowId pattern = m.open_window({.pid = kApp, .frame = {0, 0, 640, 40}});
  auto [device, dup] = duplicate();
  ASSERT_EQ(acquire(*dup).code, 0);
  // The content frame turns at 34 ms (30 fps).
  const auto started = clock().steady_now();
  EXPECT_EQ(acquire(*dup, 200ms).code, 0);
  EXPECT_EQ(clock().steady_now() - started, 34ms);
  m.window(pattern).set({{"content", {{"kind", "still"}}}});
  ASSERT_EQ(acquire(*dup).code, 0);
  const auto waited = clock().steady_now();
  EXPECT_EQ(acquire(*dup, 100ms).code, win::kDxgiWaitTimeout);
  EXPECT_EQ(clock().steady_now() - waited, 100ms);
}

TEST(SimCapture, DuplicationIsDeniedOffTheInputDesktopAndLostWhenItOrTheModeChanges) {
  TestMachine m({.manual_clock = true});
  auto desktops = std::make_shared<InputDesktops>();
  m.services().capture = std::make_unique<SimCapture>(m.root(), [desktops] { return *desktops; });
  desktops->thread = "Winlogon";
  auto device = capture().open_device(std::nullopt);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ((*device)->duplicate_output(0).error().code, win::kEAccessDenied);
  desktops->thread = "Default";

  // The input desktop goes elsewhere: lost for good, even once it is back.
  auto dup = (*device)->duplicate_output(0);
  ASSERT_TRUE(dup.ok());
  ASSERT_EQ(acquire(**dup).code, 0);
  desktops->input = "Winlogon";
  EXPECT_EQ(acquire(**dup).code, win::kDxgiAccessLost);
  desktops->input = "Default";
  EXPECT_EQ(acquire(**dup).code, win::kDxgiAccessLost);

  // A new mode or a turn of the monitor.
  for (const MonitorSpec& change : {MonitorSpec{.rect = {0, 0, 1280, 720}},
                                    MonitorSpec{.rect = {0, 0, 1080, 1920}, .rotation = 1}}) {
    m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
    auto fresh = (*device)->duplicate_output(0);
    ASSERT_TRUE(fresh.ok());
    ASSERT_EQ(acquire(**fresh).code, 0);
    m.set_monitors({change});
    EXPECT_EQ(acquire(**fresh).code, win::kDxgiAccessLost);
  }

  // By fault, with the others of the family.
  auto faulty = (*device)->duplicate_output(0);
  ASSERT_TRUE(faulty.ok());
  m.fault({.point = "capture.acquire", .error = 0x887A0026u, .after = 1, .times = 1});
  ASSERT_EQ(acquire(**faulty).code, 0);
  EXPECT_EQ(acquire(**faulty).code, win::kDxgiAccessLost);
  EXPECT_EQ(acquire(**faulty).code, win::kDxgiAccessLost);
  m.fault({.point = "capture.duplicate", .error = 0x887A0022u, .times = 1});
  EXPECT_EQ((*device)->duplicate_output(0).error().code, static_cast<int32_t>(0x887A0022u));
  m.fault({.point = "capture.texture", .match = {{"width", "64"}}, .times = 1});
  EXPECT_EQ((*device)->create_texture({64, 64}).error().code, win::kEFail);
  EXPECT_TRUE((*device)->create_texture({64, 64}).ok());
}

TEST(SimCapture, TheMachinesInputDesktopComesFromItsSessionFile) {
  TestMachine m({.manual_clock = true});
  auto device = capture().open_device(std::nullopt);
  ASSERT_TRUE(device.ok());
  auto dup = (*device)->duplicate_output(0);
  ASSERT_TRUE(dup.ok());
  ASSERT_EQ(acquire(**dup).code, 0);
  // The secure desktop takes the input: the program's thread stays on Default.
  write_json_file(m.root() / "session.json", {{"input_desktop", "Winlogon"}});
  EXPECT_EQ(machine_input_desktop(m.root()), "Winlogon");
  EXPECT_EQ(acquire(**dup).code, win::kDxgiAccessLost);
  EXPECT_EQ((*device)->duplicate_output(0).error().code, win::kEAccessDenied);
  // A thread put on the input desktop duplicates it, until the input goes back.
  SimCapture on_input(m.root(), machine_desktops(m.root(), machine_input_desktop(m.root())));
  auto helper = on_input.open_device(std::nullopt);
  ASSERT_TRUE(helper.ok());
  auto secure = (*helper)->duplicate_output(0);
  ASSERT_TRUE(secure.ok());
  ASSERT_EQ(acquire(**secure).code, 0);
  write_json_file(m.root() / "session.json", nlohmann::json::object());
  EXPECT_EQ(machine_input_desktop(m.root()), "Default");
  EXPECT_EQ(acquire(**secure).code, win::kDxgiAccessLost);
}

TEST(SimCapture, FrameRectanglesAndReleaseFailByFaultAndModeChangesResizeFrames) {
  TestMachine m({.manual_clock = true});
  auto [device, dup] = duplicate();
  m.fault({.point = "capture.move", .match = {{"monitor", "0x20001"}}, .times = 1});
  m.fault({.point = "capture.dirty", .times = 1});
  m.fault({.point = "capture.release", .error = 0x887A0026u, .times = 1});
  m.fault({.point = "capture.mode_change", .times = 1, .more = {{"size", {1280, 720}}}});
  auto frame = dup->acquire_next_frame(0ms);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->resource->desc().width, 1280u);
  EXPECT_EQ(dup->frame_move_rects().error().code, win::kEFail);
  EXPECT_EQ(dup->frame_dirty_rects().error().code, win::kEFail);
  EXPECT_EQ(dup->release_frame().error().code, win::kDxgiAccessLost);
}

TEST(SimCapture, ATurnedOutputLaysItsPictureOutSoThatTurningItBackIsUpright) {
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window(
      {.pid = kApp, .frame = {10, 20, 110, 70}, .content = {{"kind", "solid"}, {"rgb", "FF0000"}}});
  (void)w;
  for (uint8_t turns = 1; turns <= 3; ++turns) {
    const bool odd = turns % 2 == 1;
    m.set_monitors({{.rect = {0, 0, odd ? 200 : 300, odd ? 300 : 200}, .rotation = turns}});
    auto [device, dup] = duplicate();
    const DuplicationMode mode = dup->mode();
    EXPECT_EQ(mode.width, 300u);
    EXPECT_EQ(mode.height, 200u);
    auto frame = dup->acquire_next_frame(0ms);
    ASSERT_TRUE(frame.ok());
    const Image picture = read_back(*device, *frame->resource);
    ASSERT_TRUE(dup->release_frame().ok());
    const auto state = m.desktop_store().state();
    const Image upright = compose_desktop(*state, {0, 0, odd ? 200 : 300, odd ? 300 : 200},
                                          machine_now_ms(), m.root());
    // The reading rule of the program: desktop (x, y) is the picture's (c, r).
    const uint32_t pw = mode.width, ph = mode.height;
    for (uint32_t y = 0; y < upright.height; ++y) {
      for (uint32_t x = 0; x < upright.width; ++x) {
        uint32_t c = 0, r = 0;
        if (turns == 1)
          c = y, r = ph - 1 - x;
        else if (turns == 2)
          c = pw - 1 - x, r = ph - 1 - y;
        else
          c = pw - 1 - y, r = x;
        ASSERT_EQ(std::memcmp(picture.pixel(c, r), upright.pixel(x, y), 4), 0)
            << int{turns} << ": " << x << "," << y;
      }
    }
  }
}

TEST(SimCapture, AWindowCaptureShowsTheWindowsOwnPixelsNewestFrameFirst) {
  TestMachine m({.manual_clock = true});
  const WindowId app = m.open_window({.pid = kApp, .frame = {100, 100, 740, 300}});
  // Covered by another window, and then partly off every monitor: its own pixels all the same.
  m.open_window({.frame = {0, 0, 1000, 1000}, .content = {{"kind", "solid"}, {"rgb", "00FF00"}}});
  auto device = capture().open_device(std::nullopt);
  ASSERT_TRUE(device.ok());
  auto item = capture().create_capture_item(app);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ((*item)->width(), 640);
  auto session = (*device)->start_window_capture(**item, {});
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE((*session)->border_refused());
  auto own = [&](const std::unique_ptr<WindowFrame>& f) {
    return read_back(**device, **f->surface());
  };
  auto first = (*session)->try_next_frame();
  ASSERT_TRUE(first);
  const auto state = m.desktop_store().state();
  EXPECT_TRUE(
      same_pixels(own(first), window_pixels(*state->find(app), machine_now_ms(), m.root())));
  EXPECT_FALSE((*session)->try_next_frame());

  // Three content frames while nobody looks: two wait, the newest last.
  m.clock().advance(100ms);
  auto older = (*session)->try_next_frame();
  auto newest = (*session)->try_next_frame();
  ASSERT_TRUE(older && newest);
  EXPECT_FALSE((*session)->try_next_frame());
  EXPECT_EQ(read_frame_number(own(newest)), 3u);
  EXPECT_EQ(read_frame_number(own(older)), 2u);

  // Grown: the content size follows at once, the surface only once the pool is recreated.
  m.window(app).move({-200, 100, 700, 400});
  auto grown = (*session)->try_next_frame();
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->content_width(), 900);
  EXPECT_EQ((*grown->surface())->desc().width, 640u);
  ASSERT_TRUE((*session)->recreate(900, 300).ok());
  m.clock().advance(34ms);
  auto after = (*session)->try_next_frame();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after->surface())->desc().width, 900u);

  // A minimised window gives nothing; faults for the content size and the border.
  m.window(app).minimize();
  m.clock().advance(100ms);
  EXPECT_FALSE((*session)->try_next_frame());
  m.window(app).restore();
  m.fault({.point = "capture.window_size", .times = 1, .more = {{"size", {0, 300}}}});
  auto zero = (*session)->try_next_frame();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->content_width(), 0);
  m.fault({.point = "capture.border", .match = {{"window", fmt::format("0x{:x}", app)}}});
  auto bordered = (*device)->start_window_capture(**item, {});
  ASSERT_TRUE(bordered.ok());
  EXPECT_TRUE((*bordered)->border_refused());

  EXPECT_TRUE((*session)->close_pool().ok());
  EXPECT_TRUE((*session)->close_session().ok());
  m.clock().advance(100ms);
  EXPECT_FALSE((*session)->try_next_frame());
  m.fault({.point = "capture.window_create", .error = 0x80070005u, .times = 1});
  EXPECT_EQ(capture().create_capture_item(app).error().code, win::kEAccessDenied);
  m.window(app).close();
  EXPECT_EQ(capture().create_capture_item(app).error().code, win::kEInvalidArg);
}

}  // namespace
}  // namespace kestrovan::platform::sim

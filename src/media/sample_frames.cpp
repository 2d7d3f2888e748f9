#include "media/sample_frames.h"

#include <aom/aom_image.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "media/color.h"

namespace kestrovan::media {
namespace {

constexpr uint32_t kLineStep = 18;    // rows from one text line to the next, and per picture
constexpr uint32_t kFirstLine = 8;    // row of the first line
constexpr uint32_t kCellStep = 8;     // columns from one glyph cell to the next
constexpr uint32_t kFirstCell = 6;    // column of the first cell
constexpr uint32_t kCellWidth = 6;    // a cell covers 6 columns ...
constexpr uint32_t kCellHeight = 10;  // ... and 10 rows
constexpr uint32_t kBlockSize = 16;
constexpr uint8_t kBlock[3] = {40, 120, 220};   // B, G, R
constexpr uint8_t kHeading[3] = {200, 80, 20};  // the first line of every eight
constexpr uint8_t kText[3] = {30, 30, 30};

uint64_t ceil_div(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

void put(uint8_t* pixel, const uint8_t (&bgr)[3]) {
  pixel[0] = bgr[0];
  pixel[1] = bgr[1];
  pixel[2] = bgr[2];
}

}  // namespace

std::vector<SampleFrame> make_sample_frames(uint32_t width, uint32_t height, uint32_t count) {
  const size_t stride = size_t{width} * 4;
  const uint64_t rows = uint64_t{height} + uint64_t{kLineStep} * count;
  std::vector<uint8_t> canvas(stride * rows, 255);

  const uint64_t lines = rows > 24 ? ceil_div(rows - 24, kLineStep) : 0;
  const uint64_t cells = width > 16 ? ceil_div(width - 16, kCellStep) : 0;
  uint32_t state = 12345;
  for (uint64_t k = 0; k < lines; ++k) {
    const uint64_t y = kFirstLine + kLineStep * k;
    if (y % 72 > 53)
      continue;  // every fourth line stays blank
    const auto& ink = y % 144 < kLineStep ? kHeading : kText;
    for (uint64_t j = 0; j < cells; ++j) {
      const uint64_t x = kFirstCell + kCellStep * j;
      if ((x & 48) == 48)
        continue;  // a gap of two cells in every 64 pixels
      for (uint64_t r = y; r < y + kCellHeight; ++r) {
        for (uint64_t c = x; c < x + kCellWidth; ++c) {
          state = state * 1'103'515'245u + 12'345u;
          if ((state >> 16) % 3 == 0 && r < rows && c < width)
            put(&canvas[r * stride + c * 4], ink);
        }
      }
    }
  }

  std::vector<SampleFrame> frames;
  frames.reserve(count);
  const uint32_t span = width > 16 ? width - 16 : 1;
  const uint32_t block_top = height / 2;
  const uint32_t block_bottom = std::min(height, block_top + kBlockSize);
  for (uint32_t i = 0; i < count; ++i) {
    SampleFrame f;
    f.width = width;
    f.height = height;
    const size_t first = size_t{kLineStep} * i * stride;
    f.bgra.assign(canvas.begin() + static_cast<ptrdiff_t>(first),
                  canvas.begin() + static_cast<ptrdiff_t>(first + stride * height));
    const uint32_t x0 = static_cast<uint32_t>((uint64_t{37} * i) % span);
    const uint32_t x1 = std::min(width, x0 + kBlockSize);
    for (uint32_t r = block_top; r < block_bottom; ++r) {
      for (uint32_t c = x0; c < x1; ++c)
        put(&f.bgra[r * stride + size_t{c} * 4], kBlock);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

void AomImageFree::operator()(aom_image* image) const {
  aom_img_free(image);
}

AomImage sample_frame_to_i420(const SampleFrame& frame) {
  AomImage image(aom_img_alloc(nullptr, AOM_IMG_FMT_I420, frame.width, frame.height, 32));
  if (!image)
    throw Error::format("aom_img_alloc failed for {}x{}", frame.width, frame.height);
  const size_t chroma_rows = frame.height - frame.height / 2;
  auto plane = [&](int index, size_t plane_rows) {
    const auto stride = static_cast<size_t>(image->stride[index]);
    return Plane{std::span<uint8_t>(image->planes[index], stride * plane_rows), stride};
  };
  if (auto r = bgra_to_yuv_planar(frame.bgra, frame.width, frame.height,
                                  plane(AOM_PLANE_Y, frame.height), plane(AOM_PLANE_U, chroma_rows),
                                  plane(AOM_PLANE_V, chroma_rows), 1);
      !r) {
    throw Error(r.error()).with_context("converting the test picture");
  }
  return image;
}

}  // namespace kestrovan::media

#include "media/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace kestrovan::media {
namespace {

struct PngContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using PngContext = std::unique_ptr<spng_ctx, PngContextFree>;

}  // namespace

std::optional<RgbaImage> decode_png_rgba(std::span<const uint8_t> bytes) {
  if (bytes.empty())
    return std::nullopt;
  PngContext ctx(spng_ctx_new(0));
  if (!ctx)
    return std::nullopt;
  spng_set_chunk_limits(ctx.get(), kPngMemoryLimit, kPngMemoryLimit);
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0)
    return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0)
    return std::nullopt;
  size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 || size > kPngMemoryLimit)
    return std::nullopt;
  if (size != uint64_t{ihdr.width} * ihdr.height * 4)
    return std::nullopt;
  RgbaImage picture{ihdr.width, ihdr.height, std::vector<uint8_t>(size)};
  if (spng_decode_image(ctx.get(), picture.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) !=
      0)
    return std::nullopt;
  if (!picture.valid())
    return std::nullopt;
  return picture;
}

std::optional<std::vector<uint8_t>> rgba_to_png(const RgbaImage& picture) {
  if (!picture.valid())
    return std::nullopt;
  PngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx)
    return std::nullopt;
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_encode_image(ctx.get(), picture.rgba.data(), picture.rgba.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0)
    return std::nullopt;
  size_t length = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(
      spng_get_png_buffer(ctx.get(), &length, &error), &std::free);
  if (!buffer)
    return std::nullopt;
  const auto* begin = static_cast<const uint8_t*>(buffer.get());
  return std::vector<uint8_t>(begin, begin + length);
}

}  // namespace kestrovan::media

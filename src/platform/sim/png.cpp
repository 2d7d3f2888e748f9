#include "platform/sim/png.h"

#include <spng.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

namespace kestrovan::platform::sim {
namespace {

// The largest PNG file read (a 16384 x 16384 RGBA picture compresses to far less).
constexpr uintmax_t kMaxPngFileBytes = 256u << 20;

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

Err<SysError> png_error(int code) {
  return sys_error(win::kInvalidData, spng_strerror(code));
}

}  // namespace

Outcome<RgbaPicture> read_png(const std::filesystem::path& path, uint32_t max_side) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return sys_error(2, fmt::format("{}: {}", path.string(), ec.message()));
  if (size > kMaxPngFileBytes)
    return sys_error(win::kInvalidData, fmt::format("{}: the file is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = decode_png(std::as_bytes(std::span(bytes)), max_side);
  if (!picture)
    return sys_error(picture.error().code,
                     fmt::format("{}: {}", path.string(), picture.error().text));
  return picture;
}

Outcome<RgbaPicture> decode_png(std::span<const std::byte> bytes, uint32_t max_side) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx)
    return sys_error(8, "out of memory");
  spng_set_image_limits(ctx.get(), max_side, max_side);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  if (int r = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
    return png_error(r);
  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr))
    return png_error(r);
  size_t out_size = 0;
  if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &out_size))
    return png_error(r);
  RgbaPicture picture{ihdr.width, ihdr.height, std::vector<uint8_t>(out_size)};
  if (int r = spng_decode_image(ctx.get(), picture.rgba.data(), out_size, SPNG_FMT_RGBA8,
                                SPNG_DECODE_TRNS))
    return png_error(r);
  return picture;
}

Outcome<std::vector<std::byte>> encode_png(const RgbaPicture& picture) {
  if (!picture.valid() || picture.width > kMaxPngSide || picture.height > kMaxPngSide)
    return sys_error(87, "no picture to write");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx)
    return sys_error(8, "out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int r = spng_set_ihdr(ctx.get(), &ihdr))
    return png_error(r);
  if (int r = spng_encode_image(ctx.get(), picture.rgba.data(), picture.rgba.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE))
    return png_error(r);
  size_t length = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(
      spng_get_png_buffer(ctx.get(), &length, &error), &std::free);
  if (!buffer)
    return png_error(error);
  const auto* begin = static_cast<const std::byte*>(buffer.get());
  return std::vector<std::byte>(begin, begin + length);
}

Outcome<void> write_png(const std::filesystem::path& path, const RgbaPicture& picture) {
  auto png = encode_png(picture);
  if (!png)
    return sys_error(png.error().code, fmt::format("{}: {}", path.string(), png.error().text));
  auto temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    if (!out.flush())
      return sys_error(29, fmt::format("{}: cannot write the file", path.string()));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec)
    return sys_error(5, fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace kestrovan::platform::sim

#include "media/png.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace kestrovan::media {
namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RgbaImage gradient(uint32_t w, uint32_t h) {
  RgbaImage picture{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (size_t i = 0; i < picture.rgba.size(); ++i)
    picture.rgba[i] = static_cast<uint8_t>(i * 7 + i / 5);
  return picture;
}

TEST(Png, RoundTripsAndRefusesWhatIsNotAPicture) {
  const auto picture = gradient(13, 7);
  auto png = rgba_to_png(picture);
  ASSERT_TRUE(png);
  auto back = decode_png_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, picture);

  EXPECT_FALSE(rgba_to_png(RgbaImage{}));
  EXPECT_FALSE(rgba_to_png(RgbaImage{2, 2, std::vector<uint8_t>(15)}));
  EXPECT_FALSE(decode_png_rgba({}));
  const std::string text = "not a picture at all";
  EXPECT_FALSE(
      decode_png_rgba(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // Cut short: the header reads, the pixels do not.
  std::vector<uint8_t> cut(png->begin(), png->begin() + static_cast<ptrdiff_t>(png->size() / 2));
  EXPECT_FALSE(decode_png_rgba(cut));
}

TEST(Png, RefusesAPictureLargerThanTheMemoryLimit) {
  // 4200 x 4200 RGBA is 70 MB of pixels, more than the limit; one colour compresses to little.
  RgbaImage large{4200, 4200, std::vector<uint8_t>(size_t{4200} * 4200 * 4, 0)};
  auto large_png = rgba_to_png(large);
  ASSERT_TRUE(large_png);
  EXPECT_FALSE(decode_png_rgba(*large_png));
}

// Debian's PIL and pypng make PNGs of every colour type; each decodes to the RGBA bytes the
// script computes itself, and pngcheck and PIL read the PNGs we write.
TEST(Png, AgreesWithDebiansPythonImagingAndPngcheck) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) || !std::filesystem::exists("/usr/bin/pngcheck"))
    GTEST_SKIP() << "no /usr/bin/python3 or pngcheck";
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kestrovan-png-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string script = R"PY(
import sys, os, random
from PIL import Image
import png
d = sys.argv[1]
random.seed(7)
W, H = 11, 6
def save(name, rgba):
    open(os.path.join(d, name + '.rgba'), 'wb').write(bytes(rgba))
g = [random.randrange(256) for _ in range(W * H)]
a = [random.randrange(256) for _ in range(W * H)]
Image.frombytes('L', (W, H), bytes(g)).save(os.path.join(d, 'grey.png'))
save('grey', [c for v in g for c in (v, v, v, 255)])
Image.frombytes('LA', (W, H), bytes(x for p in zip(g, a) for x in p)).save(os.path.join(d, 'grey_alpha.png'))
save('grey_alpha', [c for v, al in zip(g, a) for c in (v, v, v, al)])
pal = [random.randrange(256) for _ in range(16 * 3)]
trns = [random.randrange(256) for _ in range(10)]
idx = [random.randrange(16) for _ in range(W * H)]
im = Image.frombytes('P', (W, H), bytes(idx)); im.putpalette(pal)
im.save(os.path.join(d, 'palette_trns.png'), transparency=bytes(trns))
save('palette_trns', [c for i in idx for c in (pal[3*i], pal[3*i+1], pal[3*i+2], trns[i] if i < len(trns) else 255)])
rgb = [random.choice([(10, 20, 30), (200, 100, 50), (0, 0, 0)]) for _ in range(W * H)]
Image.frombytes('RGB', (W, H), bytes(x for p in rgb for x in p)).save(os.path.join(d, 'rgb_trns.png'), transparency=(10, 20, 30))
save('rgb_trns', [c for p in rgb for c in (p + ((0,) if p == (10, 20, 30) else (255,)))])
g16 = [random.randrange(65536) for _ in range(W * H)]
Image.frombytes('I;16', (W, H), b''.join(v.to_bytes(2, 'little') for v in g16)).save(os.path.join(d, 'grey16.png'))
save('grey16', [c for v in g16 for c in (v >> 8, v >> 8, v >> 8, 255)])
rgba16 = [[random.randrange(65536) for _ in range(W * 4)] for _ in range(H)]
png.Writer(W, H, greyscale=False, alpha=True, bitdepth=16).write(open(os.path.join(d, 'rgba16.png'), 'wb'), rgba16)
save('rgba16', [v >> 8 for row in rgba16 for v in row])
rgbi = [[random.randrange(256) for _ in range(W * 3)] for _ in range(H)]
png.Writer(W, H, greyscale=False, interlace=True).write(open(os.path.join(d, 'rgb_interlaced.png'), 'wb'), rgbi)
save('rgb_interlaced', [c for row in rgbi for k in range(W) for c in (row[3*k], row[3*k+1], row[3*k+2], 255)])
g2 = [[random.randrange(4) for _ in range(W)] for _ in range(H)]
png.Writer(W, H, greyscale=True, bitdepth=2).write(open(os.path.join(d, 'grey2.png'), 'wb'), g2)
save('grey2', [c for row in g2 for v in row for c in (v * 85, v * 85, v * 85, 255)])
)PY";
  {
    std::ofstream out(dir / "make.py");
    out << script;
  }
  ASSERT_EQ(
      std::system(fmt::format("{} {} {}", python.string(), (dir / "make.py").string(), dir.string())
                      .c_str()),
      0);
  for (const char* name : {"grey", "grey_alpha", "palette_trns", "rgb_trns", "grey16", "rgba16",
                           "rgb_interlaced", "grey2"}) {
    SCOPED_TRACE(name);
    auto picture = decode_png_rgba(read_bytes(dir / fmt::format("{}.png", name)));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 11u);
    EXPECT_EQ(picture->height, 6u);
    EXPECT_EQ(picture->rgba, read_bytes(dir / fmt::format("{}.rgba", name)));
  }

  const auto ours = gradient(9, 5);
  auto written = rgba_to_png(ours);
  ASSERT_TRUE(written);
  {
    std::ofstream out(dir / "ours.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(written->data()),
              static_cast<std::streamsize>(written->size()));
  }
  EXPECT_EQ(
      std::system(fmt::format("pngcheck -q {} >/dev/null", (dir / "ours.png").string()).c_str()),
      0);
  const std::string read_back = fmt::format(
      "{} -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "assert im.mode == 'RGBA' and im.size == (9, 5); open(sys.argv[2], "
      "'wb').write(im.tobytes())\" "
      "{} {}",
      python.string(), (dir / "ours.png").string(), (dir / "ours.rgba").string());
  ASSERT_EQ(std::system(read_back.c_str()), 0);
  EXPECT_EQ(read_bytes(dir / "ours.rgba"), ours.rgba);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrovan::media

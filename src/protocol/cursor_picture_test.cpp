#include "protocol/cursor_picture.h"

#include <gtest/gtest.h>

#include "protocol/base64.h"

namespace kestrovan::protocol {
namespace {

std::vector<uint8_t> bgra(size_t pixels, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pixels; ++i) out.insert(out.end(), {b, g, r, a});
  return out;
}

TEST(CursorPicture, ColourIconTakesAlphaFromTheMaskOnlyWithoutItsOwn) {
  const uint32_t n = 32;
  auto color = bgra(n * n, 10, 20, 30, 0);
  std::vector<uint8_t> zeros(mask_stride(n) * n, 0x00), ones(mask_stride(n) * n, 0xFF);
  auto opaque = cursor_color_to_rgba(color, MaskBits{zeros, mask_stride(n)}, n, n);
  auto clear = cursor_color_to_rgba(color, MaskBits{ones, mask_stride(n)}, n, n);
  auto nomask = cursor_color_to_rgba(color, std::nullopt, n, n);
  for (size_t i = 0; i < n * n; ++i) {
    ASSERT_EQ(opaque[i * 4 + 0], 30);  // red from the stored third byte
    ASSERT_EQ(opaque[i * 4 + 2], 10);
    ASSERT_EQ(opaque[i * 4 + 3], 255);
    ASSERT_EQ(clear[i * 4 + 3], 0);
    ASSERT_EQ(nomask[i * 4 + 3], 255);
  }
  // One pixel with its own alpha: every other alpha stays 0, whatever the mask says.
  color[7 * 4 + 3] = 1;
  auto own = cursor_color_to_rgba(color, MaskBits{zeros, mask_stride(n)}, n, n);
  EXPECT_EQ(own[7 * 4 + 3], 1);
  EXPECT_EQ(own[8 * 4 + 3], 0);
  // Short colour data leaves the rest (0,0,0,0); a short mask counts as bit 0.
  auto short_color = cursor_color_to_rgba(std::span(color).first(6), std::nullopt, 2, 1);
  EXPECT_EQ(short_color, (std::vector<uint8_t>{30, 20, 10, 255, 0, 0, 0, 0}));
}

TEST(CursorPicture, MonochromeTruthTable) {
  // 4 x 1: pixels (AND, XOR) = (1,0) (0,0) (0,1) (1,1); stride 2.
  const uint8_t mask[] = {0b10010000, 0, 0b00110000, 0};
  auto rgba = cursor_mask_to_rgba(mask, 2, 4, 1);
  EXPECT_EQ(rgba, (std::vector<uint8_t>{0, 0, 0, 0,          // transparent
                                        0, 0, 0, 255,        // black outline
                                        255, 255, 255, 255,  // white body
                                        0, 0, 0, 255}));     // inverting pixel shown black
  // XOR rows missing: AND 0 is black, AND 1 transparent.
  auto half = cursor_mask_to_rgba(std::span(mask).first(2), 2, 4, 1);
  EXPECT_EQ(half[3], 0);
  EXPECT_EQ(half[4 + 3], 255);
  // Nothing at all: opaque black.
  auto none = cursor_mask_to_rgba({}, 2, 1, 1);
  EXPECT_EQ(none, (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(mask_stride(17), 4u);
  EXPECT_EQ(mask_stride(1), 2u);
  EXPECT_EQ(mask_stride(32), 4u);
}

TEST(Base64, StandardPaddedAndStrict) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  for (const char* bad : {"YQ", "YQ=", "YR==", "YWJ=", "Y===", "====", "YQ==YQ==", "YW\nJj",
                          "YWJ-", "YWJ_"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  auto event = cursor_event(std::vector<uint8_t>(256 * 256 * 4, 7), 256, 256, 3, 4);
  EXPECT_EQ(event.rgba.size(), 349528u);
}

}  // namespace
}  // namespace kestrovan::protocol

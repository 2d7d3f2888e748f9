#include "protocol/protocol_helpers.h"

#include <gtest/gtest.h>

#include "protocol/text_checks.h"
#include "protocol/versions.h"

namespace kestrovan::protocol {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextChecks, PlainTextWithin) {
  struct {
    std::string text;
    size_t max;
    bool slashes;
    bool want;
  } const cases[] = {
      {std::string(128, 'a'), 128, false, true},
      {std::string(129, 'a'), 128, false, false},
      {repeat("\xc3\xa9", 128), 128, false, true},  // 128 two-byte characters
      {"   ", 128, true, false},
      {"", 128, true, false},
      {"\xe3\x80\x80", 128, true, false},             // U+3000 ideographic space only
      {"a\xc2\x85", 128, true, false},                 // U+0085 is a control character
      {"a\tb", 128, true, false},
      {"a\x7f", 128, true, false},
      {"dir\\app", 128, false, false},
      {"dir/app", 128, false, false},
      {"dir/app\\x", 128, true, true},
      {"  padded  ", 128, true, true},
      {"\xff", 128, true, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_text_within(c.text, c.max, c.slashes), c.want) << c.text;
  }
}

TEST(TextChecks, PathFileNameCut) {
  EXPECT_EQ(path_file_name_cut("C:/Tools/My App/APP.EXE"), "app.exe");
  EXPECT_EQ(path_file_name_cut("\"C:\\Program Files\\App.EXE\""), "app.exe");
  EXPECT_EQ(path_file_name_cut("  Note PAD  "), "note pad");
  EXPECT_EQ(path_file_name_cut("C:\\x\\\xc3\x89T\xc3\x89.EXE"), "\xc3\xa9t\xc3\xa9.exe");
  // Full case mapping: U+0130 (I with dot above) lowers to i + U+0307.
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");
}

TEST(Versions, DottedVersions) {
  for (const char* yes : {"10", "99999.0.0.1", "1.2.3.4", "0"}) EXPECT_TRUE(is_dotted_version(yes)) << yes;
  for (const char* no : {"100000", "1.2.3.4.5", "1.", ".1", "1.a", "", " 1", "1..2"}) {
    EXPECT_FALSE(is_dotted_version(no)) << no;
  }
  using O = std::strong_ordering;
  struct {
    const char *a, *b;
    O want;
  } const cases[] = {{"1.2", "1.2.0.0", O::equal},   {"1.10", "1.9", O::greater},
                     {"1.x", "1.0", O::equal},       {"+3", "3", O::equal},
                     {"2", "10", O::less},           {"1.-1", "1", O::equal},
                     {"99999999999999999999", "0", O::equal}, {"10.2.1", "10.2", O::greater}};
  for (const auto& c : cases) EXPECT_EQ(compare_dotted_versions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Versions, SemanticVersions) {
  struct {
    const char *a, *b;
    bool newer;
  } const cases[] = {
      {"0.5.12", "0.5.11", true},        {"0.5.11", "0.5.11", false},
      {"1.0.0", "1.0.0-rc.1", true},     {"1.0.0-rc.1", "1.0.0", false},
      {"0.5", "0.0.1", false},           {" 1.2.3 \n", "1.2.2", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-beta", "1.0.0-alpha.1", true},
      {"1.0.0-2", "1.0.0-10", false},    {"1.0.0+b", "1.0.0+a", true},
      {"01.0.0", "0.0.1", false},        {"1.0.0-01", "0.0.1", false},
      {"10.0.0", "9.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_FALSE(parse_version("1.2"));
  EXPECT_EQ(parse_version("1.2.3-rc.1+build.5")->pre, "rc.1");
}

TEST(Helpers, ScanCodesOnAUsKeyboard) {
  const std::pair<uint16_t, std::optional<uint16_t>> cases[] = {
      {0x001E, 0x41}, {0xE048, 0x26}, {0x0054, std::nullopt}, {0xE011, std::nullopt},
      {0x0045, 0x13}, {0xE045, 0x90}, {0x0010, 0x51},         {0x0032, 0x4D},
      {0x0002, 0x31}, {0x000B, 0x30}, {0x0044, 0x79},         {0x0076, 0x87},
      {0x006E, 0x86}, {0x0077, std::nullopt}, {0x00FF, std::nullopt}, {0x0000, std::nullopt},
      {0xE01C, 0x0D}, {0xE06D, 0xB5}, {0xE101, std::nullopt}, {0x0100, std::nullopt},
  };
  for (const auto& [scan, vk] : cases) {
    EXPECT_EQ(us_keyboard_key_for_scan_code(scan), vk) << std::hex << scan;
  }
}

TEST(Helpers, ViewportHelpLinksAndPngSize) {
  EXPECT_EQ(viewport_size_class(1920, 1080), 1);
  EXPECT_EQ(viewport_size_class(1081, 4000), 2);
  EXPECT_EQ(viewport_size_class(720, 5000), 0);
  EXPECT_EQ(viewport_scale_factor({1, 1, 0, true}), 0.25);
  EXPECT_EQ(viewport_scale_factor({1, 1, 100, true}), 1.0);
  EXPECT_EQ(viewport_scale_factor({1, 1, 500, true}), 4.0);
  EXPECT_EQ(help_page_url("https://hub.example//", "ko", "pairing"),
            "https://hub.example/help/ko#pairing");

  auto png = [](uint32_t w, uint32_t h, size_t total) {
    std::vector<uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                              'I',  'H',  'D',  'R'};
    for (uint32_t v : {w, h}) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    b.resize(total, 0);
    return b;
  };
  EXPECT_EQ(small_png_size(png(256, 256, 100)), (PngSize{256, 256}));
  EXPECT_FALSE(small_png_size(png(257, 16, 100)));
  EXPECT_FALSE(small_png_size(png(16, 0, 100)));
  EXPECT_FALSE(small_png_size(png(16, 16, 65537)));
  EXPECT_TRUE(small_png_size(png(16, 16, 65536)));
  auto bad = png(16, 16, 100);
  bad[12] = 'X';
  EXPECT_FALSE(small_png_size(bad));
  auto whole = png(16, 16, 100);
  EXPECT_FALSE(small_png_size(std::span(whole).first(23)));
}

TEST(Helpers, LookupsWithNoCallerHere) {
  std::vector<AppInfo> apps = {{1, "a", "a"}, {2, "b", "b", std::nullopt, std::nullopt, 1},
                               {3, "c", "c"}, {4, "d", "d", std::nullopt, std::nullopt, 3}};
  auto groups = group_apps_by_entry(apps);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[1][1]->id, 4u);
  EXPECT_EQ(connection_kind_from_name("relay_tcp"), ConnectionKind::RelayTcp);
  EXPECT_FALSE(connection_kind_from_name("Relay_tcp"));
  EXPECT_TRUE(is_pc_locked_reason("pc locked"));
  EXPECT_TRUE(is_pc_locked_reason("pc locked: by policy"));
  EXPECT_FALSE(is_pc_locked_reason("pc locked:x"));
  EXPECT_EQ(server_seconds(5), std::chrono::seconds(5));
  auto far = std::chrono::steady_clock::now() + server_seconds(UINT64_MAX);
  EXPECT_GT(far, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace kestrovan::protocol

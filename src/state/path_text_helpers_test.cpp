#include "state/path_text_helpers.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrovan::state {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values)
    out.push_back(static_cast<std::byte>(v));
  return out;
}

void append_utf16(std::vector<std::byte>& out, std::u16string_view s, bool nul = true) {
  for (char16_t c : s) {
    out.push_back(static_cast<std::byte>(c & 0xFF));
    out.push_back(static_cast<std::byte>(c >> 8));
  }
  if (nul)
    out.insert(out.end(), {std::byte{0}, std::byte{0}});
}

std::vector<std::byte> reparse(uint32_t tag, uint32_t version) {
  auto out = bytes({static_cast<int>(tag & 0xFF), static_cast<int>((tag >> 8) & 0xFF),
                    static_cast<int>((tag >> 16) & 0xFF), static_cast<int>(tag >> 24), 0, 0, 0, 0,
                    static_cast<int>(version), 0, 0, 0});
  return out;
}

TEST(PathTextHelpers, ExpandsPercentReferences) {
  std::map<std::string, std::string> env = {
      {"A", "1"}, {"B", "2"}, {"SystemRoot", "C:\\Windows"}, {"BAD", "\xff"}};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end())
      return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"%SystemRoot%\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"%A%%B%", "12"},
      {"%%A%", "%1"},
      {"end %", "end %"},
      {"%UNSET%x", "%UNSET%x"},
      {"%BAD%", "%BAD%"},
      {"a%%b", "a%%b"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expand_percent_vars(c.in, lookup), c.out) << c.in;
}

TEST(PathTextHelpers, HashesToLowerCaseHex) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  EXPECT_EQ(sha256_hex(std::as_bytes(std::span(abc.data(), abc.size()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PathTextHelpers, ReadsAppExecutionAliasTargets) {
  auto alias = reparse(0x8000001B, 3);
  append_utf16(alias, u"Microsoft.App_8wekyb3d8bbwe");
  append_utf16(alias, u"Microsoft.App_8wekyb3d8bbwe!App");
  auto full = alias;
  append_utf16(full, u"C:\\Program Files\\WindowsApps\\App\\app.exe");
  EXPECT_EQ(app_exec_link_target(full),
            std::optional<std::string>("C:\\Program Files\\WindowsApps\\App\\app.exe"));
  auto no_nul = alias;
  append_utf16(no_nul, u"C:\\x.exe", false);
  no_nul.push_back(std::byte{0x41});  // a trailing odd byte is ignored
  EXPECT_EQ(app_exec_link_target(no_nul), std::optional<std::string>("C:\\x.exe"));
  auto empty = alias;
  append_utf16(empty, u"");
  EXPECT_FALSE(app_exec_link_target(empty));
  auto symlink = reparse(0xA000000C, 3);
  append_utf16(symlink, u"a");
  append_utf16(symlink, u"b");
  append_utf16(symlink, u"c");
  EXPECT_FALSE(app_exec_link_target(symlink));
  auto lone_surrogate = alias;
  append_utf16(lone_surrogate, u"\xD800x");
  EXPECT_FALSE(app_exec_link_target(lone_surrogate));
  auto truncated = reparse(0x8000001B, 3);
  append_utf16(truncated, u"only-one", false);
  EXPECT_FALSE(app_exec_link_target(truncated));
  EXPECT_FALSE(app_exec_link_target(bytes({0x1B, 0, 0, 0x80})));
}

TEST(PathTextHelpers, ProgramRootsControlCharsAndKeyLists) {
  const std::string roots[] = {"C:/Program Files/", "", "\\", "D:\\ΟΔΟΣ"};
  EXPECT_EQ(program_roots_list(roots), (std::vector<std::string>{"c:\\program files", "d:\\οδος"}));
  EXPECT_EQ(strip_control_chars("a\tb\u0085c", 2), "ab");
  EXPECT_EQ(strip_control_chars("a\tb\u0085c", 10), "abc");
  EXPECT_EQ(strip_control_chars("éü", 1), "é");
  EXPECT_EQ(strip_control_chars("abc", 0), "");
  const std::string report[] = {"pause", "in_front", "send_keys3_unicode0", "pause"};
  EXPECT_EQ(key_list_text(report), "pause,in_front,send_keys3_unicode0");
  EXPECT_EQ(key_list_text(std::span(report, 2)), "pause,in_front");
  EXPECT_EQ(key_list_text({}), "");
}

TEST(PathTextHelpers, CountsRequestsYoungerThanTenMinutes) {
  using namespace std::chrono;
  auto now = steady_clock::time_point(hours(10));
  std::deque<steady_clock::time_point> instants = {
      now - seconds(10), now - seconds(599) - milliseconds(900), now - seconds(600),
      now - seconds(3600), now + seconds(5)};
  EXPECT_EQ(count_recent_requests(instants, now), 3u);
  EXPECT_EQ(count_recent_requests({}, now), 0u);
}

}  // namespace
}  // namespace kestrovan::state

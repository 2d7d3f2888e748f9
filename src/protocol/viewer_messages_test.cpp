#include "protocol/viewer_messages.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/json_map.h"
#include "protocol/testing/read_test_support.h"

namespace kestrovan::protocol {
namespace {

namespace vi = viewer_input;
namespace se = streamer_event;

TEST(ViewerInput, ReadsEveryKind) {
  struct Case {
    const char* text;
    ViewerInput want;
  } const cases[] = {
      {R"({"type":"mouse_move","x":0.25,"y":1})", vi::MouseMove{0.25f, 1.0f}},
      {R"({"y":0.5,"x":-3e-1,"type":"mouse_move"})", vi::MouseMove{-0.3f, 0.5f}},
      {R"({"type":"mouse_button","x":0,"y":0,"button":"middle","down":true})",
       vi::MouseButton{0, 0, MouseButton::Middle, true}},
      {R"({"type":"mouse_button","x":0,"y":0,"button":{"right":null},"down":false})",
       vi::MouseButton{0, 0, MouseButton::Right, false}},
      {R"({"type":"wheel","x":0.5,"y":0.5,"dx":-120,"dy":240})", vi::Wheel{0.5f, 0.5f, -120, 240}},
      {R"({"type":"key","vk":65,"down":true})", vi::Key{65, true, std::nullopt}},
      {R"({"type":"key","vk":65,"down":true,"scan":null})", vi::Key{65, true, std::nullopt}},
      {R"({"type":"key","vk":38,"down":false,"scan":57416})", vi::Key{38, false, 0xE048}},
      {R"({"type":"text","text":"h\u00e9"})", vi::Text{"h\xc3\xa9"}},
      {R"({"type":"clipboard","text":"abc"})", vi::Clipboard{"abc", false}},
      {R"({"type":"clipboard","text":"abc","more":true})", vi::Clipboard{"abc", true}},
      {R"({"type":"viewport","viewport":{"width":390,"height":844}})",
       vi::Viewport{{390, 844, 100, true}}},
      {R"({"type":"viewport","viewport":[390,844,150,false]})", vi::Viewport{{390, 844, 150, false}}},
      {R"({"type":"request_keyframe","x":1})", vi::RequestKeyframe{}},
      {"{\"type\":\"request_keyframe\"}  \r\n\t", vi::RequestKeyframe{}},
      {R"(["mouse_move",0.5,0.5])", vi::MouseMove{0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    auto got = de_viewer_input(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << error_of(got);
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ViewerInput, RefusalsFollowTheSharedRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"y":0.5,"type":"mouse_move"})", "missing field `x`"},
      {R"({"type":"mouse_move","type":"key"})", "duplicate field `type` at line 1 column 27"},
      {R"({"x":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Key"})",
       "unknown variant `Key`, expected one of `mouse_move`, `mouse_button`, `wheel`, `key`, "
       "`text`, `clipboard`, `viewport`, `request_keyframe` at line 1 column 13"},
      {R"({"type":"request_keyframe"} x)", "trailing characters at line 1 column 29"},
      {R"({"type":"wheel","x":0,"y":0,"dx":1})", "missing field `dy`"},
      {R"({"type":"wheel","x":0,"y":0,"dx":1,"dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"mouse_button","x":0,"y":0,"button":"back","down":true})",
       "unknown variant `back`, expected one of `left`, `right`, `middle`"},
      {R"({"type":"mouse_button","x":0,"y":0,"button":{"left":null,"right":null},"down":true})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"mouse_button","x":0,"y":0,"button":1,"down":true})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"mouse_move","x":null,"y":0})", "invalid type: null, expected f32"},

      {R"({"type":"key","vk":65536,"down":true})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"viewport","viewport":{"width":1,"height":2,"span":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"viewport","viewport":[1]})",
       "invalid length 1, expected struct Viewport with 4 elements"},
      {R"({"type":"viewport","viewport":[1,2,3,true,5]})",
       "invalid length 5, expected 4 elements in sequence"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(de_viewer_input(text)), error) << text;
  EXPECT_EQ(*viewer_input_type_from_str("request_keyframe"), 7u);
  EXPECT_EQ(*mouse_button_variant_from_str("right"), 1u);
  EXPECT_EQ(mouse_button_variant_from_str("Left").error().message,
            "unknown variant `Left`, expected one of `left`, `right`, `middle`");
}

TEST(ViewerInput, WritesAndReadsBack) {
  struct Case {
    ViewerInput input;
    const char* text;
  } const cases[] = {
      {vi::Key{65, true, std::nullopt}, R"({"type":"key","vk":65,"down":true})"},
      {vi::Key{38, false, 0xE048}, R"({"type":"key","vk":38,"down":false,"scan":57416})"},
      {vi::MouseButton{0.5f, 1.0f, MouseButton::Left, true},
       R"({"type":"mouse_button","x":0.5,"y":1.0,"button":"left","down":true})"},
      {vi::Clipboard{"a\"b", false}, R"({"type":"clipboard","text":"a\"b","more":false})"},
      {vi::Viewport{{1080, 2340, 100, true}},
       R"({"type":"viewport","viewport":{"width":1080,"height":2340,"scale_pct":100,"span":true}})"},
      {vi::RequestKeyframe{}, R"({"type":"request_keyframe"})"},
  };
  for (const auto& c : cases) {
    std::string text = json::write_text(c.input);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(*de_viewer_input(text), c.input);
  }
  // A number beyond the 32-bit range reads as an infinity, which is written as null.
  auto huge = de_viewer_input(R"({"type":"mouse_move","x":1e300,"y":-1e300})");
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(std::get<vi::MouseMove>(*huge).x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::write_text(*huge), R"({"type":"mouse_move","x":null,"y":null})");
  EXPECT_EQ(json::write_text(ViewerInput{vi::MouseMove{std::numeric_limits<float>::quiet_NaN(),
                                                       std::numeric_limits<float>::infinity()}}),
            R"({"type":"mouse_move","x":null,"y":null})");
}

TEST(StreamerEvent, WritesEachKind) {
  struct Case {
    StreamerEvent event;
    const char* text;
  } const cases[] = {
      {se::FrameSize{1280, 720, 100, true},
       R"({"type":"frame_size","width":1280,"height":720,"scale_pct":100,"resizable":true})"},
      {se::FrameSize{1280, 720}, R"({"type":"frame_size","width":1280,"height":720})"},
      {se::AppClosed{}, R"({"type":"app_closed"})"},
      {se::CursorHidden{}, R"({"type":"cursor_hidden"})"},
      {se::Cursor{1, 1, 0, 0, "AAAA/w=="},
       R"({"type":"cursor","width":1,"height":1,"hotspot_x":0,"hotspot_y":0,"rgba":"AAAA/w=="})"},
      {se::Clipboard{"", false}, R"({"type":"clipboard","text":"","more":false})"},
      {se::InputRefused{InputRefusal::Covered}, R"({"type":"input_refused","reason":"covered"})"},
      {se::InputRefused{InputRefusal::NotInFront},
       R"({"type":"input_refused","reason":"not_in_front"})"},
      {se::LockScreen{true}, R"({"type":"lock_screen","shown":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_streamer_event(c.event), c.text);
}

TEST(Clipboard, PiecesNeverSplitACharacter) {
  auto sizes = [](const std::vector<ClipboardPiece>& pieces) {
    std::vector<std::pair<size_t, bool>> out;
    for (const auto& p : pieces) out.emplace_back(p.text.size(), p.more);
    return out;
  };
  using V = std::vector<std::pair<size_t, bool>>;
  EXPECT_EQ(sizes(split_clipboard_text(std::string(40000, 'a'))),
            (V{{16384, true}, {16384, true}, {7232, false}}));
  EXPECT_EQ(sizes(split_clipboard_text(std::string(16384, 'a'))), (V{{16384, false}}));
  EXPECT_EQ(sizes(split_clipboard_text("")), (V{{0, false}}));
  // The 16,385th byte is the second byte of a two-byte character.
  std::string text = std::string(16383, 'a') + "\xc3\xa9" + "z";
  auto pieces = split_clipboard_text(text);
  EXPECT_EQ(sizes(pieces), (V{{16383, true}, {3, false}}));
  EXPECT_EQ(pieces[0].text + pieces[1].text, text);
}

TEST(Clipboard, JoinerAppliesWholeTextsWithinTheLimit) {
  ClipboardJoiner joiner(10);
  EXPECT_FALSE(joiner.add("abc", true));
  EXPECT_EQ(joiner.add("def", false), "abcdef");
  // Over the limit: the text is dropped whole, and the next text starts afresh.
  EXPECT_FALSE(joiner.add("0123456", true));
  EXPECT_FALSE(joiner.add("789ab", false));
  EXPECT_TRUE(joiner.overflowed());
  EXPECT_EQ(joiner.add("ok", false), "ok");
  EXPECT_FALSE(joiner.overflowed());
}

}  // namespace
}  // namespace kestrovan::protocol

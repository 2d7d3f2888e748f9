#include "core/log_filter.h"

#include <gtest/gtest.h>

namespace kestrovan::core {
namespace {

using log::Level;

struct FilterCase {
  std::string_view filter;
  Level level;
  std::string_view target;
  bool kept;
};

TEST(LogFilterTest, DirectivesDecideByTheLongestMatchingPrefix) {
  const FilterCase cases[] = {
      {.filter = "info", .level = Level::Info, .target = "anything", .kept = true},
      {.filter = "info", .level = Level::Debug, .target = "anything", .kept = false},
      {.filter = "warn,a::b=trace", .level = Level::Trace, .target = "a::b::c", .kept = true},
      {.filter = "warn,a::b=trace", .level = Level::Info, .target = "a::c", .kept = false},
      // A plain prefix test: "a::b" covers "a::bc" too.
      {.filter = "a::b=debug", .level = Level::Debug, .target = "a::bc", .kept = true},
      // No matching directive and no bare level: silenced.
      {.filter = "a=trace", .level = Level::Error, .target = "b", .kept = false},
      {.filter = "off", .level = Level::Error, .target = "a", .kept = false},
      {.filter = "trace,a::x=off", .level = Level::Error, .target = "a::x::y", .kept = false},
      {.filter = "a=off,a::b=info", .level = Level::Info, .target = "a::b", .kept = true},
      // A bare target enables all of its levels; levels are case-insensitive; spaces are fine.
      {.filter = "a", .level = Level::Trace, .target = "a::z", .kept = true},
      {.filter = " a = WARN , info", .level = Level::Warn, .target = "a", .kept = true},
      {.filter = " a = WARN , info", .level = Level::Info, .target = "a", .kept = false},
      // Of two directives for one target the later wins.
      {.filter = "a=error,a=debug", .level = Level::Debug, .target = "a", .kept = true},
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.kept)
        << c.filter << " / " << c.target << " / " << log::level_name(c.level);
  }
}

TEST(LogFilterTest, TextThatDoesNotParseAsAWholeIsRefused) {
  for (std::string_view text :
       {"", " , ", "info,a=loud", "=info", "a=", "a[span]=info", "a b=info"}) {
    EXPECT_FALSE(LogFilter::parse(text)) << text;
  }
}

TEST(LogFilterTest, DefaultFilterKeepsTheProgramAtInfoAndTheWebRtcStackAtWarn) {
  const auto filter = LogFilter::from_env_value(std::nullopt);
  EXPECT_FALSE(filter.enabled(Level::Debug, "kestrovan_streamer::hub"));
  EXPECT_TRUE(filter.enabled(Level::Info, "kestrovan_streamer::hub"));
  for (std::string_view stack :
       {"kestrovan_rtc::dtls", "kestrovan_ice::agent", "kestrovan_webrtc"}) {
    EXPECT_FALSE(filter.enabled(Level::Info, stack)) << stack;
    EXPECT_TRUE(filter.enabled(Level::Warn, stack)) << stack;
  }
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    EXPECT_FALSE(filter.enabled(level, "kestrovan_tls::verifier"));
  EXPECT_EQ(filter.max_level(), Level::Info);
}

TEST(LogFilterTest, EnvironmentTextReplacesTheDefaultOnlyWhenItParses) {
  EXPECT_TRUE(LogFilter::from_env_value("debug").enabled(Level::Debug, "kestrovan_streamer"));
  // Does not parse, or is not UTF-8: the default filter.
  for (std::string text : {std::string("debug,=x"), std::string(), std::string("debug,\xff")}) {
    const auto filter = LogFilter::from_env_value(text);
    EXPECT_FALSE(filter.enabled(Level::Debug, "kestrovan_streamer"));
    EXPECT_TRUE(filter.enabled(Level::Info, "kestrovan_streamer"));
  }
}

TEST(LogFilterTest, ServiceFilterKeepsOnlyTheProgramsOwnRecords) {
  const auto filter = LogFilter::parse(kServiceLogFilter);
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Info, "kestrovan_streamer::lock"));
  EXPECT_FALSE(filter->enabled(Level::Debug, "kestrovan_streamer::lock"));
  EXPECT_FALSE(filter->enabled(Level::Error, "kestrovan_rtc"));
  EXPECT_FALSE(filter->enabled(Level::Error, "hyper"));
}

}  // namespace
}  // namespace kestrovan::core

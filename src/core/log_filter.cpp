#include "core/log_filter.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/check.h"
#include "core/utf8.h"

namespace kestrovan::core {
namespace {

using log::Level;

// A level word; false when `text` is none. "off" gives a level of nullopt.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  const std::string word = ascii_lower(text);
  constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  if (word == "off") {
    level.reset();
    return true;
  }
  for (const auto& [name, value] : kLevels) {
    if (word == name) {
      level = value;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view target) {
  if (target.empty())
    return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  });
}

std::optional<Level> more_verbose(std::optional<Level> a, std::optional<Level> b) {
  if (!a)
    return b;
  if (!b)
    return a;
  return std::max(*a, *b);
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos)
      comma = text.size();
    std::string_view item = trim_white_space(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty())
      continue;
    any = true;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      std::optional<Level> level;
      if (parse_level(item, level)) {
        filter.bare_ = level;
      } else if (valid_target(item)) {
        filter.directives_.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim_white_space(item.substr(0, eq));
    std::optional<Level> level;
    if (!parse_level(trim_white_space(item.substr(eq + 1)), level) || !valid_target(target))
      return std::nullopt;
    filter.directives_.push_back({std::string(target), level});
  }
  if (!any)
    return std::nullopt;
  // Longest target first; among equal targets the later directive wins (stable sort, then the
  // first match of the reversed order).
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.max_level_ = filter.bare_;
  for (const auto& d : filter.directives_)
    filter.max_level_ = more_verbose(filter.max_level_, d.level);
  return filter;
}

LogFilter LogFilter::from_env_value(const std::optional<std::string>& value) {
  if (value && is_valid_utf8(*value)) {
    if (auto filter = parse(*value))
      return std::move(*filter);
  }
  auto filter = parse(kDefaultLogFilter);
  CHECK(filter.has_value());
  return std::move(*filter);
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  if (!max_level_ || level > *max_level_)
    return false;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target)
      return d.level && level <= *d.level;
  }
  return bare_ && level <= *bare_;
}

}  // namespace kestrovan::core

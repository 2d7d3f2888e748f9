#include "state/toml_value.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrovan::state::toml {

const Entry* Value::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key)
    return nullptr;
  return &*it;
}

std::string Error::render() const {
  std::string out;
  if (!text || !span) {
    out = message;
    if (!keys.empty()) {
      std::string path;
      for (const auto& k : keys) {
        if (!path.empty())
          path += '.';
        path += k;
      }
      out += fmt::format("\nin `{}`", path);
    }
    return out;
  }
  const std::string& src = *text;
  size_t start = std::min(span->start, src.size());
  size_t newline = start == 0 ? std::string::npos : src.rfind('\n', start - 1);
  size_t line_start = newline == std::string::npos ? 0 : newline + 1;
  size_t line_end = src.find('\n', line_start);
  if (line_end == std::string::npos)
    line_end = src.size();
  std::string_view line(src.data() + line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  size_t line_number =
      1 + static_cast<size_t>(std::count(src.begin(), src.begin() + line_start, '\n'));
  size_t column = count_code_points(std::string_view(src.data() + line_start, start - line_start));
  size_t span_end = std::clamp(span->end, start, line_start + line.size());
  size_t carets = std::max<size_t>(
      1, start >= span_end
             ? 0
             : count_code_points(std::string_view(src.data() + start, span_end - start)));
  std::string number = std::to_string(line_number);
  std::string gutter(number.size() + 1, ' ');
  out += fmt::format("TOML parse error at line {}, column {}\n", line_number, column + 1);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", number, line);
  out += gutter + "|" + std::string(column + 1, ' ') + std::string(carets, '^') + "\n";
  out += message;
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else if (u == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 control characters (U+0080 to U+009F) are escaped as well.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrovan::state::toml

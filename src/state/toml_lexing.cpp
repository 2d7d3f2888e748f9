#include "state/toml_lexing.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrovan::state::toml {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_binary(char c) {
  return c == '0' || c == '1';
}

int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

// Control characters other than tab may not stand in strings or comments (TOML 1.1 "Comment",
// "String"): U+0000 to U+0008, U+000A to U+001F and U+007F.
bool is_forbidden_control(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

bool leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

std::optional<size_t> first_invalid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decode_utf8(s, i);
    if (!d)
      return i;
    i += d->length;
  }
  return std::nullopt;
}

void Lexer::fail(size_t at, std::string message, size_t length) const {
  at = std::min(at, s_.size());
  throw LexFailure{std::move(message), Span{at, std::min(at + length, s_.size())}};
}

void Lexer::fail(Span span, std::string message) const {
  throw LexFailure{std::move(message), span};
}

void Lexer::skip_ws() {
  while (peek() == ' ' || peek() == '\t')
    ++pos_;
}

bool Lexer::skip_newline() {
  if (peek() == '\n') {
    pos_ += 1;
    return true;
  }
  if (peek() == '\r' && peek(1) == '\n') {
    pos_ += 2;
    return true;
  }
  return false;
}

void Lexer::skip_comment() {
  if (peek() != '#')
    return;
  ++pos_;
  while (!at_end() && peek() != '\n') {
    if (peek() == '\r' && peek(1) == '\n')
      return;
    if (is_forbidden_control(peek()))
      fail(pos_, "control character in a comment");
    ++pos_;
  }
}

void Lexer::skip_blank_lines_and_comments() {
  while (true) {
    skip_ws();
    if (skip_newline())
      continue;
    if (peek() == '#') {
      skip_comment();
      continue;
    }
    return;
  }
}

void Lexer::escape(std::string& out, Grammar grammar, bool multiline) {
  size_t start = pos_;
  char c = peek(1);
  if (multiline && (c == ' ' || c == '\t' || c == '\n' || (c == '\r' && peek(2) == '\n'))) {
    // A line-ending backslash drops the line break and the white space after it.
    pos_ += 1;
    skip_ws();
    if (!at_end() && !skip_newline())
      fail(pos_, "only white space may follow a line-ending backslash");
    while (true) {
      skip_ws();
      if (!skip_newline())
        break;
    }
    return;
  }
  pos_ += 2;
  switch (c) {
    case 'b':
      out += '\b';
      return;
    case 't':
      out += '\t';
      return;
    case 'n':
      out += '\n';
      return;
    case 'f':
      out += '\f';
      return;
    case 'r':
      out += '\r';
      return;
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case 'e':
      if (grammar == Grammar::V1_1) {
        out += '\x1b';
        return;
      }
      break;
    case 'x':
    case 'u':
    case 'U': {
      if (c == 'x' && grammar != Grammar::V1_1)
        break;
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      uint32_t cp = 0;
      for (size_t k = 0; k < n; ++k) {
        if (!is_hex(peek(k)))
          fail(start, "invalid escape sequence", 2 + n);
        cp = cp * 16 + static_cast<uint32_t>(hex_value(peek(k)));
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        fail(start, "escape is not a Unicode scalar value", 2 + n);
      }
      pos_ += n;
      append_utf8(out, cp);
      return;
    }
    default:
      break;
  }
  fail(start, "invalid escape sequence", 2);
}

std::string Lexer::basic_string(Grammar grammar) {
  size_t start = pos_;
  ++pos_;
  std::string out;
  while (true) {
    if (at_end() || peek() == '\n')
      fail(start, "unterminated string");
    char c = peek();
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      escape(out, grammar, false);
      continue;
    }
    if (is_forbidden_control(c))
      fail(pos_, "control character in a string");
    out += c;
    ++pos_;
  }
}

std::string Lexer::literal_string() {
  size_t start = pos_;
  ++pos_;
  size_t from = pos_;
  while (true) {
    if (at_end() || peek() == '\n')
      fail(start, "unterminated string");
    char c = peek();
    if (c == '\'')
      break;
    if (is_forbidden_control(c))
      fail(pos_, "control character in a string");
    ++pos_;
  }
  std::string out(slice(from, pos_));
  ++pos_;
  return out;
}

// Up to two quotes right before the closing delimiter belong to the content (TOML 1.1
// "Multi-line basic strings").
void Lexer::closing_quotes(std::string& out, char quote) {
  for (int k = 0; k < 2 && peek() == quote; ++k) {
    out += quote;
    ++pos_;
  }
}

std::string Lexer::multiline_basic_string(Grammar grammar) {
  size_t start = pos_;
  pos_ += 3;
  skip_newline();
  std::string out;
  while (true) {
    if (at_end())
      fail(start, "unterminated string", 3);
    char c = peek();
    if (c == '"') {
      if (starts_with("\"\"\"")) {
        pos_ += 3;
        closing_quotes(out, '"');
        return out;
      }
      out += c;
      ++pos_;
    } else if (c == '\\') {
      escape(out, grammar, true);
    } else if (skip_newline()) {
      out += '\n';
    } else {
      if (is_forbidden_control(c))
        fail(pos_, "control character in a string");
      out += c;
      ++pos_;
    }
  }
}

std::string Lexer::multiline_literal_string() {
  size_t start = pos_;
  pos_ += 3;
  skip_newline();
  std::string out;
  while (true) {
    if (at_end())
      fail(start, "unterminated string", 3);
    if (starts_with("'''")) {
      pos_ += 3;
      closing_quotes(out, '\'');
      return out;
    }
    if (skip_newline()) {
      out += '\n';
      continue;
    }
    if (is_forbidden_control(peek()))
      fail(pos_, "control character in a string");
    out += peek();
    ++pos_;
  }
}

bool Lexer::digits(size_t at, size_t count) const {
  if (at + count > s_.size())
    return false;
  for (size_t k = 0; k < count; ++k) {
    if (!is_digit(s_[at + k]))
      return false;
  }
  return true;
}

int Lexer::number(size_t at, size_t count) const {
  int v = 0;
  for (size_t k = 0; k < count; ++k)
    v = v * 10 + (s_[at + k] - '0');
  return v;
}

// The end of a time (RFC 3339 partial-time; TOML 1.1 lets the seconds be left out) at `at`, or
// none when no time stands there.
std::optional<size_t> Lexer::time_end(size_t at, Grammar grammar) const {
  auto ch = [&](size_t i) { return i < s_.size() ? s_[i] : '\0'; };
  if (!digits(at, 2) || ch(at + 2) != ':' || !digits(at + 3, 2))
    return std::nullopt;
  if (number(at, 2) > 23 || number(at + 3, 2) > 59)
    return std::nullopt;
  size_t p = at + 5;
  if (ch(p) == ':' && digits(p + 1, 2) && number(p + 1, 2) <= 59) {
    p += 3;
    if (ch(p) == '.' && is_digit(ch(p + 1))) {
      ++p;
      while (is_digit(ch(p)))
        ++p;
    }
    return p;
  }
  if (grammar == Grammar::V1_0)
    return std::nullopt;
  return p;
}

std::string Lexer::digits_run(bool (*is_digit_of)(char)) {
  std::string out;
  while (true) {
    if (is_digit_of(peek())) {
      out += peek();
      ++pos_;
    } else if (peek() == '_' && !out.empty() && is_digit_of(peek(1))) {
      ++pos_;
    } else {
      return out;
    }
  }
}

Scalar Lexer::scalar(Grammar grammar) {
  size_t start = pos_;
  Scalar out;
  auto ch = [&](size_t i) { return i < s_.size() ? s_[i] : '\0'; };

  // Date-times (RFC 3339 with TOML's relaxations: a space may separate date and time).
  if (digits(start, 4) && ch(start + 4) == '-') {
    if (!digits(start + 5, 2) || ch(start + 7) != '-' || !digits(start + 8, 2))
      fail(start, "invalid date", 10);
    int y = number(start, 4), m = number(start + 5, 2), d = number(start + 8, 2);
    // Year 0 is refused as well: common date libraries begin their calendar at year 1.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m))
      fail(start, "invalid date", 10);
    size_t p = start + 10;
    out.kind = Kind::Datetime;
    out.form = DatetimeForm::LocalDate;
    char sep = ch(p);
    if (sep == 'T' || sep == 't' || sep == ' ') {
      if (auto t = time_end(p + 1, grammar)) {
        p = *t;
        out.form = DatetimeForm::LocalDateTime;
        if (ch(p) == 'Z' || ch(p) == 'z') {
          p += 1;
          out.form = DatetimeForm::OffsetDateTime;
        } else if ((ch(p) == '+' || ch(p) == '-') && digits(p + 1, 2) && ch(p + 3) == ':' &&
                   digits(p + 4, 2) && number(p + 1, 2) <= 23 && number(p + 4, 2) <= 59) {
          p += 6;
          out.form = DatetimeForm::OffsetDateTime;
        }
      }
    }
    pos_ = p;
    out.text = std::string(slice(start, p));
    return out;
  }
  if (digits(start, 2) && ch(start + 2) == ':') {
    auto t = time_end(start, grammar);
    if (!t)
      fail(start, "invalid time", 5);
    pos_ = *t;
    out.kind = Kind::Datetime;
    out.form = DatetimeForm::LocalTime;
    out.text = std::string(slice(start, pos_));
    return out;
  }

  // Special floats.
  size_t after_sign = (ch(start) == '+' || ch(start) == '-') ? start + 1 : start;
  std::string_view rest = s_.substr(after_sign);
  if (rest.starts_with("inf") || rest.starts_with("nan")) {
    pos_ = after_sign + 3;
    out.kind = Kind::Float;
    out.text = std::string(slice(start, pos_));
    return out;
  }

  // Integers with a radix prefix: no sign, lower-case prefix.
  char prefix = ch(start + 1);
  if (ch(start) == '0' && (prefix == 'x' || prefix == 'o' || prefix == 'b')) {
    bool (*is_digit_of)(char) = prefix == 'x' ? is_hex : prefix == 'o' ? is_octal : is_binary;
    if (is_digit_of(ch(start + 2))) {
      pos_ = start + 2;
      out.kind = Kind::Integer;
      out.radix = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
      out.text = digits_run(is_digit_of);
      return out;
    }
  }

  // Decimal integers and floats: no leading zeros, '_' only between digits.
  pos_ = after_sign;
  out.negative = ch(start) == '-';
  std::string int_part;
  if (peek() == '0') {
    int_part = "0";
    ++pos_;
  } else if (is_digit(peek())) {
    int_part = digits_run(is_digit);
  } else {
    fail(start, "invalid value");
  }
  bool is_float = false;
  std::string float_text(slice(start, after_sign));
  float_text += int_part;
  if (peek() == '.' && is_digit(peek(1))) {
    ++pos_;
    float_text += '.';
    float_text += digits_run(is_digit);
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    size_t exp_start = pos_;
    size_t p = pos_ + 1;
    if (ch(p) == '+' || ch(p) == '-')
      ++p;
    if (is_digit(ch(p))) {
      float_text += 'e';
      if (p != exp_start + 1)
        float_text += ch(exp_start + 1);
      pos_ = p;
      float_text += digits_run(is_digit);
      is_float = true;
    }
  }
  if (is_float) {
    out.kind = Kind::Float;
    out.text = std::move(float_text);
  } else {
    out.kind = Kind::Integer;
    out.text = std::move(int_part);
  }
  return out;
}

}  // namespace kestrovan::state::toml

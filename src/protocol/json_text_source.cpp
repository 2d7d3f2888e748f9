// TextSource: the JSON text scanner. Error positions follow one rule: an error about the byte just
// read (or the value just read) is placed at the bytes consumed so far; an error about the byte
// ahead ("expected value", separators, the end of input) counts that byte too.
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "protocol/json_read.h"

namespace kestrovan::protocol::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TextSource::TextSource(std::string_view text) : text_(text) {}

void TextSource::error_at(const char* message, size_t index) {
  if (error_) return;
  size_t start_of_line = 0;
  size_t line = 1;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  error_ = ReadError{fmt::format("{} at line {} column {}", message, line, index - start_of_line)};
}

void TextSource::syntax_at_peek(const char* message) {
  error_at(message, pos_ + 1 < text_.size() ? pos_ + 1 : text_.size());
}

void TextSource::fail(std::string message) {
  if (error_) return;
  error_at(message.c_str(), pos_);
}

void TextSource::fail_container(std::string message) {
  if (error_) return;
  // The container's end is looked at before the error gets its place: a closing bracket right
  // there is consumed.
  int c = peek_ws();
  if (!closers_.empty() && c == closers_.back()) ++pos_;
  error_at(message.c_str(), pos_);
}

int TextSource::peek_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool TextSource::prepare() {
  if (error_) return false;
  if (!owe_colon_) return true;
  owe_colon_ = false;
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  syntax_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
  return false;
}

bool TextSource::enter() {
  if (--remaining_depth_ == 0) {
    syntax_at_peek("recursion limit exceeded");
    return false;
  }
  closers_.push_back(text_[pos_] == '{' ? '}' : ']');
  ++pos_;
  return true;
}

bool TextSource::read_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (pos_ >= text_.size()) {
      syntax("EOF while parsing a value");
      return false;
    }
    if (text_[pos_++] != *p) {
      syntax("expected ident");
      return false;
    }
  }
  return true;
}

bool TextSource::read_hex4(uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    syntax("EOF while parsing a string");
    return false;
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_digit(text_[pos_++]);
    if (v < 0) {
      syntax("invalid escape");
      return false;
    }
    out = static_cast<uint16_t>((out << 4) | v);
  }
  return true;
}

// After the opening quote. `ignore` checks the syntax only (skipped members: no UTF-8 or
// surrogate checks, no copy).
bool TextSource::read_string(std::string_view& out, bool ignore) {
  size_t start = pos_;
  bool escaped = false;
  unsigned char seen =
      0;  // OR of the raw bytes: only text with a byte >= 0x80 needs the UTF-8 check
  scratch_.clear();
  for (;;) {
    size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      seen |= c;
      ++pos_;
    }
    if (escaped && !ignore) scratch_.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) {
      syntax("EOF while parsing a string");
      return false;
    }
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      syntax("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    if (!escaped && !ignore) scratch_.assign(text_.data() + start, pos_ - 1 - start);
    escaped = true;
    if (pos_ >= text_.size()) {
      syntax("EOF while parsing a string");
      return false;
    }
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default:
        syntax("invalid escape");
        return false;
    }
    if (e != 'u') {
      if (!ignore) scratch_.push_back(plain);
      continue;
    }
    uint16_t n;
    if (!read_hex4(n)) return false;
    if (ignore) continue;
    if (n >= 0xDC00 && n <= 0xDFFF) {
      syntax("lone leading surrogate in hex escape");
      return false;
    }
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(scratch_, n);
      continue;
    }
    for (char want : {'\\', 'u'}) {
      if (pos_ >= text_.size()) {
        syntax("EOF while parsing a string");
        return false;
      }
      if (text_[pos_++] != want) {
        syntax("unexpected end of hex escape");
        return false;
      }
    }
    uint16_t n2;
    if (!read_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      syntax("lone leading surrogate in hex escape");
      return false;
    }
    append_utf8(scratch_, 0x10000 + ((uint32_t{n} - 0xD800) << 10) + (n2 - 0xDC00));
  }
  if (ignore) return true;
  out = escaped ? std::string_view(scratch_) : text_.substr(start, pos_ - 1 - start);
  if ((seen & 0x80) && !is_valid_utf8(out)) {
    syntax("invalid unicode code point");
    return false;
  }
  return true;
}

// At the first byte of a number ('-' or a digit). Integers that fit stay integers: U64 when
// positive, I64 when negative (-0 and values below i64's range become floating point); a fraction,
// an exponent or more digits than 64 bits hold make a floating-point number.
bool TextSource::read_number(Scalar& out, bool ignore) {
  size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto peek = [&]() -> char { return pos_ < text_.size() ? text_[pos_] : '\0'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (pos_ >= text_.size()) {
    syntax("EOF while parsing a value");
    return false;
  }
  char first = text_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (digit(peek())) {
      syntax_at_peek("invalid number");
      return false;
    }
  } else if (digit(first)) {
    significand = static_cast<uint64_t>(first - '0');
    while (digit(peek())) {
      uint64_t d = static_cast<uint64_t>(peek() - '0');
      if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    syntax("invalid number");
    return false;
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!digit(peek())) {
      syntax_at_peek(pos_ < text_.size() ? "invalid number" : "EOF while parsing a value");
      return false;
    }
    while (digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) {
      syntax("EOF while parsing a value");
      return false;
    }
    if (!digit(text_[pos_++])) {
      syntax("invalid number");
      return false;
    }
    while (digit(peek())) ++pos_;
  }
  if (ignore) return true;
  if (!is_float && !negative) {
    out.kind = Kind::U64;
    out.u = significand;
    return true;
  }
  if (!is_float && negative && significand != 0 && significand <= (uint64_t{1} << 63)) {
    out.kind = Kind::I64;
    out.i = static_cast<int64_t>(0 - significand);
    return true;
  }
  out.kind = Kind::F64;
  std::string_view num = text_.substr(start, pos_ - start);
  double value = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the power of ten of the first significant digit.
    long magnitude = 0;
    size_t i = negative ? 1 : 0;
    long int_digits = 0;
    bool seen_nonzero = false;
    long frac_zeros = 0;
    for (; i < num.size() && digit(num[i]); ++i) {
      if (num[i] != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++int_digits;
      }
    }
    if (i < num.size() && num[i] == '.') {
      for (++i; i < num.size() && digit(num[i]); ++i) {
        if (!seen_nonzero) {
          if (num[i] == '0') {
            ++frac_zeros;
          } else {
            seen_nonzero = true;
          }
        }
      }
    }
    long exp = 0;
    if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
      ++i;
      bool exp_negative = i < num.size() && num[i] == '-';
      if (i < num.size() && (num[i] == '-' || num[i] == '+')) ++i;
      for (; i < num.size(); ++i) {
        if (exp < 100000000) exp = exp * 10 + (num[i] - '0');
      }
      if (exp_negative) exp = -exp;
    }
    magnitude = (int_digits > 0 ? int_digits - 1 : -frac_zeros - 1) + exp;
    if (magnitude > 0) {
      syntax("number out of range");
      return false;
    }
    value = negative ? -0.0 : 0.0;
  }
  out.f = value;
  return true;
}

bool TextSource::scalar(Scalar& out) {
  if (!prepare()) return false;
  int c = peek_ws();
  switch (c) {
    case -1:
      syntax_at_peek("EOF while parsing a value");
      return false;
    case 'n':
      ++pos_;
      out.kind = Kind::Null;
      return read_ident("ull");
    case 't':
      ++pos_;
      out.kind = Kind::Bool;
      out.b = true;
      return read_ident("rue");
    case 'f':
      ++pos_;
      out.kind = Kind::Bool;
      out.b = false;
      return read_ident("alse");
    case '"':
      ++pos_;
      out.kind = Kind::String;
      return read_string(out.s, false);
    case '[':
      out.kind = Kind::Seq;
      return true;
    case '{':
      out.kind = Kind::Map;
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number(out, false);
      syntax_at_peek("expected value");
      return false;
  }
}

bool TextSource::take_null(bool& was_null) {
  if (!prepare()) return false;
  int c = peek_ws();
  was_null = false;
  if (c < 0) {
    syntax_at_peek("EOF while parsing a value");
    return false;
  }
  if (c != 'n') return true;
  ++pos_;
  was_null = true;
  return read_ident("ull");
}

bool TextSource::begin_map() {
  if (!prepare()) return false;
  if (peek_ws() != '{') {
    syntax_at_peek("expected value");
    return false;
  }
  return enter();
}

bool TextSource::begin_seq() {
  if (!prepare()) return false;
  if (peek_ws() != '[') {
    syntax_at_peek("expected value");
    return false;
  }
  return enter();
}

// Before an object member or a list element that is not the container's end: the ',' that must
// separate it from the one before (none before the first); `c` is then the byte after it.
bool TextSource::item_separator(int& c, bool first, const char* expected, const char* eof) {
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
    return true;
  }
  if (c >= 0 && !first) {
    syntax_at_peek(expected);
    return false;
  }
  if (c < 0) {
    syntax_at_peek(eof);
    return false;
  }
  return true;
}

bool TextSource::next_key(std::string_view& key, bool& done, bool first) {
  if (error_) return false;
  done = false;
  int c = peek_ws();
  if (c == '}') {
    done = true;
    return true;
  }
  if (!item_separator(c, first, "expected `,` or `}`", "EOF while parsing an object"))
    return false;
  if (c == '"') {
    ++pos_;
    if (!read_string(key, false)) return false;
    owe_colon_ = true;
    return true;
  }
  if (c == '}') {
    syntax_at_peek("trailing comma");
  } else if (c < 0) {
    syntax_at_peek("EOF while parsing a value");
  } else {
    syntax_at_peek("key must be a string");
  }
  return false;
}

bool TextSource::end_map() {
  if (error_) return false;
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    closers_.pop_back();
    ++remaining_depth_;
    return true;
  }
  syntax_at_peek(c == ',' ? "trailing comma"
                 : c < 0  ? "EOF while parsing an object"
                          : "trailing characters");
  return false;
}

bool TextSource::next_element(bool& done, bool first) {
  if (error_) return false;
  done = false;
  int c = peek_ws();
  if (c == ']') {
    done = true;
    return true;
  }
  if (!item_separator(c, first, "expected `,` or `]`", "EOF while parsing a list"))
    return false;
  if (c == ']') {
    syntax_at_peek("trailing comma");
    return false;
  }
  if (c < 0) {
    syntax_at_peek("EOF while parsing a value");
    return false;
  }
  return true;
}

bool TextSource::end_seq(size_t) {
  if (error_) return false;
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    closers_.pop_back();
    ++remaining_depth_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    syntax_at_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  } else {
    syntax_at_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
  }
  return false;
}

}  // namespace kestrovan::protocol::json

// The lexical layer of the TOML reader: whitespace, comments, line breaks, the four string forms
// and the scalar values (numbers, date-times). Internal to the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "state/toml_reader.h"
#include "state/toml_value.h"

namespace kestrovan::state::toml {

struct LexFailure {
  std::string message;
  Span span;
};

struct Scalar {
  Kind kind = Kind::Integer;
  std::string text;
  bool negative = false;
  uint8_t radix = 10;
  DatetimeForm form = DatetimeForm::OffsetDateTime;
};

bool is_bare_key_char(char c);
// The offset of the first byte that does not begin a well-formed UTF-8 sequence (RFC 3629 §4).
std::optional<size_t> first_invalid_utf8(std::string_view text);

// A cursor over the text. Every failure throws LexFailure, which parse() turns into an Error.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::string_view text() const { return s_; }
  size_t size() const { return s_.size(); }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void advance(size_t n) { pos_ += n; }
  bool starts_with(std::string_view prefix) const {
    return s_.substr(std::min(pos_, s_.size())).starts_with(prefix);
  }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

  [[noreturn]] void fail(size_t at, std::string message, size_t length = 1) const;
  [[noreturn]] void fail(Span span, std::string message) const;

  void skip_ws();       // spaces and tabs
  bool skip_newline();  // "\n" or "\r\n"
  void skip_comment();  // from '#' up to the line break
  void skip_blank_lines_and_comments();

  std::string basic_string(Grammar grammar);
  std::string literal_string();
  std::string multiline_basic_string(Grammar grammar);
  std::string multiline_literal_string();
  // A number, boolean-free scalar or date-time at the cursor.
  Scalar scalar(Grammar grammar);

 private:
  bool digits(size_t at, size_t count) const;
  int number(size_t at, size_t count) const;
  std::optional<size_t> time_end(size_t at, Grammar grammar) const;
  void escape(std::string& out, Grammar grammar, bool multiline);
  void closing_quotes(std::string& out, char quote);
  std::string digits_run(bool (*is_digit)(char));

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace kestrovan::state::toml

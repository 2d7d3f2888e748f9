// The tree a TOML document parses into (TOML 1.1, https://toml.io/en/v1.1.0), with the byte span of
// every key and value in the source text, and the reader's error with its rendering.
//
// Integers and floats are kept as their text until a consumer converts them, so that integers of
// any size reach the consumer (which decides what is too large). Tables hold their entries in
// ascending byte order of their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::state::toml {

// A byte range [start, end) of the source text.
struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

enum class Kind : uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

// The four date-time forms of TOML.
enum class DatetimeForm : uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

struct Entry;

struct Value {
  Kind kind = Kind::Table;
  Span span;
  // String: the decoded content. Integer: the digits in `radix`, without sign, prefix or '_'.
  // Float: the text as written without '_' (sign kept; "inf" and "nan" as written). Datetime: the
  // text as written.
  std::string text;
  bool negative = false;  // Integer: a '-' sign was written
  uint8_t radix = 10;     // Integer: 2, 8, 10 or 16
  bool boolean = false;   // Boolean
  DatetimeForm datetime_form = DatetimeForm::OffsetDateTime;
  std::vector<Value> elements;  // Array
  std::vector<Entry> entries;   // Table, ascending byte order of keys

  // The entry of a table under `key`, or null.
  const Entry* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

// A reading error: a syntax error of the reader or a mapping error of a consumer of the tree.
struct Error {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;    // the key path, outermost first
  std::optional<std::string> text;  // the whole source text, once attached

  // With text and span:
  //   TOML parse error at line L, column C
  //     |
  //   L | <source line>
  //     |      ^^^
  //   <message>
  // (lines joined by line feeds, none after the last); otherwise the message, then a line "in
  // `a.b`" when the key path is not empty.
  std::string render() const;
};

// Rust-style debug quoting: the text in double quotes with backslash escapes.
std::string quoted(std::string_view text);

}  // namespace kestrovan::state::toml

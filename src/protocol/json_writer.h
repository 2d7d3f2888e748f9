// JsonWriter: appends JSON text to a string, compact (the wire form) or indented by two spaces (the
// state files). Commas, colons and indentation are placed by the writer; callers name members and
// values in order.
//
//   JsonWriter w(out);
//   w.begin_object();
//   w.key("type"); w.string("token_saved");
//   w.end_object();                      // {"type":"token_saved"}
//
// Strings are escaped by the wire rule: '"' and '\' with a backslash, U+0008/09/0A/0C/0D as
// \b \t \n \f \r, every other character below U+0020 as \u00XX (lower-case hex); '/', U+007F and
// non-ASCII text are copied as they are. Numbers: integers in plain decimal; floating-point values as
// the shortest text that reads back to the same value (write_float_text); NaN and infinities as null.
//
// An optional byte limit makes the writer fail instead of growing past it: a write that would pass
// the limit appends nothing, ok() turns false and later writes do nothing. A writer over a fixed
// array never allocates (the lock pipe's buffer, whose bytes may be secret, is one). Not
// thread-safe; one writer per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::protocol::json {

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };

  explicit JsonWriter(std::string& out, Style style = Style::Compact,
                      size_t limit = static_cast<size_t>(-1));
  // Writes into `fixed` (at most its size), keeping the count of bytes written in `length`.
  JsonWriter(std::span<char> fixed, size_t& length, Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(uint64_t value);
  void i64(int64_t value);
  void f32(float value);
  void f64(double value);
  // Appends already-encoded JSON text as one value (the caller vouches for its form).
  void raw_value(std::string_view json);

  bool ok() const { return ok_; }
  // Appends raw bytes under the limit (all or nothing); false once the writer has failed.
  bool write_bytes(std::string_view bytes);

 private:
  void before_value();
  void append(std::string_view text) { write_bytes(text); }
  void append(char c) { write_bytes(std::string_view(&c, 1)); }
  void append_string_body(std::string_view text);
  void newline_indent();
  size_t size() const { return str_ ? str_->size() : *fixed_length_; }

  std::string* str_ = nullptr;
  char* fixed_ = nullptr;
  size_t* fixed_length_ = nullptr;
  Style style_;
  size_t limit_;
  bool ok_ = true;
  int depth_ = 0;
  // Per open container (up to 64 bits of nesting): whether it holds a member yet.
  uint64_t has_items_ = 0;
  bool after_key_ = false;
};

// The escaped body of a JSON string (without the quotes), appended to `out`.
void append_escaped(std::string& out, std::string_view text);

// Shortest round-trip decimal text of a floating-point value by the wire rule: plain notation when
// the first significant digit stands at a power of ten from -6 to 12 (32-bit) or -5 to 15
// (64-bit), a whole value keeping ".0"; otherwise d[.ddd]e±X. Non-finite values give "null".
std::string float_text(float value);
std::string double_text(double value);

}  // namespace kestrovan::protocol::json
